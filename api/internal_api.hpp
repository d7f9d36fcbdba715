#ifndef TERVALO_API_INTERNAL_API_HPP
#define TERVALO_API_INTERNAL_API_HPP

// The internal side of the live session. For now it only names the camera
// classes behind tervalo::Camera (defined in api/camera_impl.hpp).

namespace api {

class InternalAPI {
public:
    class CameraImpl;
    class ScaledCamera;

    virtual ~InternalAPI() = default;
};

} // namespace api

#endif
