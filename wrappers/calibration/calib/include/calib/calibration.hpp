#ifndef TERVALO_CALIB_CALIBRATION_HPP
#define TERVALO_CALIB_CALIBRATION_HPP

// calib::Calibration, the calibration tool's in-memory calibration in double
// precision: per camera its extrinsics, model and image size; the output
// frame; the IMU bias blocks, rate and noise values. The base calibration
// read from a file is one, each optimisation phase estimates its own, and the
// writer turns one into calibration.json. A value type whose copy is deep
// (the optimisers restore a rejected step by assigning a copy); held through
// std::shared_ptr where several parts of a run share it. One writer at a
// time; no internal locking.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "calib/calib_bias.hpp"
#include "calib/camera/camera_variant.hpp"
#include "calib/lie/se3.hpp"

namespace calib {

// A one-dimensional vignetting spline: knots one spacing apart from a start time.
struct VignetteSpline {
    std::int64_t spacing_ns = 0;
    std::int64_t start_t_ns = 0;
    std::vector<double> knots;
};

struct Calibration {
    // Per camera: camera frame to IMU frame. A base calibration lists only
    // the cameras that carry extrinsics, so this can be shorter than
    // `intrinsics`.
    std::vector<lie::SE3> T_i_c;
    // Output frame to IMU frame.
    lie::SE3 T_i_out;
    // Per camera: projection model and parameters.
    std::vector<CameraVariant> intrinsics;
    // Per camera: (width, height) in pixels.
    std::vector<Eigen::Vector2i> image_sizes;
    // Vignetting splines of the cameras that have one.
    std::vector<VignetteSpline> vignette;
    std::int64_t camera_time_offset_ns = 0;
    CalibAccelBias accel_bias_block;
    CalibGyroBias gyro_bias_block;
    // IMU update rate in Hz.
    double imu_rate = 200.0;
    // Standard deviations per axis: gyroscope in rad/s, accelerometer in m/s^2.
    Eigen::Vector3d gyro_noise_std = Eigen::Vector3d::Constant(2.82e-4);
    Eigen::Vector3d accel_noise_std = Eigen::Vector3d::Constant(0.016);
    Eigen::Vector3d gyro_bias_std = Eigen::Vector3d::Constant(1e-4);
    Eigen::Vector3d accel_bias_std = Eigen::Vector3d::Constant(0.001);
};

} // namespace calib

#endif
