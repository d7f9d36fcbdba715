/*
 * Bends the angle theta between ray and optical axis by an odd polynomial and uses the result as
 * the distance from the image centre. Projection takes theta from atan2, and the Jacobian overload
 * adds the chain rule through theta. Unprojection solves the same polynomial for theta by Newton
 * steps. Near the axis, where the direction x / r is undefined, all three switch to the pinhole
 * formula.
 */
#include "calib/camera/kannala_brandt_camera4.hpp"

#include <cmath>

#include "calib/utils/assertion.hpp"

namespace calib {

// With param_(4) = 0.1 and the other coefficients zero, theta = 1 gives 1.1.
// distortedAngleDerivative has to stay the exact slope of this, here 1.3, because the Newton steps
// and the Jacobian both rely on it.
double KannalaBrandtCamera4::distortedAngle(double theta) const {
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (param_(4) + t2 * (param_(5) + t2 * (param_(6) + t2 * param_(7)))));
}

double KannalaBrandtCamera4::distortedAngleDerivative(double theta) const {
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * param_(4) +
                       t2 * (5.0 * param_(5) + t2 * (7.0 * param_(6) + t2 * 9.0 * param_(7))));
}

bool KannalaBrandtCamera4::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double x = point(0), y = point(1), z = point(2);
    const double r = std::sqrt(x * x + y * y);
    if (r > PROJECTION_EPSILON) {
        // atan2 copes with z at or below 0, so off-axis points beside or behind the camera count
        // as valid.
        const double d = distortedAngle(std::atan2(r, z));
        pixel = pixelFromNormalized(d * x / r, d * y / r);
        return true;
    }
    pixel = pixelFromNormalized(x / z, y / z);
    return z >= PROJECTION_EPSILON;
}

bool KannalaBrandtCamera4::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                                   PointJacobian *d_proj_d_p3d,
                                   ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const bool valid = project(point, pixel);
    const double fx = param_(0), fy = param_(1);
    const double x = point(0), y = point(1), z = point(2);
    const double r2 = x * x + y * y;
    const double r = std::sqrt(r2);
    d_proj_d_p3d->setZero();
    if (r > PROJECTION_EPSILON) {
        const double theta = std::atan2(r, z);
        const double d = distortedAngle(theta);
        const double dD = distortedAngleDerivative(theta);
        // theta by (x, y, z): (z x / r, z y / r, -r) / (r^2 + z^2).
        const double norm2 = r2 + z * z;
        const Eigen::Vector3d dTheta(z * x / (r * norm2), z * y / (r * norm2), -r / norm2);
        // (d x / r, d y / r) by the point: d(x / r) terms plus dD dTheta.
        const double r3 = r2 * r;
        Eigen::Matrix<double, 2, 3> dM;
        // The diagonal entries come from d (1 / r - x^2 / r^3) = d y^2 / r^3 and its counterpart
        // in y.
        dM << d * (y * y) / r3, -d * x * y / r3, 0.0, -d * x * y / r3, d * (x * x) / r3, 0.0;
        dM.row(0) += (dD * x / r) * dTheta.transpose();
        dM.row(1) += (dD * y / r) * dTheta.transpose();
        d_proj_d_p3d->leftCols<3>() = Eigen::Vector2d(fx, fy).asDiagonal() * dM;

        setIntrinsicsColumns(d * x / r, d * y / r, *d_proj_d_param);
        // k_i column: (fx x, fy y) / r theta^(2i + 1).
        Eigen::Vector2d column(fx * x * theta * theta * theta / r,
                               fy * y * theta * theta * theta / r);
        // The exponent rises by two per column: column 4 holds theta^3 and column 7 theta^9.
        for (int i = 4; i < 8; ++i) {
            d_proj_d_param->col(i) = column;
            column *= theta * theta;
        }
        return valid;
    }
    (*d_proj_d_p3d)(0, 0) = fx / z;
    (*d_proj_d_p3d)(0, 2) = -fx * x / (z * z);
    (*d_proj_d_p3d)(1, 1) = fy / z;
    (*d_proj_d_p3d)(1, 2) = -fy * y / (z * z);
    setIntrinsicsColumns(x / z, y / z, *d_proj_d_param);
    return valid;
}

bool KannalaBrandtCamera4::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    constexpr int NEWTON_STEPS = 3;
    const Eigen::Vector2d m = normalizedFromPixel(pixel);
    const double r = m.norm();
    if (r > PROJECTION_EPSILON) {
        // r is the exact answer when the coefficients are zero, hence a close start for small
        // ones.
        double theta = r;
        for (int i = 0; i < NEWTON_STEPS; ++i) {
            theta -= (distortedAngle(theta) - r) / distortedAngleDerivative(theta);
        }
        // Scales m to length sin(theta), so that together with cos(theta) the ray has unit length.
        const double s = std::sin(theta) / r;
        ray = Eigen::Vector4d(s * m.x(), s * m.y(), std::cos(theta), 0.0);
    } else {
        ray = Eigen::Vector4d(m.x(), m.y(), 1.0, 0.0);
    }
    return true;
}

void KannalaBrandtCamera4::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    // Zero coefficients leave the distance equal to theta, not tan(theta): a ray at 45 degrees
    // lands about 0.785 focal lengths from the centre, where a pinhole gives 1.
    param_.tail<4>().setZero();
}

void KannalaBrandtCamera4::addIncrement(const Parameters &increment) { param_ += increment; }

} // namespace calib
