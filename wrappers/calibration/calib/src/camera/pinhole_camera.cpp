/*
 * Divides by depth to project a point, and appends depth 1 to turn a pixel back into a unit ray.
 * The Jacobian overload takes pixel and validity from the plain projection, then fills the
 * derivatives from the same x / z and y / z. There is no distortion, so the intrinsics are all
 * that is initialised and updated.
 */
#include "calib/camera/pinhole_camera.hpp"

#include <cmath>

#include "calib/utils/assertion.hpp"

namespace calib {

bool PinholeCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double z = point(2);
    pixel = pixelFromNormalized(point(0) / z, point(1) / z);
    // The pixel is already written when a small or negative z makes this false, and z = 0 makes it
    // non-finite.
    return z >= PROJECTION_EPSILON;
}

bool PinholeCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                            PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const bool valid = project(point, pixel);
    const double fx = param_(0), fy = param_(1);
    const double z = point(2);
    const double mx = point(0) / z, my = point(1) / z;
    d_proj_d_p3d->setZero();
    (*d_proj_d_p3d)(0, 0) = fx / z;
    (*d_proj_d_p3d)(0, 2) = -fx * mx / z;
    (*d_proj_d_p3d)(1, 1) = fy / z;
    (*d_proj_d_p3d)(1, 2) = -fy * my / z;
    setIntrinsicsColumns(mx, my, *d_proj_d_param);
    return valid;
}

bool PinholeCamera::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    const Eigen::Vector2d m = normalizedFromPixel(pixel);
    ray = Eigen::Vector4d(m.x(), m.y(), 1.0, 0.0) / std::sqrt(m.squaredNorm() + 1.0);
    return true;
}

void PinholeCamera::initFromPinhole(const Eigen::Vector4d &intrinsics) { setIntrinsics(intrinsics); }

void PinholeCamera::addIncrement(const Parameters &increment) { param_ += increment; }

} // namespace calib
