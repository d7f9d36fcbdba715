#ifndef TERVALO_SLAM_MAP_KEY_FRAME_SIDE_RECORDS_HPP
#define TERVALO_SLAM_MAP_KEY_FRAME_SIDE_RECORDS_HPP

// Per-key-frame records that the map keeps beside the key frame and removes
// with it: the motion around the frame time (slam::KeyFrameMotion, the
// rolling-shutter record that the reprojection factors read in place) and the
// inertial state of the AFT back end (slam::KeyFrameImuState). Plain values,
// zero on creation; used by the thread that owns the map.

#include <Eigen/Core>

#include "least_squares/problem/rolling_shutter_data.hpp"

namespace slam {

// Angular and linear velocity as the odometry measured them around the frame
// time, then the model row of the optical axis and the time per model unit
// (zero: no rolling-shutter data).
using KeyFrameMotion = RollingShutterData;

struct KeyFrameImuState {
    // Velocity, gyroscope bias, accelerometer bias, as the AFT back end writes them.
    Eigen::Matrix<double, 9, 1> velocityAndBiases = Eigen::Matrix<double, 9, 1>::Zero();
};

} // namespace slam

#endif
