/*
 * Projects by dividing by a blend of a point's length and its depth, weighted by alpha at
 * param_(4), and inverts this in closed form. The Jacobian overload repeats den's formula from the
 * plain projection and hands its slopes to rationalJacobians. Updates clamp alpha to 0..1, the
 * range in which den is a weighted mean.
 */
#include "calib/camera/unified_camera.hpp"

#include <algorithm>
#include <cmath>

#include "calib/utils/assertion.hpp"

namespace calib {

bool UnifiedCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double alpha = param_(4);
    const Eigen::Vector3d p = point.head<3>();
    const double d = p.norm();
    const double den = alpha * d + (1.0 - alpha) * p.z();
    pixel = pixelFromNormalized(p.x() / den, p.y() / den);
    return p.z() > -unifiedWeight(alpha) * d;
}

bool UnifiedCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                            PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const bool valid = project(point, pixel);
    const double alpha = param_(4);
    const Eigen::Vector3d p = point.head<3>();
    const double d = p.norm();
    const double den = alpha * d + (1.0 - alpha) * p.z();
    const Eigen::Vector3d dDenByPoint = alpha * p / d + Eigen::Vector3d(0.0, 0.0, 1.0 - alpha);
    DistortionVector dDenByAlpha;
    // den is z + alpha (d - z), so its slope in alpha is d - z.
    dDenByAlpha << d - p.z();
    rationalJacobians(p, den, dDenByPoint, dDenByAlpha, *d_proj_d_p3d, *d_proj_d_param);
    return valid;
}

bool UnifiedCamera::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    const double alpha = param_(4);
    const Eigen::Vector2d m = normalizedFromPixel(pixel);
    // The model's image ends where 1 + (1 - xi^2) r^2 reaches 0 for the
    // scaled point below; in the unscaled r^2 that is r^2 = 1 / (2 alpha - 1).
    const bool valid = !(alpha > 0.5 && m.squaredNorm() >= 1.0 / (2.0 * alpha - 1.0));
    const Eigen::Vector2d scaled = (1.0 - alpha) * m;
    const double r2 = scaled.squaredNorm();
    const double xi = alpha / (1.0 - alpha);
    // For alpha = 0.5 and m = (1, 0): scaled = (0.5, 0), r2 = 0.25, xi = 1, k = 2 / 1.25 = 1.6,
    // and the ray is (0.8, 0, 0.6), already of unit length.
    const double k = (std::sqrt(1.0 + (1.0 - xi * xi) * r2) + xi) / (r2 + 1.0);
    ray = Eigen::Vector4d(k * scaled.x(), k * scaled.y(), k - xi, 0.0);
    return valid;
}

void UnifiedCamera::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    // On the axis ahead of the camera den equals z whatever alpha is, so pinhole focal lengths
    // still fit near the centre.
    param_(4) = 0.5;
}

void UnifiedCamera::addIncrement(const Parameters &increment) {
    param_ += increment;
    param_(4) = std::clamp(param_(4), 0.0, 1.0);
}

} // namespace calib
