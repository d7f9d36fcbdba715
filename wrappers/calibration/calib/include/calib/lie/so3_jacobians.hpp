#ifndef TERVALO_CALIB_LIE_SO3_JACOBIANS_HPP
#define TERVALO_CALIB_LIE_SO3_JACOBIANS_HPP

// Jacobians of the rotation group for a rotation vector phi (axis times angle):
//   left:  Exp(phi + d) ~ Exp(J_l(phi) d) Exp(phi)
//   right: Exp(phi + d) ~ Exp(phi) Exp(J_r(phi) d), J_r(phi) = J_l(-phi)
// and their inverses. Each result is I + a [phi]x + b [phi]x^2, written into a
// caller's 3x3 matrix or 3x3 block (overwritten). The spline evaluations and
// the motion-capture residual of the camera-IMU calibration differentiate
// with these. Pure functions, no allocation; any thread. The inverses are
// defined for angles up to pi (+ EPSILON); a larger angle is a broken
// invariant of the caller and fails the calibration's consistency check.

#include <cmath>

#include <Eigen/Core>

#include "calib/lie/so3.hpp"
#include "calib/utils/assertion.hpp"

namespace calib::lie {

namespace detail {

// J = start + a Phi + b Phi^2, with the coefficients chosen by the caller.
// `phiSign` is +1 for the left Jacobians and -1 for the right ones.
inline void jacobianSO3(const Eigen::Vector3d &phi, double phiSign,
                        Eigen::Ref<Eigen::Matrix3d> jacobian) {
    const Eigen::Matrix3d phiHat = SO3::hat(phi);
    const Eigen::Matrix3d phiHat2 = phiHat * phiHat;
    const double thetaSquared = phi.squaredNorm();
    jacobian.setIdentity();
    if (thetaSquared <= EPSILON) {
        jacobian += phiSign * 0.5 * phiHat + phiHat2 / 6.0;
        return;
    }
    const double theta = std::sqrt(thetaSquared);
    jacobian += phiSign * ((1.0 - std::cos(theta)) / thetaSquared) * phiHat +
                ((theta - std::sin(theta)) / (theta * thetaSquared)) * phiHat2;
}

inline void jacobianInvSO3(const Eigen::Vector3d &phi, double phiSign,
                           Eigen::Ref<Eigen::Matrix3d> jacobian) {
    // The limit of the Phi^2 coefficient at theta = pi is 1 / pi^2.
    constexpr double PI_SQUARED = 9.869604401089358;
    const Eigen::Matrix3d phiHat = SO3::hat(phi);
    const Eigen::Matrix3d phiHat2 = phiHat * phiHat;
    const double thetaSquared = phi.squaredNorm();
    jacobian.setIdentity();
    jacobian -= phiSign * 0.5 * phiHat;
    if (thetaSquared <= EPSILON) {
        jacobian += phiHat2 / 12.0;
        return;
    }
    const double phi_norm = std::sqrt(thetaSquared);
    CALIB_ASSERT(phi_norm <= M_PI + EPSILON);
    if (phi_norm < M_PI - std::sqrt(EPSILON)) {
        jacobian += (1.0 / thetaSquared -
                     (1.0 + std::cos(phi_norm)) / (2.0 * phi_norm * std::sin(phi_norm))) *
                    phiHat2;
    } else {
        jacobian += phiHat2 / PI_SQUARED;
    }
}

} // namespace detail

inline void leftJacobianSO3(const Eigen::Vector3d &phi, Eigen::Ref<Eigen::Matrix3d> jacobian) {
    detail::jacobianSO3(phi, 1.0, jacobian);
}

inline void rightJacobianSO3(const Eigen::Vector3d &phi, Eigen::Ref<Eigen::Matrix3d> jacobian) {
    detail::jacobianSO3(phi, -1.0, jacobian);
}

inline void leftJacobianInvSO3(const Eigen::Vector3d &phi,
                               Eigen::Ref<Eigen::Matrix3d> jacobian) {
    detail::jacobianInvSO3(phi, 1.0, jacobian);
}

inline void rightJacobianInvSO3(const Eigen::Vector3d &phi,
                                Eigen::Ref<Eigen::Matrix3d> jacobian) {
    detail::jacobianInvSO3(phi, -1.0, jacobian);
}

// For xi = (translation, rotation phi): [Mat(Exp(phi)), 0; 0, J_r^-1(phi)].
// The translation part is not used.
inline void rightJacobianInvSE3Split(const Eigen::Matrix<double, 6, 1> &xi,
                                     Eigen::Ref<Eigen::Matrix<double, 6, 6>> jacobian) {
    const Eigen::Vector3d phi = xi.tail<3>();
    jacobian.setZero();
    jacobian.topLeftCorner<3, 3>() = SO3::exp(phi).matrix();
    rightJacobianInvSO3(phi, jacobian.bottomRightCorner<3, 3>());
}

} // namespace calib::lie

#endif
