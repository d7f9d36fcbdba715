#ifndef TERVALO_CALIB_OPTIMIZATION_SPLINE_OPTIMIZATION_HPP
#define TERVALO_CALIB_OPTIMIZATION_SPLINE_OPTIMIZATION_HPP

// calib::SplineOptimization, the Levenberg-Marquardt optimiser of the
// camera-IMU calibration. It holds the phase's measurements (target corner
// frames, IMU poses, accelerometer and gyroscope samples, motion-capture
// poses), the estimate (the IMU trajectory in the target frame as an order-5
// B-spline on SE(3), the calibration with its extrinsics, intrinsics, IMU bias
// blocks and camera time offset, gravity, the motion-capture alignment), the
// parameter layout of spline_records.hpp and the damping state.
//
// Use: fill the measurements, init() once, then optimizeStep() per
// iteration. A step whose solve fails or whose increment or priced error is
// not finite is rejected and the state restored. Created and driven by the
// camera-IMU phase (calib::CamImuCalibState) on the calibration run's thread,
// which holds it through std::shared_ptr; the calibration it estimates is
// shared with the phase.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration.hpp"
#include "calib/optimization/linearize.hpp"
#include "calib/optimization/spline_records.hpp"
#include "calib/spline/se3_spline.hpp"

namespace calib {

class SplineResiduals;

class SplineOptimization {
public:
    SplineOptimization(std::int64_t knot_spacing_ns, double initial_lambda);

    // Each widens [min_time_ns, max_time_ns] and appends its record.
    void addCornerMeasurement(std::int64_t timestamp_ns, int cam_id,
                              const std::vector<Eigen::Vector2d> &corners,
                              const std::vector<int> &corner_ids);
    void addPoseMeasurement(std::int64_t timestamp_ns, const lie::SE3 &pose);
    void addAccelMeasurement(std::int64_t timestamp_ns, const Eigen::Vector3d &data);
    void addGyroMeasurement(std::int64_t timestamp_ns, const Eigen::Vector3d &data);
    // Does not widen the time range.
    void addMocapMeasurement(std::int64_t timestamp_ns, const lie::SE3 &pose);

    // Sizes and starts the spline from the pose measurements (a coarse fit
    // at 0.2 s spacing first), computes the layout, drops motion-capture
    // samples within one knot spacing of the spline's ends and fills
    // `common_data`. Throws a reported error without pose measurements.
    void init();
    void computeOffsets();

    // One Levenberg-Marquardt iteration (up to 10 damping tries); returns
    // true when converged. error, num_points and reprojection_error receive
    // the values after the accepted try, or of the linearisation.
    bool optimizeStep(bool opt_intrinsics, bool use_pose_terms, bool use_corner_terms,
                      bool opt_cam_time_offset, bool opt_imu_scale, bool use_mocap,
                      double huber_thresh, double stop_thresh, double &error, int &num_points,
                      double &reprojection_error, bool print);

    // Adds an increment of length opt_size to every estimated quantity.
    void incrementState(const Eigen::VectorXd &inc);

    double pose_variance = 1e-4;
    double pose_weight = 1.0 / pose_variance;
    std::shared_ptr<Calibration> calib;
    std::shared_ptr<MocapCalibration> mocap_calib;
    double lambda;
    double min_lambda = 1e-18;
    double max_lambda = 100.0;
    double lambda_vee = 2.0;
    double prev_mean_reprojection_error = 0.0;
    std::uint64_t rejected_steps = 0;
    std::int64_t min_time_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_time_ns = std::numeric_limits<std::int64_t>::min();

    PoseDeque pose_measurements;
    GyroDeque gyro_measurements;
    AccelDeque accel_measurements;
    std::deque<FrameCorners> corner_measurements;
    MocapDeque mocap_measurements;

    LinearizeBase::CalibCommonData common_data;
    std::vector<std::size_t> offset_cam_intrinsics;
    std::vector<std::size_t> offset_T_i_c;
    std::size_t mocap_block_offset = 0;
    std::size_t bias_block_offset = 0;
    std::size_t opt_size = 0;

    Se3Spline spline;
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector4d> calib_corner_pos_3d;
    std::int64_t knot_spacing_ns;

private:
    struct Terms {
        bool poses, corners, mocap;
    };
    void evaluate(SplineResiduals &residuals, const Terms &terms) const;
    void widenTimeRange(std::int64_t timestamp_ns);
    void initSplineFromPoses();
};

} // namespace calib

#endif
