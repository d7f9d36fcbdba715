#ifndef TERVALO_SLAM_MAP_KEY_FRAME_SIDE_RECORDS_HPP
#define TERVALO_SLAM_MAP_KEY_FRAME_SIDE_RECORDS_HPP

// Per-key-frame records that the map keeps beside the key frame and removes
// with it: the motion around the frame time (slam::KeyFrameMotion) and the
// inertial state of the AFT back end (slam::KeyFrameImuState). Plain values,
// zero on creation; used by the thread that owns the map.

#include <Eigen/Core>

namespace slam {

struct KeyFrameMotion {
    // Both in the key frame's own coordinates, computed by the odometry.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Rolling shutter: the model row of the optical axis and the time per
    // model unit; a zero timePerRow means the key frame has no rolling-shutter
    // data.
    float referenceRow = 0.0f;
    float timePerRow = 0.0f;
};

struct KeyFrameImuState {
    // Velocity, gyroscope bias, accelerometer bias, as the AFT back end writes them.
    Eigen::Matrix<double, 9, 1> velocityAndBiases = Eigen::Matrix<double, 9, 1>::Zero();
};

} // namespace slam

#endif
