#ifndef TERVALO_ODOMETRY_VPS_SAMPLE_HPP
#define TERVALO_ODOMETRY_VPS_SAMPLE_HPP

// odometry::VpsSample: camera observations of known world points at one
// instant, read only by a VPS handler and the visual update's VPS step. A
// plain value carried inside a synchronised sample.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct VpsPoint {
    // Direction of the observation in camera coordinates.
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    // The observed point in world coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Index into the frame list of the observing camera.
    int cameraIndex = 0;
    // Multiplies the noise standard deviation by its square root; negative means 1.
    double varianceScale = -1.0;
};

struct VpsSample {
    // Seconds, on the clock of the frame times.
    double time = 0.0;
    std::vector<VpsPoint> points;
};

} // namespace odometry

#endif
