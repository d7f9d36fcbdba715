#ifndef TERVALO_ODOMETRY_PROJECTION_DERIVATIVE_HPP
#define TERVALO_ODOMETRY_PROJECTION_DERIVATIVE_HPP

// The derivative of the normalized pinhole projection (x / z, y / z) by the
// point in camera coordinates, shared by every visual-update linearization.
// A pure function, callable from any thread.

#include <Eigen/Core>

namespace odometry {

// For a point with z != 0 (the caller checks the depth).
inline Eigen::Matrix<double, 2, 3> normalizedProjectionDerivative(const Eigen::Vector3d &cameraPoint) {
    const double iz = 1.0 / cameraPoint.z();
    Eigen::Matrix<double, 2, 3> derivative;
    derivative << iz, 0.0, -cameraPoint.x() * iz * iz, 0.0, iz, -cameraPoint.y() * iz * iz;
    return derivative;
}

} // namespace odometry

#endif
