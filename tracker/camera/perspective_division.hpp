#ifndef TERVALO_TRACKER_PERSPECTIVE_DIVISION_HPP
#define TERVALO_TRACKER_PERSPECTIVE_DIVISION_HPP

// The derivative of the perspective division (x / z, y / z) by the point, shared
// by the camera models and the odometry's visual-update linearizations.
// Header-only, no state: callable from any thread.

#include <Eigen/Core>

namespace tracker {

// d(x/z, y/z) / d(x, y, z), for a point with z != 0 (the caller checks the depth).
inline Eigen::Matrix<double, 2, 3> perspectiveDivisionJacobian(const Eigen::Vector3d &p) {
    const double iz = 1.0 / p.z();
    Eigen::Matrix<double, 2, 3> j;
    j << iz, 0.0, -p.x() * iz * iz, 0.0, iz, -p.y() * iz * iz;
    return j;
}

} // namespace tracker

#endif
