/*
 * Fits a continuous body trajectory to camera, IMU, pose and motion-capture data while estimating
 * biases, gravity, extrinsics, intrinsics and time offsets. Measurements are added first; init
 * then creates the knots if there are none, fixes the parameter layout and fills common_data with
 * pointers and weights. After that each optimizeStep linearizes once, tries damped increments
 * through incrementState and keeps or undoes them. The damping and the previous mean reprojection
 * error persist between calls, so successive steps form one run, and init must be repeated if
 * calib, mocap_calib or the number of knots changes.
 */
#include "calib/optimization/spline_optimization.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "calib/optimization/normal_equation_solve.hpp"
#include "calib/optimization/spline_linearize.hpp"
#include "util/error.hpp"

namespace calib {

namespace {
constexpr std::int64_t COARSE_SPACING_NS = 200'000'000;
constexpr int MAX_DAMPING_TRIES = 10;
// Counts rejections in a row, also across calls; an accepted step or init sets the count back to
// zero.
constexpr std::uint64_t MAX_REJECTED_STEPS = 10;
} // namespace

// The pointers stay null until init sets them, so optimizeStep must not run before it.
SplineOptimization::SplineOptimization(std::int64_t knot_spacing_ns, double initial_lambda)
    : lambda(initial_lambda), spline(knot_spacing_ns, 0), knot_spacing_ns(knot_spacing_ns) {
    common_data.calibration = nullptr;
    common_data.mocap_calibration = nullptr;
    common_data.calib_corner_pos_3d = nullptr;
    common_data.offset_T_i_c = nullptr;
    common_data.offset_cam_intrinsics = nullptr;
    common_data.offset_poses = nullptr;
    common_data.gravity = nullptr;
}

// The range gathered here decides where the spline starts and how many knots it gets, so
// measurements belong before the first init.
void SplineOptimization::widenTimeRange(std::int64_t timestamp_ns) {
    min_time_ns = std::min(min_time_ns, timestamp_ns);
    max_time_ns = std::max(max_time_ns, timestamp_ns);
}

void SplineOptimization::addCornerMeasurement(std::int64_t timestamp_ns, int cam_id,
                                              const std::vector<Eigen::Vector2d> &corners,
                                              const std::vector<int> &corner_ids) {
    widenTimeRange(timestamp_ns);
    FrameCorners frame;
    frame.timestamp_ns = timestamp_ns;
    frame.cam_id = cam_id;
    frame.corners.assign(corners.begin(), corners.end());
    frame.corner_ids = corner_ids;
    corner_measurements.push_back(std::move(frame));
}

void SplineOptimization::addPoseMeasurement(std::int64_t timestamp_ns, const lie::SE3 &pose) {
    widenTimeRange(timestamp_ns);
    pose_measurements.push_back({timestamp_ns, pose});
}

void SplineOptimization::addAccelMeasurement(std::int64_t timestamp_ns,
                                             const Eigen::Vector3d &data) {
    widenTimeRange(timestamp_ns);
    accel_measurements.push_back({timestamp_ns, data});
}

void SplineOptimization::addGyroMeasurement(std::int64_t timestamp_ns,
                                            const Eigen::Vector3d &data) {
    widenTimeRange(timestamp_ns);
    gyro_measurements.push_back({timestamp_ns, data});
}

// Motion-capture stamps do not widen the time range, since they are subject to an unknown clock
// offset; init trims the samples to the span given by the other sensors.
void SplineOptimization::addMocapMeasurement(std::int64_t timestamp_ns, const lie::SE3 &pose) {
    mocap_measurements.push_back({timestamp_ns, pose});
}

// Seeds the knots from the measured poses, which must be in time order because the search below
// only moves forward.
void SplineOptimization::initSplineFromPoses() {
    if (pose_measurements.empty()) {
        util::throwReportedError(
            "No target pose to start the IMU trajectory from; check the detected corners.");
    }
    spline.setStartTimeNs(min_time_ns);
    // The division rounds down and six knots are added: a span of 1 s at 10 ms spacing gives 100 +
    // 6 = 106. The same span gives the coarse spline 5 + 6 = 11.
    const std::int64_t n = (max_time_ns - min_time_ns) / knot_spacing_ns + 6;
    const lie::SE3 &front = pose_measurements.front().data;
    spline.resetKnots(front, std::size_t(n));

    // A coarse spline through the poses 0.2 s apart gives every fine knot a
    // smooth start.
    const auto c = std::uint64_t(double(max_time_ns - min_time_ns) / 2e8 + 5.0 + 1.0);
    if (c <= 2) {
        return;
    }
    Se3Spline coarse(COARSE_SPACING_NS, min_time_ns);
    coarse.resetKnots(front, c);
    std::size_t i = 0;
    for (std::uint64_t k = 0; k < c; ++k) {
        // Coarse knot k takes the pose at the start time plus k * 0.2 s, less 0.4 s, plus two fine
        // spacings. At 10 ms spacing knot 0 looks 380 ms before the start and knot 2 looks 20 ms
        // after it.
        const auto t_k = std::int64_t(double(std::int64_t(double(k) * 2e8 + double(min_time_ns))) -
                                      4e8 + 2.0 * double(knot_spacing_ns));
        // Stops at the last pose not later than t_k. Before the first pose i stays 0, and beyond
        // the last one the final pose is repeated, so every coarse knot gets a value.
        while (i + 1 < pose_measurements.size() && pose_measurements[i + 1].timestamp_ns <= t_k) {
            ++i;
        }
        coarse.so3_spline_.getKnots()[k] = pose_measurements[i].data.so3();
        coarse.pos_spline_.getKnots()[k] = pose_measurements[i].data.translation();
    }
    for (std::int64_t j = 0; j < n; ++j) {
        const std::int64_t t = min_time_ns + j * knot_spacing_ns;
        spline.so3_spline_.getKnots()[std::size_t(j)] = coarse.so3_spline_.evaluate(t);
        spline.pos_spline_.getKnots()[std::size_t(j)] = coarse.pos_spline_.evaluate<0>(t);
    }
}

// The layout depends on the number of knots, so init calls this only after the knots exist.
void SplineOptimization::computeOffsets() {
    const SplineLayout layout = computeSplineLayout(spline.numKnots(), *calib);
    bias_block_offset = layout.bias_block_offset;
    offset_T_i_c = layout.offset_T_i_c;
    offset_cam_intrinsics = layout.offset_cam_intrinsics;
    mocap_block_offset = layout.mocap_block_offset;
    opt_size = layout.opt_size;
}

void SplineOptimization::init() {
    prev_mean_reprojection_error = 0.0;
    rejected_steps = 0;
    // Knots from an earlier run are kept, so calling init again refines the existing trajectory.
    if (spline.pos_spline_.getKnots().empty()) {
        initSplineFromPoses();
    }
    computeOffsets();

    // Keep the motion-capture samples strictly inside the span, one spacing
    // away from either end.
    const std::int64_t s = spline.spacingNs();
    // Assumes samples in time order, as it cuts only from the ends. With a span of 0 to 1000 ms
    // and 10 ms spacing, samples later than 10 ms and earlier than 990 ms remain. The test uses
    // raw stamps; accumulate_mocap adds the offset and checks again, so the margin leaves the
    // offset some room to move.
    while (!mocap_measurements.empty()) {
        if (spline.minTimeNs() + s < mocap_measurements.front().timestamp_ns) {
            while (!mocap_measurements.empty() &&
                   mocap_measurements.back().timestamp_ns >= spline.maxTimeNs() - s) {
                mocap_measurements.pop_back();
            }
            break;
        }
        mocap_measurements.pop_front();
    }

    common_data.calibration = calib.get();
    common_data.mocap_calibration = mocap_calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.offset_T_i_c = &offset_T_i_c;
    common_data.offset_cam_intrinsics = &offset_cam_intrinsics;
    common_data.offset_poses = nullptr;
    common_data.gravity = &gravity;
    common_data.mocap_block_offset = mocap_block_offset;
    common_data.bias_block_offset = bias_block_offset;
    common_data.opt_gravity = true;
    common_data.pose_weight = pose_weight;
    common_data.mocap_weight = pose_weight;
    // Scaling by the square root of the rate turns a continuous-time noise density into a
    // per-sample deviation, and the weight is its inverse variance. At 200 Hz a density of 0.01
    // gives a variance of 0.02 and a weight of 50.
    const double rate = calib->imu_rate;
    for (int k = 0; k < 3; ++k) {
        const double gyroStd = std::sqrt(rate) * calib->gyro_noise_std(k);
        const double accelStd = std::sqrt(rate) * calib->accel_noise_std(k);
        common_data.gyro_weight(k) = 1.0 / (gyroStd * gyroStd);
        common_data.accel_weight(k) = 1.0 / (accelStd * accelStd);
    }
}

// Serves both the linearization and the trial error with the same terms, without which their
// difference would mean nothing. The IMU terms have no switch.
void SplineOptimization::evaluate(SplineResiduals &residuals, const Terms &terms) const {
    if (terms.poses) {
        residuals.accumulate_poses(pose_measurements);
    }
    if (terms.corners) {
        for (const FrameCorners &frame : corner_measurements) {
            residuals.accumulate_reprojection(frame, calib->intrinsics.at(std::size_t(frame.cam_id)));
        }
    }
    if (terms.mocap) {
        residuals.accumulate_mocap(mocap_measurements);
    }
    residuals.accumulate_accel(accel_measurements);
    residuals.accumulate_gyro(gyro_measurements);
}

// One Levenberg-Marquardt step: the system is built once and solved with growing damping until a
// trial is accepted. Returns true when the mean reprojection error has settled or too many tries
// in a row were rejected. If no try succeeds, the state is unchanged and the outputs hold the
// values from the linearization.
bool SplineOptimization::optimizeStep(bool opt_intrinsics, bool use_pose_terms,
                                      bool use_corner_terms, bool opt_cam_time_offset,
                                      bool opt_imu_scale, bool use_mocap, double huber_thresh,
                                      double stop_thresh, double &error, int &num_points,
                                      double &reprojection_error, bool print) {
    common_data.opt_intrinsics = opt_intrinsics;
    common_data.opt_cam_time_offset = opt_cam_time_offset;
    common_data.opt_imu_scale = opt_imu_scale;
    common_data.huber_thresh = huber_thresh;
    const Terms terms{use_pose_terms, use_corner_terms, use_mocap};

    LinearizeSplineOpt lopt(opt_size, &spline, common_data);
    evaluate(lopt, terms);
    error = lopt.error;
    num_points = lopt.num_points;
    reprojection_error = lopt.reprojection_error;
    if (print) {
        std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << std::endl;
    }

    lopt.accum.buildSparseMatrix();
    const Eigen::VectorXd diagonal = lopt.accum.hessianDiagonal();
    const Eigen::VectorXd &b = lopt.accum.getB();

    bool converged = false;
    for (int attempt = 0; attempt < MAX_DAMPING_TRIES && !converged; ++attempt) {
        const Eigen::VectorXd damping = (lambda * diagonal).cwiseMax(min_lambda);
        Eigen::VectorXd x;
        const bool solved = solveDamped(lopt.accum, x, damping);
        const Eigen::VectorXd inc = -x;
        const double max_inc = inc.size() ? inc.cwiseAbs().maxCoeff() : 0.0;

        // NaN marks values not computed: if the solve fails, the trial is skipped and the log
        // shows them as such.
        double error_new = std::numeric_limits<double>::quiet_NaN();
        double reprojection_error_new = error_new;
        int num_points_new = 0;
        double step_quality = error_new;
        bool accepted = false;
        // A failed factorisation or a non-finite increment or error is never
        // taken: it would poison the estimate.
        if (solved && inc.allFinite()) {
            // The backups hold everything incrementState changes; a parameter added there needs a
            // backup here too.
            const Calibration calibBackup = *calib;
            const MocapCalibration mocapBackup = *mocap_calib;
            const Se3Spline splineBackup = spline;
            const Eigen::Vector3d gravityBackup = gravity;

            incrementState(inc);
            ComputeErrorSplineOpt eopt(opt_size, &spline, common_data);
            evaluate(eopt, terms);
            error_new = eopt.error;
            num_points_new = eopt.num_points;
            reprojection_error_new = eopt.reprojection_error;

            // Actual decrease over predicted decrease. Since inc is -x, the term -b is aligned
            // with the step and makes the prediction positive for a descent step; a negative
            // quality means that the error rose.
            step_quality = (error - error_new) / (0.5 * inc.dot(lambda * inc - b));
            // A NaN quality (a zero step) counts as accepted.
            accepted = std::isfinite(error_new) && !(step_quality < 0.0);
            if (!accepted) {
                *calib = calibBackup;
                *mocap_calib = mocapBackup;
                spline = splineBackup;
                gravity = gravityBackup;
            }
        }

        if (!accepted) {
            if (print) {
                std::cout << "\t[REJECTED] lambda:" << lambda << " step_quality: " << step_quality
                          << " max_inc: " << max_inc << " Error: " << error_new << " num points "
                          << num_points_new << std::endl;
            }
            lambda = std::min(lambda_vee * lambda, max_lambda);
            lambda_vee *= 2.0;
            ++rejected_steps;
            if (rejected_steps >= MAX_REJECTED_STEPS) {
                converged = true;
            }
            continue;
        }

        if (print) {
            std::cout << "\t[ACCEPTED] lambda:" << lambda << " step_quality: " << step_quality
                      << " max_inc: " << max_inc << " Error: " << error_new << " num points "
                      << num_points_new << std::endl;
        }
        // A quality of 0.9 gives 1 - 0.8^3 = 0.488, so lambda roughly halves, while 0.25 gives
        // 1.125 and raises it slightly.
        double factor = 1.0 - std::pow(2.0 * step_quality - 1.0, 3);
        if (std::isnan(factor)) {
            factor = 1.0 / 3.0;
        }
        lambda = std::max(min_lambda, lambda * std::max(1.0 / 3.0, factor));
        lambda_vee = 2.0;
        error = error_new;
        num_points = num_points_new;
        reprojection_error = reprojection_error_new;
        const double mean = reprojection_error_new / double(num_points_new);
        converged = stop_thresh > std::abs(mean - prev_mean_reprojection_error);
        prev_mean_reprojection_error = mean;
        rejected_steps = 0;
        break;
    }
    if (converged && print) {
        std::cout << "[CONVERGED]" << std::endl;
    }
    return converged;
}

// Applies one solution vector to the whole state. The side on which each increment is multiplied
// must match the Jacobians in the linearizer, or the solved step would move the state in another
// direction.
void SplineOptimization::incrementState(const Eigen::VectorXd &inc) {
    const std::size_t knots = spline.numKnots();
    for (std::size_t k = 0; k < knots; ++k) {
        spline.pos_spline_.getKnots()[k] += inc.segment<3>(Eigen::Index(6 * k));
        lie::SO3 &rotation = spline.so3_spline_.getKnots()[k];
        // Knot rotations are updated from the left, whereas the rigid transforms below take their
        // increment on the right.
        rotation = lie::SO3::exp(inc.segment<3>(Eigen::Index(6 * k + 3))) * rotation;
    }
    const Eigen::Index a = Eigen::Index(bias_block_offset);
    calib->accel_bias_block.addIncrement(inc.segment<int(ACCEL_BIAS_SIZE)>(a));
    calib->gyro_bias_block.addIncrement(inc.segment<int(GYRO_BIAS_SIZE)>(a + Eigen::Index(ACCEL_BIAS_SIZE)));
    gravity += inc.segment<3>(a + Eigen::Index(ACCEL_BIAS_SIZE + GYRO_BIAS_SIZE));

    const auto rightIncrement = [&](lie::SE3 &T, std::size_t o) {
        T = T * lie::SE3(lie::SO3::exp(inc.segment<3>(Eigen::Index(o + 3))),
                         inc.segment<3>(Eigen::Index(o)));
    };
    // The offset vectors hold one entry more than there are cameras, hence the i + 1 bound; for
    // intrinsics the next entry also gives the block length.
    for (std::size_t i = 0; i + 1 < offset_T_i_c.size(); ++i) {
        rightIncrement(calib->T_i_c.at(i), offset_T_i_c[i]);
    }
    for (std::size_t j = 0; j + 1 < offset_cam_intrinsics.size(); ++j) {
        const std::size_t begin = offset_cam_intrinsics[j];
        calib->intrinsics.at(j).addIncrement(
            inc.segment(Eigen::Index(begin), Eigen::Index(offset_cam_intrinsics[j + 1] - begin)));
    }
    // The end of the last camera's intrinsics is where the motion-capture block begins.
    const std::size_t m = offset_cam_intrinsics.back();
    rightIncrement(mocap_calib->T_moc_w, m);
    rightIncrement(mocap_calib->T_i_mark, m + MOCAP_T_I_MARK_OFFSET);
    // Time offsets are solved in seconds but stored as integer nanoseconds, so the increment has
    // to be converted.
    mocap_calib->mocap_time_offset_ns = addSecondsToNs(
        mocap_calib->mocap_time_offset_ns, inc(Eigen::Index(m + MOCAP_TIME_OFFSET_INDEX)));
    calib->camera_time_offset_ns =
        addSecondsToNs(calib->camera_time_offset_ns, inc(Eigen::Index(m + CAM_TIME_OFFSET_INDEX)));
}

} // namespace calib
