/*
 * Turns a camera's projection derivative into a scale for normalized residuals, falling back to
 * the identity where none can be used.
 */
#include "tracker/camera/pixel_scale.hpp"

#include <cmath>

#include "tracker/camera/camera.hpp"

namespace tracker {

Eigen::Matrix2d pixelScaleAt(const Camera &camera, const Eigen::Vector2d &coordinates, double noiseFocalLength) {
    Eigen::Vector2d pixel;
    Camera::Jacobian jacobian;
    // Written as a negation so that a NaN focal length also yields the identity.
    if (!(noiseFocalLength > 0.0) ||
        !camera.rayToPixel(Eigen::Vector3d(coordinates.x(), coordinates.y(), 1.0), pixel, &jacobian)) {
        return Eigen::Matrix2d::Identity();
    }
    // With z held at 1, the first two columns are the derivative by (x, y). An undistorted focal
    // length of 500 over a noise focal length of 250 gives twice the identity.
    const Eigen::Matrix2d scale = jacobian.leftCols<2>() / noiseFocalLength;
    // A degenerate scale would make an observation infinitely sure.
    if (!scale.allFinite() || !(std::abs(scale.determinant()) > 1e-12)) return Eigen::Matrix2d::Identity();
    return scale;
}

bool hasIdentityPixelScale(const Camera &camera, double noiseFocalLength) {
    const Camera::Parameters p = camera.getParameters();
    // The comparisons are exact, so even a tiny difference in focal length returns false.
    if (p.model != 0 || p.focalLengthX != noiseFocalLength || p.focalLengthY != noiseFocalLength) {
        return false;
    }
    for (const double c : p.distortionCoefficients) {
        if (c != 0.0) return false;
    }
    return camera.getRectification() == Eigen::Matrix3d::Identity();
}

} // namespace tracker
