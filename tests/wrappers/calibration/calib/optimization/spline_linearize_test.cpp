/*
 * Checks the spline optimiser's linearisation and its step logic on a synthetic problem. The
 * Problem constructor fixes a spline, a calibration and gravity, then inverts each measurement
 * model so that the readings fit that state exactly. The gradient is compared with differences of
 * the error at a disturbed state, and the Hessian with differences of the gradient at the
 * zero-residual state, both through helpers that move the state and put it back. The last two
 * tests run optimizeStep itself, once with a reading that makes the error non-finite and once from
 * a disturbed start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "calib/calibration.hpp"
#include "calib/optimization/spline_linearize.hpp"
#include "calib/optimization/spline_optimization.hpp"

namespace {

using calib::SplineOptimization;
using calib::lie::SE3;
using calib::lie::SO3;

// The trajectory spans 600 ms, which is sixty knot spacings.
constexpr std::int64_t SPACING_NS = 10'000'000;
constexpr std::int64_t START_NS = 2'000'000'000;
constexpr std::int64_t END_NS = START_NS + 600'000'000;

// A 0.6 s problem with every residual kind: two cameras of different
// models, a camera and a motion-capture time offset, IMU scale values. The
// measurements are generated from the optimiser's own state, so every
// residual is zero there.
struct Problem {
    SplineOptimization opt{SPACING_NS, 1e-6};

    Problem() {
        // The optimiser shares this object, so the measurement code below reads the very values
        // that the residuals will use.
        auto calibration = std::make_shared<calib::Calibration>();
        calibration->intrinsics.resize(2);
        calibration->intrinsics[0].fromName("pinhole");
        calibration->intrinsics[0].initFromPinhole(Eigen::Vector4d(400, 410, 320, 240));
        calibration->intrinsics[1].fromName("kb4");
        calibration->intrinsics[1].initFromPinhole(Eigen::Vector4d(300, 300, 330, 250));
        calibration->T_i_c = {SE3(SO3::exp(Eigen::Vector3d(0.1, -0.2, 0.05)), Eigen::Vector3d(0.03, 0.01, -0.02)),
                              SE3(SO3::exp(Eigen::Vector3d(-0.1, 0.3, 0.0)), Eigen::Vector3d(-0.08, 0.0, 0.01))};
        calibration->camera_time_offset_ns = 3'000'000;
        // The first three values are the bias and the rest feed scale(). Non-zero entries
        // throughout most of the block keep an error in the scale terms from going unnoticed.
        calibration->accel_bias_block.getParam() << 0.1, -0.05, 0.2, 0.01, -0.02, 0.005, 0.01, 0.02, -0.01;
        calibration->gyro_bias_block.getParam() << 0.01, 0.02, -0.01, 0.003, 0.0, 0.002, -0.001, 0.004, 0.0, 0.002, 0.001, -0.003;
        opt.calib = calibration;
        opt.mocap_calib = std::make_shared<calib::MocapCalibration>();
        opt.mocap_calib->T_moc_w = SE3(SO3::exp(Eigen::Vector3d(0.2, 0.1, -0.3)), Eigen::Vector3d(1, 2, 0.5));
        opt.mocap_calib->T_i_mark = SE3(SO3::exp(Eigen::Vector3d(0.0, 0.1, 0.2)), Eigen::Vector3d(0.05, 0.0, 0.1));
        opt.mocap_calib->mocap_time_offset_ns = -2'000'000;
        opt.gravity = Eigen::Vector3d(0.3, -9.7, 1.0);
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 4; ++j) {
                opt.calib_corner_pos_3d.emplace_back(0.05 * i, 0.05 * j, 0.0, 1.0);
            }
        }

        // The spline: two poses set its range; knots then get their own motion.
        opt.addPoseMeasurement(START_NS, SE3());
        // init() takes the spline's time range from these two poses, so both must be added first.
        // They are dropped again below, because identity poses would not fit the knots chosen
        // next.
        opt.addPoseMeasurement(END_NS, SE3());
        opt.init();
        std::mt19937 rng(7);
        std::normal_distribution<double> normal;
        SO3 rotation;
        // Rotations form a random walk with steps of about 0.03 rad per axis, which keeps
        // neighbouring knots close. Positions are drawn independently around a point 0.6 in front
        // of the target plane.
        for (std::size_t k = 0; k < opt.spline.numKnots(); ++k) {
            rotation = rotation * SO3::exp(0.03 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng)));
            opt.spline.so3_spline_.getKnots()[k] = rotation;
            opt.spline.pos_spline_.getKnots()[k] =
                Eigen::Vector3d(0.1, 0.1, -0.6) + 0.02 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
        }
        // Measurements that the state explains exactly.
        opt.pose_measurements.clear();
        // From here on the knots must not change: every measurement below is computed from this
        // spline.
        const calib::Se3Spline &spline = opt.spline;
        // The 40 ms margin at both ends leaves room for the time offsets, and for the increments
        // the tests add to them, without leaving the spline's valid range. It yields 104 samples.
        for (std::int64_t t = START_NS + 40'000'000; t < END_NS - 40'000'000; t += 5'000'000) {
            opt.pose_measurements.push_back({t, spline.poseAt(t)});
            calib::Se3Spline::AccelPosSO3JacobianStruct unused;
            // The residual is prediction minus calibrated reading, so a zero reading with a
            // default bias returns the prediction itself.
            const Eigen::Vector3d specific =
                spline.accelResidual(t, Eigen::Vector3d::Zero(), calib::CalibAccelBias(), opt.gravity, &unused);
            const calib::CalibAccelBias &ab = calibration->accel_bias_block;
            // Solves calibrated = (I + scale) * m - bias for the raw reading m. As a scalar
            // example, a prediction of 9.8 with bias 0.1 and scale 0.01 gives m = 9.9 / 1.01, and
            // 1.01 * m - 0.1 returns to 9.8.
            opt.accel_measurements.push_back(
                {t, (Eigen::Matrix3d::Identity() + ab.scale()).inverse() * (specific + ab.bias())});
            const Eigen::Vector3d omega = spline.so3_spline_.velocityBody(t);
            const calib::CalibGyroBias &gb = calibration->gyro_bias_block;
            opt.gyro_measurements.push_back(
                {t, (Eigen::Matrix3d::Identity() + gb.scale()).inverse() * (omega + gb.bias())});
            // The offset is added to a measurement's timestamp to reach spline time, so it is
            // subtracted here. With -2 ms the record is stamped 2 ms after t.
            const std::int64_t tm = t - opt.mocap_calib->mocap_time_offset_ns;
            opt.mocap_measurements.push_back(
                {tm, opt.mocap_calib->T_moc_w * spline.poseAt(t) * opt.mocap_calib->T_i_mark});
        }
        for (std::int64_t t = START_NS + 60'000'000; t < END_NS - 60'000'000; t += 40'000'000) {
            for (int cam = 0; cam < 2; ++cam) {
                calib::FrameCorners frame;
                // Same convention as for motion capture: with an offset of 3 ms the frame is
                // stamped 3 ms before the time at which the spline is sampled.
                frame.timestamp_ns = t - calibration->camera_time_offset_ns;
                frame.cam_id = cam;
                const Eigen::Matrix4d T_c_w = (spline.poseAt(t) * calibration->T_i_c[cam]).inverse().matrix();
                for (int id = 0; id < int(opt.calib_corner_pos_3d.size()); ++id) {
                    Eigen::Vector2d pixel;
                    // The rotation walk may turn some corners out of view. These are left out, and
                    // corner_ids keeps the remaining pixels matched to their target points.
                    if (calibration->intrinsics[cam].project(T_c_w * opt.calib_corner_pos_3d[id], pixel)) {
                        frame.corners.push_back(pixel);
                        frame.corner_ids.push_back(id);
                    }
                }
                opt.corner_measurements.push_back(frame);
            }
        }
        // With these switched off the matching rows would get no terms, and the gradient test,
        // which probes all entries after the knots, would compare zero with a real slope.
        opt.common_data.opt_intrinsics = true;
        opt.common_data.opt_cam_time_offset = true;
        opt.common_data.opt_imu_scale = true;
        opt.common_data.huber_thresh = 1e6;
    }

    // One sequence of calls serves both the error-only and the linearising context, so the two sum
    // the same measurements. A new residual kind has to be added here to be covered by the tests.
    template <typename Residuals>
    void evaluate(Residuals &residuals) const {
        residuals.accumulate_poses(opt.pose_measurements);
        for (const calib::FrameCorners &frame : opt.corner_measurements) {
            residuals.accumulate_reprojection(frame, opt.calib->intrinsics[std::size_t(frame.cam_id)]);
        }
        residuals.accumulate_mocap(opt.mocap_measurements);
        residuals.accumulate_accel(opt.accel_measurements);
        residuals.accumulate_gyro(opt.gyro_measurements);
    }

    double error() const {
        calib::ComputeErrorSplineOpt residuals(opt.opt_size, &opt.spline, opt.common_data);
        evaluate(residuals);
        return residuals.error;
    }

    // The error after an increment, the state restored afterwards.
    double errorAfter(const Eigen::VectorXd &inc) {
        // Saves the objects and not the shared pointers, since incrementState changes what they
        // point to. Any further state that incrementState learns to modify must be saved and
        // restored here too, or successive probes would drift.
        const calib::Calibration calibration = *opt.calib;
        const calib::MocapCalibration mocap = *opt.mocap_calib;
        const calib::Se3Spline spline = opt.spline;
        const Eigen::Vector3d gravity = opt.gravity;
        opt.incrementState(inc);
        const double e = error();
        *opt.calib = calibration;
        *opt.mocap_calib = mocap;
        opt.spline = spline;
        opt.gravity = gravity;
        return e;
    }

    Eigen::VectorXd gradientAfter(const Eigen::VectorXd &inc) {
        const calib::Calibration calibration = *opt.calib;
        const calib::MocapCalibration mocap = *opt.mocap_calib;
        const calib::Se3Spline spline = opt.spline;
        const Eigen::Vector3d gravity = opt.gravity;
        opt.incrementState(inc);
        // Built after the increment, so b is taken at the moved state. The sums live in this
        // context and are unaffected by the restore that follows.
        calib::LinearizeSplineOpt residuals(opt.opt_size, &opt.spline, opt.common_data);
        evaluate(residuals);
        *opt.calib = calibration;
        *opt.mocap_calib = mocap;
        opt.spline = spline;
        opt.gravity = gravity;
        return residuals.accum.getB();
    }
};

// Indices of every non-knot entry and of a few knots' entries.
std::vector<Eigen::Index> probedEntries(const SplineOptimization &opt) {
    std::vector<Eigen::Index> entries;
    // Three knots away from the ends stand in for the rest, because each probed entry costs two
    // full evaluations of the error. Knot 8 covers entries 48 to 53.
    for (std::size_t k : {8u, 20u, 33u}) {
        for (std::size_t i = 0; i < 6; ++i) entries.push_back(Eigen::Index(6 * k + i));
    }
    for (std::size_t i = opt.bias_block_offset; i < opt.opt_size; ++i) entries.push_back(Eigen::Index(i));
    return entries;
}

// Time offsets move by whole nanoseconds: a 1e-6 s step is exactly 1000 ns.
constexpr double STEP = 1e-6;

TEST(CalibSpline, LinearizationGradientMatchesErrorDifferences) {
    Problem problem;
    SplineOptimization &opt = problem.opt;
    // Away from the zero-residual state.
    Eigen::VectorXd offset = Eigen::VectorXd::Zero(Eigen::Index(opt.opt_size));
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    for (Eigen::Index i = 0; i < offset.size(); ++i) offset(i) = 1e-3 * normal(rng);
    // Entries 12 and 13 of this block are time offsets in seconds. The random values are replaced
    // by whole milliseconds, so rounding to nanoseconds loses nothing.
    offset(Eigen::Index(opt.mocap_block_offset + 12)) = 2e-3;
    offset(Eigen::Index(opt.mocap_block_offset + 13)) = -1e-3;
    opt.incrementState(offset);

    calib::LinearizeSplineOpt lin(opt.opt_size, &opt.spline, opt.common_data);
    problem.evaluate(lin);
    EXPECT_NEAR(lin.error, problem.error(), 1e-9 * lin.error);
    // Guards against an empty comparison: at zero error the gradient would vanish as well.
    ASSERT_GT(lin.error, 0.0);
    EXPECT_EQ(lin.num_points, [&] {
        calib::ComputeErrorSplineOpt e(opt.opt_size, &opt.spline, opt.common_data);
        problem.evaluate(e);
        return e.num_points;
    }());
    const Eigen::VectorXd &b = lin.accum.getB();
    for (const Eigen::Index i : probedEntries(opt)) {
        const double h = STEP;
        Eigen::VectorXd step = Eigen::VectorXd::Zero(b.size());
        step(i) = h;
        // The error is a sum of r^2, so its slope is 2 J^T r = 2b, and dividing by 4h instead of
        // 2h yields b. For r = x at x = 3: ((3 + h)^2 - (3 - h)^2) / (4h) = 3.
        const double numeric = (problem.errorAfter(step) - problem.errorAfter(-step)) / (4.0 * h);
        // The tolerance is relative for slopes above 1 and absolute below, where differences of a
        // large error sum lose digits.
        EXPECT_NEAR(b(i), numeric, 1e-4 * std::max(1.0, std::abs(numeric))) << "entry " << i;
    }
}

TEST(CalibSpline, LinearizationHessianMatchesGradientDifferences) {
    Problem problem;
    SplineOptimization &opt = problem.opt;
    calib::LinearizeSplineOpt lin(opt.opt_size, &opt.spline, opt.common_data);
    problem.evaluate(lin);
    // Confirms the premise of this test. Away from zero residuals the derivative of b has
    // second-order terms that H does not contain.
    EXPECT_LT(lin.error, 1e-12);
    lin.accum.buildSparseMatrix();
    const Eigen::SparseMatrix<double> H = lin.accum.getH();
    // At zero residuals the Gauss-Newton H is the derivative of b.
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    // Random directions mix all parameters, so a few products H * d exercise the off-diagonal
    // blocks without differencing column by column.
    for (int trial = 0; trial < 3; ++trial) {
        Eigen::VectorXd d(Eigen::Index(opt.opt_size));
        for (Eigen::Index i = 0; i < d.size(); ++i) d(i) = normal(rng);
        // Unit entries make h * d move the time offsets by exactly 1000 ns. An entry of 0.3337
        // would ask for 333.7 ns and get 334, a relative error near 1e-3 against a tolerance of
        // 1e-4.
        d(Eigen::Index(opt.mocap_block_offset + 12)) = 1.0;
        d(Eigen::Index(opt.mocap_block_offset + 13)) = -1.0;
        const double h = STEP;
        const Eigen::VectorXd numeric = (problem.gradientAfter(h * d) - problem.gradientAfter(-h * d)) / (2 * h);
        // H is read from its lower triangle and mirrored, so entries above the diagonal are
        // ignored.
        const Eigen::VectorXd analytic = H.selfadjointView<Eigen::Lower>() * d;
        EXPECT_LT((analytic - numeric).norm(), 1e-4 * analytic.norm()) << trial;
    }
}

} // namespace

namespace {

// A step that cannot be solved or priced is rejected, never taken.
TEST(CalibSpline, NonFiniteStepsAreRejected) {
    Problem problem;
    SplineOptimization &opt = problem.opt;
    // One NaN reading inside the time range is enough, since it spreads through the summed error
    // and the normal equations.
    opt.gyro_measurements.push_back(
        {START_NS + 300'000'000, Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN())});
    // Copies by value, needed to show below that the rejected attempts left nothing behind.
    const calib::Se3Spline splineBefore = opt.spline;
    const calib::Calibration calibBefore = *opt.calib;
    const double lambdaBefore = opt.lambda;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    testing::internal::CaptureStdout();
    const bool converged = opt.optimizeStep(true, true, true, true, true, true, 1e6, 1e-8, error,
                                            points, reprojection, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // True here does not mean that a solution was found: the step ended after ten rejected
    // attempts, each of which left the state as it was.
    EXPECT_TRUE(converged);
    EXPECT_EQ(opt.rejected_steps, 10u);
    EXPECT_GT(opt.lambda, lambdaBefore);
    EXPECT_EQ(printed.find("[ACCEPTED]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\t[REJECTED] lambda:"), std::string::npos);
    for (std::size_t k = 0; k < opt.spline.numKnots(); ++k) {
        // Exact equality, and a zero tolerance for the rotations: undoing a step by applying its
        // opposite would leave rounding traces and fail.
        ASSERT_EQ(opt.spline.pos_spline_.getKnots()[k], splineBefore.pos_spline_.getKnots()[k]);
        ASSERT_TRUE(opt.spline.so3_spline_.getKnots()[k].isApprox(splineBefore.so3_spline_.getKnots()[k], 0.0));
    }
    EXPECT_EQ(opt.calib->accel_bias_block.getParam(), calibBefore.accel_bias_block.getParam());
    EXPECT_EQ(opt.calib->camera_time_offset_ns, calibBefore.camera_time_offset_ns);
}

// From a disturbed start the optimiser walks back to the generating state.
TEST(CalibSpline, OptimizerReturnsToTheGeneratingState) {
    Problem problem;
    SplineOptimization &opt = problem.opt;
    // A copy of the calibration, because the shared object is about to be disturbed.
    const calib::Calibration truth = *opt.calib;
    const Eigen::Vector3d gravity = opt.gravity;
    opt.calib->T_i_c[0] = opt.calib->T_i_c[0] * SE3(SO3::exp(Eigen::Vector3d(0.01, -0.02, 0.01)), Eigen::Vector3d(0.005, 0.003, -0.004));
    opt.calib->gyro_bias_block.getParam().head<3>() += Eigen::Vector3d(0.01, 0.0, -0.01);
    opt.gravity += Eigen::Vector3d(0.1, 0.05, -0.1);
    opt.calib->camera_time_offset_ns += 2'000'000;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    bool converged = false;
    // Thirty steps is an upper bound. The loop normally ends early through `converged`, which is
    // checked afterwards so that running out of steps counts as a failure.
    for (int i = 0; i < 30 && !converged; ++i) {
        converged = opt.optimizeStep(false, true, true, true, false, true, 1e6, 1e-10, error, points,
                                     reprojection, false);
    }
    EXPECT_TRUE(converged);
    EXPECT_LT(error, 1e-10);
    EXPECT_TRUE(opt.calib->T_i_c[0].isApprox(truth.T_i_c[0], 1e-6));
    EXPECT_LT((opt.gravity - gravity).norm(), 1e-6);
    // The offset is held in whole nanoseconds, so it can settle a count or two away from the true
    // value while the error is already negligible.
    EXPECT_NEAR(double(opt.calib->camera_time_offset_ns), double(truth.camera_time_offset_ns), 2.0);
}

} // namespace
