/*
 * Implements the double sphere projection, its derivatives and its inverse. The parameter vector
 * holds the four intrinsics first, then xi at index 4 and alpha at index 5, and increments keep
 * those two within their bounds. Projection and derivatives start from the same intermediate
 * terms, so a change to the formula has to be carried into the Jacobians and into the inverse as
 * well.
 */
#include "calib/camera/double_sphere_camera.hpp"

#include <algorithm>
#include <cmath>

#include "calib/utils/assertion.hpp"

namespace calib {
namespace {

// The projection's intermediate terms: d1 = |p|, t = xi d1 + z,
// d2 = |(x, y, t)| and the denominator alpha d2 + (1 - alpha) t.
struct Terms {
    // The field order matters: the Jacobian code unpacks these by position, and as all are doubles
    // a swap would compile unnoticed.
    double d1;
    double t;
    double d2;
    double den;
};

Terms projectionTerms(const Eigen::Vector3d &p, double xi, double alpha) {
    Terms s;
    s.d1 = p.norm();
    s.t = xi * s.d1 + p.z();
    s.d2 = std::sqrt(p.x() * p.x() + p.y() * p.y() + s.t * s.t);
    s.den = alpha * s.d2 + (1.0 - alpha) * s.t;
    return s;
}

// Decides by direction only: z and d1 grow together when p is scaled, so all points on one ray get
// the same answer.
bool doubleSphereValid(const Eigen::Vector3d &p, double d1, double xi, double alpha) {
    const double w1 = unifiedWeight(alpha);
    const double w2 = (w1 + xi) / std::sqrt(2.0 * w1 * xi + xi * xi + 1.0);
    return p.z() > -w2 * d1;
}

} // namespace

bool DoubleSphereCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double xi = param_(4), alpha = param_(5);
    const Eigen::Vector3d p = point.head<3>();
    const Terms s = projectionTerms(p, xi, alpha);
    // The pixel is written even for a point outside the valid region; only the return value tells
    // them apart.
    pixel = pixelFromNormalized(p.x() / s.den, p.y() / s.den);
    return doubleSphereValid(p, s.d1, xi, alpha);
}

bool DoubleSphereCamera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                                 PointJacobian *d_proj_d_p3d,
                                 ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const bool valid = project(point, pixel);
    const double xi = param_(4), alpha = param_(5);
    const Eigen::Vector3d p = point.head<3>();
    const auto [d1, t, d2, den] = projectionTerms(p, xi, alpha);
    // The gradient of |p| is p / d1, and t adds z, which contributes the unit vector.
    const Eigen::Vector3d dTByPoint = xi / d1 * p + Eigen::Vector3d(0.0, 0.0, 1.0);
    const Eigen::Vector3d dD2ByPoint = (Eigen::Vector3d(p.x(), p.y(), 0.0) + t * dTByPoint) / d2;
    // Follows den = alpha d2 + (1 - alpha) t term by term.
    const Eigen::Vector3d dDenByPoint = alpha * dD2ByPoint + (1.0 - alpha) * dTByPoint;
    // d t / d xi = d1, d d2 / d xi = t d1 / d2.
    const DistortionVector dDenByDistortion(alpha * t * d1 / d2 + (1.0 - alpha) * d1, d2 - t);
    // The distortion derivatives are passed in the order xi, alpha, matching indices 4 and 5. The
    // one for alpha is d2 - t.
    rationalJacobians(p, den, dDenByPoint, dDenByDistortion, *d_proj_d_p3d, *d_proj_d_param);
    return valid;
}

bool DoubleSphereCamera::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    const double xi = param_(4), alpha = param_(5);
    const Eigen::Vector2d m = normalizedFromPixel(pixel);
    const double r2 = m.squaredNorm();
    // Only alpha above 0.5 limits the image: for alpha 0.75 the bound is 1 / 0.5 = 2. Beyond it
    // the root below has a negative argument and the ray becomes NaN, so callers must check the
    // result.
    const bool valid = !(alpha > 0.5 && r2 >= 1.0 / (2.0 * alpha - 1.0));
    const double mz = (1.0 - alpha * alpha * r2) /
                      (alpha * std::sqrt(1.0 - (2.0 * alpha - 1.0) * r2) + 1.0 - alpha);
    const double k = (mz * xi + std::sqrt(mz * mz + (1.0 - xi * xi) * r2)) / (mz * mz + r2);
    // The fourth coordinate is 0 because this is a direction, not a point. At the principal point
    // r2 is 0, mz is 1 and k is xi + 1, which gives the ray (0, 0, 1).
    ray = Eigen::Vector4d(k * m.x(), k * m.y(), k * mz - xi, 0.0);
    return valid;
}

void DoubleSphereCamera::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    // With xi 0, t equals z and d2 equals d1, so the model starts out as a unified camera with
    // alpha 0.5.
    param_(4) = 0.0;
    param_(5) = 0.5;
}

void DoubleSphereCamera::addIncrement(const Parameters &increment) {
    // Clamping follows the addition, so a step may not be reversible: alpha 0.9 plus 0.3 stops at
    // 1, and taking 0.3 away again gives 0.7. The four intrinsics are not bounded.
    param_ += increment;
    param_(4) = std::clamp(param_(4), -1.0, 1.0);
    param_(5) = std::clamp(param_(5), 0.0, 1.0);
}

} // namespace calib
