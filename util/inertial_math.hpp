#ifndef TERVALO_UTIL_INERTIAL_MATH_HPP
#define TERVALO_UTIL_INERTIAL_MATH_HPP

// Numerical kernels of the inertial filter and the visual update. Quaternions
// here are (w, x, y, z) 4-vectors, the layout of the odometry's state. Pure
// functions without heap allocation, callable from any thread at IMU rate.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace util {

// The angular velocity (rad/s) that turns orientation b into orientation a in
// dt seconds, along the shorter rotation; zero when dt <= 0.
inline Eigen::Vector3d angularVelocityBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b,
                                              double dt) {
    if (dt <= 0.0) return Eigen::Vector3d::Zero();
    // q = conj(b) * a (Hamilton product).
    const Eigen::Vector3d va = a.tail<3>();
    const Eigen::Vector3d vb = b.tail<3>();
    double w = a.dot(b);
    Eigen::Vector3d v = b(0) * va - a(0) * vb - vb.cross(va);
    if (w < 0.0) {
        w = -w;
        v = -v;
    }
    const double theta = 2.0 * std::acos(w);
    const double scale = theta > 1e-6 ? theta / std::sin(0.5 * theta) : 2.0;
    return scale * v / dt;
}

// exp(-dt/2 Omega(omega)), the transition of a (w, x, y, z) quaternion under a
// constant angular velocity, with Omega(omega) q = (0, omega) * q. When
// `derivatives` is given it receives the derivatives by omega_x, omega_y,
// omega_z (the series of the exponential's derivative up to its third term).
Eigen::Matrix4d quaternionTransitionMatrix(const Eigen::Vector3d &omega, double dt,
                                           std::array<Eigen::Matrix4d, 3> *derivatives = nullptr);

// (x/z, y/z, 1/z) with its Jacobian by (x, y, z) and, when asked, the
// derivatives of that Jacobian by x, y and z. z must not be 0.
inline Eigen::Vector3d inverseDepthCoordinates(
    const Eigen::Vector3d &point, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives = nullptr) {
    const double x = point.x(), y = point.y(), z = point.z();
    const double iz = 1.0 / z;
    const double iz2 = iz * iz;
    jacobian << iz, 0.0, -x * iz2, 0.0, iz, -y * iz2, 0.0, 0.0, -iz2;
    if (secondDerivatives) {
        const double iz3 = iz2 * iz;
        std::array<Eigen::Matrix3d, 3> &d = *secondDerivatives;
        d[0].setZero();
        d[0](0, 2) = -iz2;
        d[1].setZero();
        d[1](1, 2) = -iz2;
        d[2].setZero();
        d[2](0, 0) = -iz2;
        d[2](1, 1) = -iz2;
        d[2](0, 2) = 2.0 * x * iz3;
        d[2](1, 2) = 2.0 * y * iz3;
        d[2](2, 2) = 2.0 * iz3;
    }
    return Eigen::Vector3d(x * iz, y * iz, iz);
}

// Compass heading (degrees clockwise from north) to yaw (radians) in the
// East-North-Up frame; not wrapped into a range.
inline double headingToEnuYaw(double headingDegrees) {
    return M_PI / 2.0 - headingDegrees * M_PI / 180.0;
}

} // namespace util

#endif
