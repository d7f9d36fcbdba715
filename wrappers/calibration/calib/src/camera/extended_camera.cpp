/*
 * Projects points through a two-parameter wide-angle model and inverts it in closed form. The
 * divisor den blends depth z with rho, a norm whose x and y are weighted by beta; alpha sets the
 * blend, so alpha 0 leaves the plain pinhole division. The Jacobian overload takes the pixel from
 * the plain projection but recomputes rho and den for the derivatives, so the formulas in both
 * must stay the same.
 */
#include "calib/camera/extended_camera.hpp"

#include <algorithm>
#include <cmath>

#include "calib/utils/assertion.hpp"

namespace calib {

bool ExtendedUnifiedCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double alpha = param_(4), beta = param_(5);
    const Eigen::Vector3d p = point.head<3>();
    const double rho = std::sqrt(beta * (p.x() * p.x() + p.y() * p.y()) + p.z() * p.z());
    const double den = alpha * rho + (1.0 - alpha) * p.z();
    pixel = pixelFromNormalized(p.x() / den, p.y() / den);
    // The pixel is already written when this returns false, so the result has to be tested before
    // using it.
    return p.z() > -unifiedWeight(alpha) * rho;
}

bool ExtendedUnifiedCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                                    PointJacobian *d_proj_d_p3d,
                                    ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const bool valid = project(point, pixel);
    const double alpha = param_(4), beta = param_(5);
    const Eigen::Vector3d p = point.head<3>();
    const double planar2 = p.x() * p.x() + p.y() * p.y();
    const double rho = std::sqrt(beta * planar2 + p.z() * p.z());
    const double den = alpha * rho + (1.0 - alpha) * p.z();
    const Eigen::Vector3d dDenByPoint =
        alpha / rho * Eigen::Vector3d(beta * p.x(), beta * p.y(), p.z()) +
        Eigen::Vector3d(0.0, 0.0, 1.0 - alpha);
    // The order is alpha, then beta: rho - z is den's slope in alpha, and beta acts through rho,
    // whose slope is planar2 / (2 rho).
    const DistortionVector dDenByDistortion(rho - p.z(), alpha * planar2 / (2.0 * rho));
    rationalJacobians(p, den, dDenByPoint, dDenByDistortion, *d_proj_d_p3d, *d_proj_d_param);
    return valid;
}

bool ExtendedUnifiedCamera::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    const double alpha = param_(4), beta = param_(5);
    const Eigen::Vector2d m = normalizedFromPixel(pixel);
    const double r2 = m.squaredNorm();
    // Past this radius the square root below has a negative argument. With alpha = 0.75 and beta =
    // 1 the limit is r2 = 2.
    const bool valid = !(alpha > 0.5 && r2 >= 1.0 / ((2.0 * alpha - 1.0) * beta));
    const double mz = (1.0 - beta * alpha * alpha * r2) /
                      (alpha * std::sqrt(1.0 - (2.0 * alpha - 1.0) * beta * r2) + 1.0 - alpha);
    ray = Eigen::Vector4d(m.x(), m.y(), mz, 0.0) / std::sqrt(r2 + mz * mz);
    return valid;
}

void ExtendedUnifiedCamera::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    param_(4) = 0.5;
    param_(5) = 1.0;
}

void ExtendedUnifiedCamera::addIncrement(const Parameters &increment) {
    param_ += increment;
    param_(4) = std::clamp(param_(4), 0.0, 1.0);
    // beta stays positive: rho must remain a norm.
    if (param_(5) < PROJECTION_EPSILON) param_(5) = PROJECTION_EPSILON;
}

} // namespace calib
