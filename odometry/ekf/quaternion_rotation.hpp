#ifndef TERVALO_ODOMETRY_QUATERNION_ROTATION_HPP
#define TERVALO_ODOMETRY_QUATERNION_ROTATION_HPP

// Rotation matrix of a (w, x, y, z) quaternion as the filter stores it, its
// derivatives by the four components, and the matrices of the Hamilton
// product. Pure functions without heap allocation, callable from any thread
// at IMU rate.

#include <array>

#include <Eigen/Core>

#include "util/homogeneous_rotation.hpp"

namespace util {

// The homogeneous rotation matrix of q = (w, x, y, z), not divided by the
// squared norm, so every entry is quadratic in q and its derivatives are
// linear. For a unit q it maps world vectors into the body frame of the
// filter's orientation. When `derivatives` is given it receives the
// derivatives by w, x, y and z, in that order.
inline Eigen::Matrix3d quaternionRotationMatrix(const Eigen::Vector4d &q,
                                                std::array<Eigen::Matrix3d, 4> *derivatives = nullptr) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    if (derivatives) {
        std::array<Eigen::Matrix3d, 4> &d = *derivatives;
        storeHomogeneousRotationDerivatives(d[0].data(), d[1].data(), d[2].data(), d[3].data(), w,
                                            x, y, z);
    }
    return homogeneousRotation(w, x, y, z);
}

// The matrix L(q) with L(q) p = q * p (Hamilton product of (w, x, y, z)
// quaternions).
inline Eigen::Matrix4d quaternionLeftMatrix(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix4d m;
    m << w, -x, -y, -z,
         x, w, -z, y,
         y, z, w, -x,
         z, -y, x, w;
    return m;
}

// The matrix M(q) with M(q) p = p * q.
inline Eigen::Matrix4d quaternionRightMatrix(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix4d m;
    m << w, -x, -y, -z,
         x, w, z, -y,
         y, -z, w, x,
         z, y, -x, w;
    return m;
}

// The conjugate (w, -x, -y, -z).
inline Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

} // namespace util

#endif
