#ifndef TERVALO_SLAM_MAP_ABSOLUTE_POSE_SAMPLE_HPP
#define TERVALO_SLAM_MAP_ABSOLUTE_POSE_SAMPLE_HPP

// slam::AbsolutePoseSample: an absolute (GNSS or external) pose with its
// uncertainty, as the odometry attaches it to a SLAM input and the map keeps
// it in a key frame's constraint list. A plain value, copied whole; the map
// files store the fields in declaration order.

#include <Eigen/Core>

namespace slam {

struct AbsolutePoseSample {
    double time = 0.0;
    // Map frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    // Cleared when a constraint that carries no sample takes the record.
    bool hasOrientation = false;
    // (x, y, z, w).
    Eigen::Vector4d orientation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

} // namespace slam

#endif
