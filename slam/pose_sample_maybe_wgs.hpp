#ifndef TERVALO_SLAM_POSE_SAMPLE_MAYBE_WGS_HPP
#define TERVALO_SLAM_POSE_SAMPLE_MAYBE_WGS_HPP

// slam::PoseSampleMaybeWgs: one pose input (GNSS fix or external pose) as the
// public interface queues it for the odometry. A plain value, copied whole
// between the input threads and the processing thread.

#include <cstdint>

#include <Eigen/Core>

namespace slam {

struct PoseSampleMaybeWgs {
    // Seconds; the inputs are ordered by this field.
    double time = 0.0;
    // Local frame; unused when hasWgs is set.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z); all zero when the input carries no orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
    // 0 GNSS, any other value an external pose.
    std::int32_t kind = 0;
    bool hasWgs = false;
    // Latitude and longitude (degrees) and altitude (metres); zero without hasWgs.
    Eigen::Vector3d wgs = Eigen::Vector3d::Zero();
};

} // namespace slam

#endif
