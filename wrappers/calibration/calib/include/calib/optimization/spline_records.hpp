#ifndef TERVALO_CALIB_OPTIMIZATION_SPLINE_RECORDS_HPP
#define TERVALO_CALIB_OPTIMIZATION_SPLINE_RECORDS_HPP

// The measurement records of the camera-IMU calibration, the motion-capture
// alignment it estimates, and its parameter layout: which entries of the one
// increment vector belong to each knot, the IMU bias blocks, gravity, each
// camera's extrinsic and intrinsics, the motion-capture block and the two
// time offsets. Plain values owned by the spline optimiser; any thread.
//
// Layout (K knots, C cameras, N_j intrinsics of camera j):
//   6k .. 6k+5            knot k: position (added), rotation (Exp(d) R)
//   6K                    accelerometer bias block (9), gyroscope (12)
//   6K+21                 gravity (3)
//   6K+24+6i              T_i_c[i]: T <- T * SE3(Exp(d[3..5]), d[0..2])
//   offset_cam_intrinsics intrinsics of each camera, in model order
//   M (mocap offset)      T_moc_w (6), T_i_mark (6), mocap time offset (1 s),
//                         camera time offset (1 s)

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include "calib/lie/se3.hpp"

namespace calib {

struct Calibration;

struct AccelData {
    std::int64_t timestamp_ns = 0;
    // m/s^2, raw sensor axes.
    Eigen::Vector3d data = Eigen::Vector3d::Zero();
};

struct GyroData {
    std::int64_t timestamp_ns = 0;
    // rad/s, raw sensor axes.
    Eigen::Vector3d data = Eigen::Vector3d::Zero();
};

// The IMU pose T_p_i in the target frame.
struct PoseData {
    std::int64_t timestamp_ns = 0;
    lie::SE3 data;
};

// The marker pose in the motion-capture frame.
struct MocapPoseData {
    std::int64_t timestamp_ns = 0;
    lie::SE3 data;
};

template <typename Record>
using AlignedDeque = std::deque<Record, Eigen::aligned_allocator<Record>>;
using AccelDeque = AlignedDeque<AccelData>;
using GyroDeque = AlignedDeque<GyroData>;
using PoseDeque = AlignedDeque<PoseData>;
using MocapDeque = AlignedDeque<MocapPoseData>;

struct MocapCalibration {
    // Target frame to motion-capture frame.
    lie::SE3 T_moc_w;
    // Marker to IMU.
    lie::SE3 T_i_mark;
    std::int64_t mocap_time_offset_ns = 0;
    // Carried for the record format; always 0 and never read.
    std::int64_t mocap_to_imu_offset_ns = 0;
};

// Entry counts of the fixed blocks.
inline constexpr std::size_t KNOT_BLOCK_SIZE = 6;
inline constexpr std::size_t ACCEL_BIAS_SIZE = 9;
inline constexpr std::size_t GYRO_BIAS_SIZE = 12;
inline constexpr std::size_t GRAVITY_SIZE = 3;
inline constexpr std::size_t IMU_BLOCK_SIZE = ACCEL_BIAS_SIZE + GYRO_BIAS_SIZE + GRAVITY_SIZE;
inline constexpr std::size_t MOCAP_BLOCK_SIZE = 14;
// Within the motion-capture block.
inline constexpr std::size_t MOCAP_T_I_MARK_OFFSET = 6;
inline constexpr std::size_t MOCAP_TIME_OFFSET_INDEX = 12;
inline constexpr std::size_t CAM_TIME_OFFSET_INDEX = 13;

struct SplineLayout {
    std::size_t bias_block_offset = 0;
    // C + 1 entries each: block starts, the last one the end.
    std::vector<std::size_t> offset_T_i_c;
    std::vector<std::size_t> offset_cam_intrinsics;
    std::size_t mocap_block_offset = 0;
    std::size_t opt_size = 0;
};

// The layout for `knotCount` knots and the calibration's cameras; a
// valueless camera variant throws std::bad_variant_access.
SplineLayout computeSplineLayout(std::size_t knotCount, const Calibration &calibration);

// ns <- ns + seconds, rounded to the nearest nanosecond.
std::int64_t addSecondsToNs(std::int64_t ns, double seconds);

} // namespace calib

#endif
