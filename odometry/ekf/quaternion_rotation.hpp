#ifndef TERVALO_ODOMETRY_QUATERNION_ROTATION_HPP
#define TERVALO_ODOMETRY_QUATERNION_ROTATION_HPP

// Rotation matrix of a (w, x, y, z) quaternion as the filter stores it, its
// derivatives by the four components, and the matrices of the Hamilton
// product. Pure functions without heap allocation, callable from any thread
// at IMU rate.

#include <array>

#include <Eigen/Core>

namespace util {

// The homogeneous rotation matrix of q = (w, x, y, z), not divided by the
// squared norm, so every entry is quadratic in q and its derivatives are
// linear. For a unit q it maps world vectors into the body frame of the
// filter's orientation. When `derivatives` is given it receives the
// derivatives by w, x, y and z, in that order.
inline Eigen::Matrix3d quaternionRotationMatrix(const Eigen::Vector4d &q,
                                                std::array<Eigen::Matrix3d, 4> *derivatives = nullptr) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    r << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
        2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),
        2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
    if (derivatives) {
        const double w2 = 2.0 * w, x2 = 2.0 * x, y2 = 2.0 * y, z2 = 2.0 * z;
        std::array<Eigen::Matrix3d, 4> &d = *derivatives;
        d[0] << w2, -z2, y2,
                z2, w2, -x2,
                -y2, x2, w2;
        d[1] << x2, y2, z2,
                y2, -x2, -w2,
                z2, w2, -x2;
        d[2] << -y2, x2, w2,
                x2, y2, z2,
                -w2, z2, -y2;
        d[3] << -z2, -w2, x2,
                w2, -z2, y2,
                x2, y2, z2;
    }
    return r;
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
