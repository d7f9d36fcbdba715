#ifndef TERVALO_SLAM_POSE_SAMPLE_HPP
#define TERVALO_SLAM_POSE_SAMPLE_HPP

// slam::PoseSample: one accepted global pose input (GNSS fix or external
// pose) in local ENU coordinates, as the odometry's back ends receive it.
// A plain value, produced and read on the odometry's processing thread.

#include <cstdint>

#include <Eigen/Core>

namespace slam {

struct PoseSample {
    double time = 0.0;
    // Local frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z); all zero when the input carries no orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
    // 0 GNSS, 1 external pose.
    std::int32_t kind = 0;
};

} // namespace slam

#endif
