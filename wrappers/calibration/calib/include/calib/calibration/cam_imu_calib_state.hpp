#ifndef TERVALO_CALIB_CALIBRATION_CAM_IMU_CALIB_STATE_HPP
#define TERVALO_CALIB_CALIBRATION_CAM_IMU_CALIB_STATE_HPP

// calib::CamImuCalibState, the calibration state with the camera-IMU phase:
// after the camera phase (calib::CamCalibState) has estimated intrinsics,
// camera-to-camera extrinsics and a target pose per image, it fits a
// continuous-time IMU trajectory to the target corners, accelerometer,
// gyroscope and optional motion-capture samples (calib::SplineOptimization)
// and so estimates the IMU-to-camera transforms T_i_c, the IMU bias blocks,
// gravity, optionally the camera time offset and the motion-capture
// alignment.
//
// The run, after the camera phase, calls in order: initFromCameraCalibration
// (with *poses_opt->calib), initCamPoses(calib_opt->calib),
// initCamImuExtrinsics(false), initOptimization, initMocap (with motion
// capture only), then optimize per iteration until it returns true; the
// result is *calib_opt->calib (and camera_phase_calib). pattern_projections
// follow the trajectory. Reported failures throw std::runtime_error
// "Tervalo ..." (printed as "Tervalo ERROR: ..."). The run's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration/cam_calib_state.hpp"

namespace calib {

class SplineOptimization;

struct CamImuOptimizeOptions {
    bool opt_intrinsics = false;
    bool use_pose_terms = false;
    bool use_corner_terms = true;
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool use_mocap = false;
    double huber_thresh = 4.0;
    double stop_thresh = 1e-8;
};

class CamImuCalibState : public CamCalibState {
public:
    // Also reads min_corners_imu_phase, imu_noise and keep_camera_extrinsics.
    explicit CamImuCalibState(const tervalo::calibration::Args &args);
    ~CamImuCalibState();

    // A new spline optimiser over a copy of the camera phase's calibration;
    // releases the camera phase's optimiser.
    void initFromCameraCalibration(const Calibration &cameraCalibration);
    // T_i_c from the base calibration, else rotated so that the cameras'
    // angular velocities match the gyroscope's.
    void initCamImuExtrinsics(bool print);
    lie::SE3 computeCamImuCorrection(std::size_t cam_id);
    // The measurements between the first and last image with corners; fails
    // when there is none.
    void initOptimization();
    void initOptimizationRange(std::int64_t min_t, std::int64_t max_t);
    void initMocap();
    // One iteration and its status print; true when converged.
    bool optimize(const CamImuOptimizeOptions &options, bool verbose, const std::string &prefix);
    // Refills pattern_projections from the trajectory.
    void computeProjections();

    // Detections with fewer corners are left out.
    int min_corners;
    // accel noise, gyro noise, accel bias, gyro bias standard deviations.
    std::vector<double> imu_noise;
    std::shared_ptr<SplineOptimization> calib_opt;
    // The camera phase's calibration, kept for the writer when
    // keep_camera_phase_extrinsics is set.
    std::shared_ptr<Calibration> camera_phase_calib;
    bool keep_camera_phase_extrinsics;

private:
    const InitialTargetPose *initialPose(std::int64_t t_ns, std::size_t camera) const;
    Eigen::Vector3d nearestGyroSample(std::int64_t t_ns) const;
};

// The rotation nearest to M with M a ~ b over the pairs of angular
// velocities; not finite when the pairs do not determine M.
Eigen::Matrix3d alignAngularVelocities(const std::vector<Eigen::Vector3d> &a,
                                       const std::vector<Eigen::Vector3d> &b);

} // namespace calib

#endif
