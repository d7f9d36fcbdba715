#ifndef TERVALO_API_CAMERA_HPP
#define TERVALO_API_CAMERA_HPP

// The public camera model: pixel/ray mapping and intrinsic matrices over the
// internal camera models. Immutable after creation; callable from any thread.

#include <memory>

#include "tervalo/types.hpp"

namespace tervalo {

class Camera {
public:
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    virtual Matrix3d getIntrinsicMatrix() const = 0;
    virtual Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;
    virtual ~Camera() = default;

    // A pinhole camera from a row-major intrinsic matrix (skew and last row ignored).
    static std::unique_ptr<Camera> buildPinhole(const Matrix3d &intrinsicMatrix, int width,
                                                int height);
};

} // namespace tervalo

#endif
