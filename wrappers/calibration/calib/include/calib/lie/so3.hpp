#ifndef TERVALO_CALIB_LIE_SO3_HPP
#define TERVALO_CALIB_LIE_SO3_HPP

// calib::lie::SO3, a 3-D rotation in double precision held as a unit Hamilton
// quaternion (stored x, y, z, w), with the exponential and logarithm of the
// rotation group. Part of the calibration's small header-only Lie-group layer
// (this file, se3.hpp and so3_jacobians.hpp). Plain value: copy freely, use
// from any thread. Products renormalise their quaternion, so long chains of
// products stay rotations. Failures throw std::runtime_error "Tervalo ..."
// (also printed as "Tervalo ERROR: ..."); nothing aborts the process.

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/error.hpp"

namespace calib::lie {

// Threshold of the small-angle series and of the near-zero checks.
inline constexpr double EPSILON = 1e-10;

class SO3 {
public:
    // The identity.
    SO3() = default;

    // From a quaternion, normalised; throws when its squared norm is below
    // EPSILON (no rotation to recover).
    explicit SO3(const Eigen::Quaterniond &quaternion) : q_(quaternion) {
        const double squaredNorm = q_.squaredNorm();
        if (!(squaredNorm >= EPSILON)) {
            util::throwReportedError("Quaternion of squared norm %g is not a rotation.",
                                     squaredNorm);
        }
        q_.coeffs() /= std::sqrt(squaredNorm);
    }

    // From a rotation matrix; throws unless R R^T = I within 1e-5 (the square
    // root of EPSILON) and det R > 0.
    static SO3 fromMatrix(const Eigen::Matrix3d &rotation) {
        const double orthogonality =
            (rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm();
        const double determinant = rotation.determinant();
        if (!(orthogonality <= std::sqrt(EPSILON)) || !(determinant > 0.0)) {
            util::throwReportedError(
                "Matrix is not a rotation: |R R^T - I| = %g, det R = %g.", orthogonality,
                determinant);
        }
        return SO3(Eigen::Quaterniond(rotation));
    }

    // Exp of a rotation vector (axis times angle in radians).
    static SO3 exp(const Eigen::Vector3d &omega) {
        const double thetaSquared = omega.squaredNorm();
        const double theta = std::sqrt(thetaSquared);
        double real;
        double imaginaryFactor;
        if (theta < EPSILON) {
            // Series of cos(theta / 2) and sin(theta / 2) / theta.
            const double theta4 = thetaSquared * thetaSquared;
            real = 1.0 - thetaSquared / 8.0 + theta4 / 384.0;
            imaginaryFactor = 0.5 - thetaSquared / 48.0 + theta4 / 3840.0;
        } else {
            real = std::cos(0.5 * theta);
            imaginaryFactor = std::sin(0.5 * theta) / theta;
        }
        SO3 result;
        result.q_ = Eigen::Quaterniond(real, imaginaryFactor * omega.x(),
                                       imaginaryFactor * omega.y(), imaginaryFactor * omega.z());
        return result;
    }

    // Log: the rotation vector with angle in [0, pi].
    Eigen::Vector3d log() const {
        // q and -q are one rotation; the one with w >= 0 has its angle in [0, pi].
        const double sign = q_.w() < 0.0 ? -1.0 : 1.0;
        const Eigen::Vector3d vector = sign * q_.vec();
        const double w = sign * q_.w();
        const double squaredN = vector.squaredNorm();
        double factor;
        if (squaredN < EPSILON * EPSILON) {
            // Series of 2 atan(n / w) / n; w is close to 1 here.
            factor = 2.0 / w - (2.0 / 3.0) * squaredN / (w * w * w);
        } else {
            // atan2 stays exact near pi, where w goes to 0.
            const double n = std::sqrt(squaredN);
            factor = 2.0 * std::atan2(n, w) / n;
        }
        return factor * vector;
    }

    SO3 inverse() const {
        SO3 result;
        result.q_ = q_.conjugate();
        return result;
    }

    SO3 operator*(const SO3 &other) const {
        SO3 result;
        result.q_ = q_ * other.q_;
        result.q_.normalize();
        return result;
    }

    SO3 &operator*=(const SO3 &other) { return *this = *this * other; }

    // Rotates a vector.
    Eigen::Vector3d operator*(const Eigen::Vector3d &vector) const { return q_ * vector; }

    Eigen::Matrix3d matrix() const { return q_.toRotationMatrix(); }

    // The adjoint of SO(3) is its matrix: R Exp(v) R^-1 = Exp(R v).
    Eigen::Matrix3d adjoint() const { return matrix(); }

    const Eigen::Quaterniond &unitQuaternion() const { return q_; }

    // The skew matrix [v]x, with [v]x w = v x w.
    static Eigen::Matrix3d hat(const Eigen::Vector3d &v) {
        Eigen::Matrix3d m;
        m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
        return m;
    }

    // The inverse of hat (reads the lower triangle's entries).
    static Eigen::Vector3d vee(const Eigen::Matrix3d &m) {
        return Eigen::Vector3d(m(2, 1), m(0, 2), m(1, 0));
    }

    // The same rotation within `tolerance` radians.
    bool isApprox(const SO3 &other, double tolerance = 1e-9) const {
        return (inverse() * other).log().norm() <= tolerance;
    }

private:
    Eigen::Quaterniond q_ = Eigen::Quaterniond::Identity();
};

} // namespace calib::lie

#endif
