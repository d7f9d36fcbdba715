/*
 * Runs the joint camera and IMU phase, in which one spline trajectory must explain corners,
 * gyroscope, accelerometer and optional mocap data. It starts from a copy of the camera phase's
 * calibration, turns the extrinsics towards the IMU by comparing rotation rates, and then loads
 * the measurements of the usable time span into the optimiser. The calls build on each other:
 * initFromCameraCalibration(), initCamImuExtrinsics(), initOptimization(), initMocap() if wanted,
 * then optimize(). The detected corners and initial poses inherited from the camera phase are the
 * input, and calib_opt holds the evolving result.
 */
#include "calib/calibration/cam_imu_calib_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include <Eigen/Geometry>

#include "calib/optimization/spline_optimization.hpp"
#include "calib/utils/assertion.hpp"
#include "util/error.hpp"

namespace calib {

namespace {

// One knot per 10 ms, which is 100 knots per second of trajectory.
constexpr std::int64_t KNOT_SPACING_NS = 10'000'000;
constexpr double INITIAL_LAMBDA = 1e-12;
// Intervals of the IMU rate estimate.
constexpr std::size_t RATE_INTERVALS = 100;

// The state's own checks report like every other failure of the phase.
#define PHASE_ASSERT(expression) \
    do { \
        if (!(expression)) \
            util::throwReportedError("assert failed: '%s' at %s:%d", #expression, __FILE__, \
                                     __LINE__); \
    } while (false)

} // namespace

// Finds the rotation that carries the vectors of a onto those of b, paired by index, so b needs at
// least as many entries as a. The vectors in a must span three dimensions: turning about a single
// axis leaves aat without a usable inverse. Callers therefore check the result for finite values.
Eigen::Matrix3d alignAngularVelocities(const std::vector<Eigen::Vector3d> &a,
                                       const std::vector<Eigen::Vector3d> &b) {
    Eigen::Matrix3d aat = Eigen::Matrix3d::Zero(), bat = Eigen::Matrix3d::Zero();
    for (std::size_t k = 0; k < a.size(); ++k) {
        aat += a[k] * a[k].transpose();
        bat += b[k] * a[k].transpose();
    }
    // Least squares M A = B, then the nearest rotation through the
    // quaternion of M.
    const Eigen::Matrix3d m = bat * aat.inverse();
    const Eigen::AngleAxisd angleAxis(m);
    return angleAxis.toRotationMatrix();
}

CamImuCalibState::CamImuCalibState(const tervalo::calibration::Args &args)
    : CamCalibState(args), min_corners(args.min_corners_imu_phase),
      imu_noise(args.imu_noise.begin(), args.imu_noise.end()),
      keep_camera_phase_extrinsics(args.keep_camera_extrinsics) {}

CamImuCalibState::~CamImuCalibState() = default;

// Sets up a fresh optimiser around its own copy of the camera calibration. The four noise entries
// are read in a fixed order: accelerometer noise, gyroscope noise, accelerometer bias, gyroscope
// bias.
void CamImuCalibState::initFromCameraCalibration(const Calibration &cameraCalibration) {
    calib_opt = std::make_shared<SplineOptimization>(KNOT_SPACING_NS, INITIAL_LAMBDA);
    calib_opt->calib = std::make_shared<Calibration>(cameraCalibration);
    PHASE_ASSERT(calib_opt->calib);
    Calibration &calibration = *calib_opt->calib;
    // One extrinsic per camera: the layout has a block for each.
    calibration.T_i_c.resize(calibration.intrinsics.size());
    calibration.accel_noise_std.setConstant(imu_noise[0]);
    calibration.gyro_noise_std.setConstant(imu_noise[1]);
    calibration.accel_bias_std.setConstant(imu_noise[2]);
    calibration.gyro_bias_std.setConstant(imu_noise[3]);
    calib_opt->mocap_calib = std::make_shared<MocapCalibration>();
    // A second, separate copy, so that optimising calib_opt->calib leaves the camera phase's
    // result unchanged.
    if (keep_camera_phase_extrinsics) {
        camera_phase_calib = std::make_shared<Calibration>(cameraCalibration);
    }
    // The camera phase's optimiser and its projections are released; its calibration lives on in
    // the copy made above.
    poses_opt.reset();
    pattern_projections.clear();
}

// Null means that this image has no pose. Otherwise the pointer leads into initial_poses and holds
// only as long as that entry does.
const InitialTargetPose *CamImuCalibState::initialPose(std::int64_t t_ns, std::size_t camera) const {
    const auto found = initial_poses.find(FrameCameraKey{t_ns, camera});
    if (found == initial_poses.end()) {
        return nullptr;
    }
    return &found->second;
}

// Scans all samples, so their order does not matter. For equal distances the earlier entry wins:
// with samples at 0 and 10 ns, a query at 5 ns gives the first. A time outside the recording gives
// the sample closest to it, without any limit on the gap.
Eigen::Vector3d CamImuCalibState::nearestGyroSample(std::int64_t t_ns) const {
    const std::vector<ImuSample> &gyro = dataset->gyro_samples();
    if (gyro.empty()) {
        util::throwReportedError("No IMU data found. Use `--visual_only`.");
    }
    std::size_t best = 0;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 0; j < gyro.size(); ++j) {
        const std::int64_t distance = std::abs(gyro[j].t_ns - t_ns);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = j;
        }
    }
    return gyro[best].data;
}

// Computes the rotation that, applied on the left of the camera's current extrinsic, makes its
// rotation rates agree with the gyroscope. Rotation rates say nothing about the lever arm, so the
// translation of the correction is zero.
lie::SE3 CamImuCalibState::computeCamImuCorrection(std::size_t cam_id) {
    const lie::SO3 q = calib_opt->calib->T_i_c.at(cam_id).so3();
    const std::vector<std::int64_t> &ts = dataset->camera_timestamps(int(cam_id));
    std::vector<Eigen::Vector3d> rot_vel_cam, rot_vel_imu;
    std::vector<std::int64_t> times;
    for (std::size_t k = 1; k < ts.size(); ++k) {
        const InitialTargetPose *p0 = initialPose(ts[k - 1], cam_id);
        const InitialTargetPose *p1 = initialPose(ts[k], cam_id);
        // A rate needs a pose at both ends of the interval, so a missing one removes both
        // intervals that touch it.
        if (!p0 || !p1) {
            continue;
        }
        // The target frame cancels out, leaving the turn from one image to the next as a rotation
        // vector in the camera's own axes.
        const Eigen::Vector3d relative =
            (p0->camera_to_target.so3().inverse() * p1->camera_to_target.so3()).log();
        // Dividing by seconds gives rad/s, and q then turns the rate into the frame of the current
        // extrinsic. A turn of 0.05 rad in 50,000,000 ns becomes 0.05 / 0.05 = 1 rad/s.
        rot_vel_cam.push_back(q * (relative / (double(ts[k] - ts[k - 1]) * 1e-9)));
        times.push_back(ts[k - 1]);
    }
    // Each rate is paired with the gyroscope sample nearest to the start of its interval, which
    // keeps the two lists equally long.
    for (const std::int64_t t : times) {
        rot_vel_imu.push_back(nearestGyroSample(t));
    }
    const Eigen::Matrix3d r = alignAngularVelocities(rot_vel_cam, rot_vel_imu);
    // The empty list is tested on its own, so that case does not depend on what inverting a zero
    // matrix yields.
    if (rot_vel_cam.empty() || !r.allFinite()) {
        util::throwReportedError("Failed to compute cam-IMU correction.");
    }
    return lie::SE3(lie::SO3::fromMatrix(r), Eigen::Vector3d::Zero());
}

// Chooses the starting extrinsics: a base calibration is copied unchanged, otherwise the camera
// phase's values are rotated towards the IMU. It requires initFromCameraCalibration() and, without
// a base calibration, initial poses and gyroscope data.
void CamImuCalibState::initCamImuExtrinsics(bool print) {
    PHASE_ASSERT(calib_opt);
    Calibration &calibration = *calib_opt->calib;
    const std::size_t cameras = dataset->camera_count();
    if (const Calibration *base = dataset->base_calibration()) {
        for (std::size_t i = 0; i < cameras; ++i) {
            calibration.T_i_c.at(i) = base->T_i_c.at(i);
        }
        if (print) {
            std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
        }
        return;
    }
    // One correction from camera 0 is applied to every camera. As a common left factor it cancels
    // in the transform between two cameras, so the geometry found by the camera phase is
    // preserved.
    if (keep_camera_phase_extrinsics) {
        const lie::SE3 correction = computeCamImuCorrection(0);
        for (std::size_t i = 0; i < cameras; ++i) {
            calibration.T_i_c.at(i) = correction * calibration.T_i_c.at(i);
        }
    } else {
        // Here each camera is aligned to the gyroscope by itself, so the relative rotations
        // between cameras may change.
        for (std::size_t i = 0; i < cameras; ++i) {
            calibration.T_i_c.at(i) = computeCamImuCorrection(i) * calibration.T_i_c.at(i);
        }
    }
    if (print) {
        std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < cameras; ++i) {
            std::cout << "T_i_c" << i << ":\n" << calibration.T_i_c[i].matrix() << std::endl;
        }
    }
}

// Finds the first and last frame with detected corners and passes them on as the time range. The
// first hit sets min_t and every hit overwrites max_t, which relies on frame timestamps in
// ascending order.
void CamImuCalibState::initOptimization() {
    std::int64_t min_t = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_t = std::numeric_limits<std::int64_t>::min();
    const std::size_t cameras = calib_opt->calib->intrinsics.size();
    for (const std::int64_t t : dataset->frame_timestamps()) {
        for (std::size_t j = 0; j < cameras; ++j) {
            const auto found = detected_corners.find(FrameCameraKey{t, j});
            if (found != detected_corners.end() && !found->second.corner_ids.empty()) {
                // The largest possible value marks min_t as not yet set.
                if (min_t == std::numeric_limits<std::int64_t>::max()) {
                    min_t = t;
                }
                max_t = t;
            }
        }
    }
    if (max_t == std::numeric_limits<std::int64_t>::min()) {
        // Without corners there is nothing to fit; stop rather than run an
        // optimiser that has no trajectory.
        util::throwReportedError("No corners found, cannot initialize.");
    }
    initOptimizationRange(min_t, max_t);
}

// Loads the optimiser with the measurements between min_t and max_t. The range first shrinks to
// [c, d], the span of images with enough corners, and that same span then limits corners, poses,
// IMU and mocap samples alike.
void CamImuCalibState::initOptimizationRange(std::int64_t min_t, std::int64_t max_t) {
    SplineOptimization &opt = *calib_opt;
    opt.calib_corner_pos_3d = pattern->corner_points;

    const auto qualifies = [&](const CornerDetection &detection) {
        // A negative minimum is raised to zero first; converted directly to an unsigned size it
        // would become huge and reject every image.
        return detection.corner_ids.size() >= std::size_t(std::max(min_corners, 0));
    };
    bool first_calib = true;
    std::int64_t c = 0, d = 0;
    for (const auto &[key, detection] : detected_corners) {
        if (!qualifies(detection) || key.frame_time < min_t || key.frame_time > max_t) {
            continue;
        }
        // The first qualifying image seeds both ends. If the flag is still set after the loop, no
        // image qualified.
        if (first_calib) {
            c = d = key.frame_time;
            first_calib = false;
        }
        c = std::min(c, key.frame_time);
        d = std::max(d, key.frame_time);
    }
    if (first_calib) {
        util::throwReportedError("No image has at least %d corners; cannot initialize.",
                                 min_corners);
    }
    // A second pass is needed because c and d are final only after every detection has been seen.
    for (const auto &[key, detection] : detected_corners) {
        if (qualifies(detection) && key.frame_time >= c && key.frame_time <= d) {
            opt.addCornerMeasurement(key.frame_time, int(key.camera_index), detection.corners,
                                     detection.corner_ids);
        }
    }

    const std::vector<ImuSample> &accel = dataset->accel_samples();
    const std::vector<ImuSample> &gyro = dataset->gyro_samples();
    Eigen::Vector3d gravity_init = Eigen::Vector3d::Zero();
    bool found = false;
    const std::size_t cameras = opt.calib->intrinsics.size();
    for (const std::int64_t g : dataset->frame_timestamps()) {
        if (g < c) {
            continue;
        }
        if (g > d) {
            // Leaving the loop early again depends on ascending frame times.
            break;
        }
        for (std::size_t i = 0; i < cameras; ++i) {
            const InitialTargetPose *pose = initialPose(g, i);
            if (!pose) {
                continue;
            }
            // The camera's pose in the target frame times the inverse extrinsic gives the IMU's
            // pose in the target frame, so the extrinsics must be initialised before this point.
            const lie::SE3 T_p_i = pose->camera_to_target * opt.calib->T_i_c.at(i).inverse();
            opt.addPoseMeasurement(g, T_p_i);
            if (!found && accel.size() >= 2) {
                for (std::size_t j = 1; j < accel.size(); ++j) {
                    // The interval is closed on the left and open on the right, so a frame time
                    // that equals a sample time falls into one interval only. With samples at 0,
                    // 10 and 20, a frame at 10 selects the sample at 20.
                    if (accel[j - 1].t_ns <= g && g < accel[j].t_ns) {
                        // When the device barely accelerates, the accelerometer mostly measures
                        // the reaction to gravity; rotated into the target frame, one reading
                        // serves as the starting value. If no frame falls between two samples, the
                        // start value stays zero.
                        gravity_init = T_p_i.so3() * accel[j].data;
                        found = true;
                        break;
                    }
                }
            }
            // The first camera that has a pose stands for the frame, so a frame adds at most one
            // pose measurement.
            break;
        }
    }
    if (opt.pose_measurements.empty()) {
        util::throwReportedError("No image with corners has a target pose; cannot initialize.");
    }

    for (const ImuSample &sample : accel) {
        if (sample.t_ns >= c && sample.t_ns <= d) {
            opt.addAccelMeasurement(sample.t_ns, sample.data);
        }
    }
    for (const ImuSample &sample : gyro) {
        if (sample.t_ns >= c && sample.t_ns <= d) {
            opt.addGyroMeasurement(sample.t_ns, sample.data);
        }
    }
    const std::vector<std::int64_t> &mocapTimes = dataset->ground_truth_timestamps();
    const std::vector<lie::SE3> &mocapPoses = dataset->ground_truth_poses();
    for (std::size_t k = 0; k < mocapTimes.size() && k < mocapPoses.size(); ++k) {
        if (mocapTimes[k] >= c && mocapTimes[k] <= d) {
            opt.addMocapMeasurement(mocapTimes[k], mocapPoses[k]);
        }
    }

    // The rate over the first intervals of the gyroscope, at most all of them.
    if (gyro.size() < 2) {
        util::throwReportedError("No IMU data found. Use `--visual_only`.");
    }
    // There is one interval fewer than samples: 50 samples give 49 intervals, and from 101 samples
    // on the first 100 are used.
    const std::size_t intervals = std::min(RATE_INTERVALS, gyro.size() - 1);
    double seconds = 0.0;
    for (std::size_t k = 0; k < intervals; ++k) {
        seconds += double(gyro[k + 1].t_ns - gyro[k].t_ns) * 1e-9;
    }
    // The inverse of the mean interval: 100 intervals lasting 0.5 s in total average 0.005 s,
    // which gives 200 Hz.
    const double rate = 1.0 / (seconds / double(intervals));
    opt.calib->imu_rate = rate;
    opt.gravity = gravity_init;

    // Measurements, rate and gravity have to be in place before init(), and the projections come
    // last because they read the spline and its time range.
    opt.init();
    computeProjections();
    std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
    std::fflush(stdout);
}

// Finds starting values for the marker's transform on the IMU and for the transform from the
// target frame to the mocap frame. It evaluates the spline, so initOptimization() must come first.
// Absent mocap data only prints a message and returns, whereas a failed alignment throws.
void CamImuCalibState::initMocap() {
    if (!calib_opt || !calib_opt->calib) {
        std::cerr << "Initalize optimization first." << std::endl;
        return;
    }
    const std::vector<std::int64_t> &times = dataset->ground_truth_timestamps();
    const std::vector<lie::SE3> &poses = dataset->ground_truth_poses();
    const std::size_t n = std::min(times.size(), poses.size());
    if (n <= 1) {
        std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
        return;
    }
    MocapCalibration &mocap = *calib_opt->mocap_calib;
    lie::SO3 q = mocap.T_i_mark.so3();
    if (const Calibration *base = dataset->base_calibration()) {
        q = base->T_i_out.so3();
        std::cout << "Initialized mocap transform from dataset." << std::endl;
    }
    std::vector<Eigen::Vector3d> rot_vel_mocap, rot_vel_imu;
    for (std::size_t k = 1; k < n; ++k) {
        const double dt = double(times[k] - times[k - 1]) * 1e-9;
        // Repeated or backward timestamps are skipped; they would lead to a division by zero or a
        // reversed rate. Both lists grow together here and so stay paired.
        if (dt > 0) {
            const Eigen::Vector3d relative =
                (poses[k - 1].so3().inverse() * poses[k].so3()).log();
            rot_vel_mocap.push_back(q * (relative / dt));
            rot_vel_imu.push_back(nearestGyroSample(times[k - 1]));
        }
    }
    const Eigen::Matrix3d r = alignAngularVelocities(rot_vel_mocap, rot_vel_imu);
    if (rot_vel_mocap.empty() || !r.allFinite()) {
        util::throwReportedError("Failed to initialize mocap.");
    }
    mocap.T_i_mark = lie::SE3(lie::SO3::fromMatrix(r), Eigen::Vector3d::Zero()) * mocap.T_i_mark;

    // Takes the first mocap sample from the middle of the recording onwards that lies inside the
    // spline's time range, since the spline is evaluated at exactly that time.
    for (std::size_t k = n / 2; k < n; ++k) {
        if (times[k] >= calib_opt->min_time_ns && times[k] <= calib_opt->max_time_ns) {
            const lie::SE3 T_p_i = calib_opt->spline.poseAt(times[k]);
            const lie::SE3 T_p_mark = T_p_i * mocap.T_i_mark;
            // The marker's pose in the target frame and its pose in the mocap frame describe the
            // same instant, so combining one with the inverse of the other removes the marker and
            // links the two frames.
            mocap.T_moc_w = (T_p_mark * poses[k].inverse()).inverse();
            return;
        }
    }
    // Reached when no sample in the second half of the mocap data falls into the spline's range.
    util::throwReportedError("Failed to initialize mocap.");
}

// Runs one optimiser step, prints either a full report or a single progress line, and returns
// whether the step converged. Without an optimiser it returns true, as there is nothing left to
// improve.
bool CamImuCalibState::optimize(const CamImuOptimizeOptions &options, bool verbose,
                           const std::string &prefix) {
    if (!calib_opt) {
        return true;
    }
    double error = 0.0, reprojection_error = 0.0;
    int num_points = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool converged = calib_opt->optimizeStep(
        options.opt_intrinsics, options.use_pose_terms, options.use_corner_terms,
        options.opt_cam_time_offset, options.opt_imu_scale, options.use_mocap,
        options.huber_thresh, options.stop_thresh, error, num_points, reprojection_error, verbose);
    const auto opt_time_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count() /
                             1'000'000;

    const Calibration &calibration = *calib_opt->calib;
    const MocapCalibration &mocap = *calib_opt->mocap_calib;
    if (verbose) {
        std::ostream &out = std::cout;
        out << "==================================" << std::endl;
        for (std::size_t i = 0; i < dataset->camera_count(); ++i) {
            out << "Intrinsics camera" << i << ": " << std::endl
                << calibration.intrinsics.at(i).getParam() << std::endl;
            out << "IMU-to-camera" << i << ":\n" << calibration.T_i_c.at(i).matrix() << std::endl;
        }
        if (options.use_mocap) {
            out << "IMU-to-mocap:\n" << mocap.T_i_mark.inverse().matrix() << std::endl;
            out << "Mocap time offset (s): " << double(mocap.mocap_time_offset_ns) * 1e-9
                << std::endl;
        }
        if (options.opt_cam_time_offset) {
            out << "IMU-camera time offset (s): "
                << double(calibration.camera_time_offset_ns) * 1e-9 << std::endl;
        }
        Eigen::Vector3d bias;
        Eigen::Matrix3d scale;
        calibration.accel_bias_block.getBiasAndScale(bias, scale);
        out << "Accelerometer bias additive: [" << bias.transpose() << "]" << std::endl;
        // The stored scale is the deviation from the identity, so the identity is added for
        // printing and a scale of zero shows up as the plain identity matrix.
        if (options.opt_imu_scale) {
            out << "Accelerometer bias scale:\n"
                << (Eigen::Matrix3d::Identity() + scale) << std::endl;
        }
        calibration.gyro_bias_block.getBiasAndScale(bias, scale);
        out << "Gyroscope bias additive: [" << bias.transpose() << "]" << std::endl;
        if (options.opt_imu_scale) {
            out << "Gyroscope bias scale:\n" << (Eigen::Matrix3d::Identity() + scale) << std::endl;
        }
        const Eigen::Vector3d &g = calib_opt->gravity;
        out << "Gravity: [" << g.transpose() << "], norm: " << g.norm() << std::endl;
        if (options.use_mocap) {
            // Gravity is estimated in the target frame; the rotation of T_moc_w expresses it in
            // mocap axes.
            out << "Gravity mocap: [" << (mocap.T_moc_w.so3() * g).transpose() << "]" << std::endl;
        }
        out << "Current error: " << error << " num points " << num_points << " mean error "
            << error / double(num_points) << " reprojection error " << reprojection_error
            << " mean reprojection " << reprojection_error / double(num_points) << " opt time "
            << opt_time_ms << "ms." << std::endl;
        if (converged) {
            out << "\n==================================" << std::endl;
            out << "Optimization Converged !!" << std::endl;
        }
        out << "==================================" << std::endl << std::endl;
    } else {
        std::printf("\r%sMean reprojection error: %.8f", prefix.c_str(),
                    reprojection_error / double(num_points));
        std::fflush(stdout);
    }
    // Uses the trajectory, extrinsics and time offset as the step left them.
    computeProjections();
    return converged;
}

// Projects the target into each camera along the spline. Frames whose shifted time lies outside
// the spline's range get no entry, so a lookup by frame and camera may find nothing.
void CamImuCalibState::computeProjections() {
    pattern_projections.clear();
    if (!calib_opt || !dataset || !calib_opt->calib) {
        return;
    }
    const Calibration &calibration = *calib_opt->calib;
    for (const std::int64_t t : dataset->frame_timestamps()) {
        // The offset converts camera time to the spline's clock: with an offset of 2 ms, a frame
        // stamped 100 ms is evaluated at 102 ms.
        const std::int64_t shifted = t + calibration.camera_time_offset_ns;
        if (shifted < calib_opt->min_time_ns || shifted > calib_opt->max_time_ns) {
            continue;
        }
        const lie::SE3 T_p_i = calib_opt->spline.poseAt(shifted);
        for (std::size_t j = 0; j < calibration.intrinsics.size(); ++j) {
            const lie::SE3 T_p_c = T_p_i * calibration.T_i_c.at(j);
            // The key keeps the unshifted frame time, so it matches the keys of the corner and
            // pose maps.
            ProjectedPoints &projection = pattern_projections[FrameCameraKey{t, j}];
            calibration.intrinsics[j].projectPoints(T_p_c.inverse().matrix(),
                                                    pattern->corner_points, projection.points,
                                                    projection.valid);
        }
    }
}

} // namespace calib
