#ifndef TERVALO_API_INTERNAL_API_HPP
#define TERVALO_API_INTERNAL_API_HPP

// The session's internal interface. Its nested types are the concrete records
// behind the public output and camera types; the session owns the interface
// and its pools own the records.

namespace api {

class InternalAPI {
public:
    // The cameras behind tervalo::Camera (api/camera_impl.hpp).
    class CameraImpl;
    class ScaledCamera;
    // The concrete VioOutput (api/output.hpp).
    class Output;

    virtual ~InternalAPI() = default;
};

} // namespace api

#endif
