/*
 * Tests the fifth-order pose spline from its basis matrices up to the residuals built on it. Exact
 * values cover the basis, the valid time range and the equal-knot case; a random nine-knot
 * trajectory then serves to compare each analytic Jacobian with central differences. Those
 * comparisons share one layout: five active knots of six columns each, position before rotation,
 * counted from the segment's first knot. The last two tests cover the parameter offsets of the
 * optimiser and the rounding of time offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "calib/calibration.hpp"
#include "calib/lie/so3_jacobians.hpp"
#include "calib/optimization/spline_records.hpp"
#include "calib/spline/se3_spline.hpp"
#include "calib/spline/spline_basis.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calib::Se3Spline;
using calib::SPLINE_ORDER;
using calib::lie::SE3;
using calib::lie::SO3;

constexpr std::int64_t SPLINE_SPACING_NS = 50'000'000;
constexpr std::int64_t SPLINE_START_NS = 1'000'000'000;

// A trajectory with 9 knots of varied positions and rotations (neighbouring
// knots up to about 0.8 rad apart).
Se3Spline makeSpline(unsigned seed = 3) {
    // Nine knots with five active at a time give five segments, so the trajectory covers 250 ms
    // from the start time.
    Se3Spline spline(SPLINE_SPACING_NS, SPLINE_START_NS);
    spline.resetKnots(SE3(), 9);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    SO3 rotation = SO3::exp(Eigen::Vector3d(0.3, -0.2, 1.0));
    for (std::size_t k = 0; k < spline.numKnots(); ++k) {
        spline.pos_spline_.getKnots()[k] = Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
        // The largest step is the corner of the cube, 0.45 * sqrt(3) = 0.78 rad. Steps of this
        // size make the rotation Jacobians differ clearly from their small-angle form.
        rotation = rotation * SO3::exp(0.45 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng)));
        spline.so3_spline_.getKnots()[k] = rotation;
    }
    return spline;
}

// Knot increments (position, then rotation, per knot) from `first` on.
Se3Spline perturbed(const Se3Spline &spline, std::size_t first, const Eigen::VectorXd &d) {
    // The caller's spline stays untouched, so each finite-difference evaluation starts from the
    // same knots.
    Se3Spline copy = spline;
    // The vector's length sets how many knots move: 30 entries move five knots.
    for (int j = 0; j < d.size() / 6; ++j) {
        copy.pos_spline_.getKnots()[first + j] += d.segment<3>(6 * j);
        SO3 &knot = copy.so3_spline_.getKnots()[first + j];
        // Rotations are incremented on the left. The analytic knot blocks are derivatives by this
        // same increment, so multiplying on the right would make all rotation columns disagree.
        knot = SO3::exp(d.segment<3>(6 * j + 3)) * knot;
    }
    return copy;
}

TEST(CalibSpline, BlendingMatricesHaveTheirIntegerValues) {
    Eigen::Matrix<double, 5, 5> basis, cumulative, derivative;
    // Rows belong to knots and columns to powers of u. The first row is (1 - u)^4, the fading
    // weight of the oldest knot.
    basis << 1, -4, 6, -4, 1, 11, -12, -6, 12, -4, 11, 12, -6, -12, 6, 1, 4, 6, 4, -4, 0, 0, 0, 0, 1;
    // Each row is the sum of the basis rows from that one down. The second starts with 11 + 11 + 1
    // + 0 = 23, and the first collapses to 24, 0, 0, 0, 0 because the weights sum to one.
    cumulative << 24, 0, 0, 0, 0, 23, 4, -6, 4, -1, 12, 16, 0, -8, 3, 1, 4, 6, 4, -3, 0, 0, 0, 0, 1;
    // Row d holds the factors left after differentiating u^j d times: row 2 is 0, 0, 2, 6, 12,
    // from j * (j - 1).
    derivative << 1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 0, 2, 6, 12, 0, 0, 0, 6, 24, 0, 0, 0, 0, 24;
    EXPECT_EQ(calib::splineBasisMatrix() * 24.0, basis);
    EXPECT_EQ(calib::splineCumulativeBasisMatrix() * 24.0, cumulative);
    EXPECT_EQ(calib::splineDerivativeCoeffs(), derivative);
    EXPECT_EQ(calib::splineTimePolynomial(0, 0.5), (calib::SplineVector() << 1, 0.5, 0.25, 0.125, 0.0625).finished());
    // The first derivative of the powers at u = 0.5: 0, 1, 2 * 0.5, 3 * 0.25, 4 * 0.125.
    EXPECT_EQ(calib::splineTimePolynomial(1, 0.5), (calib::SplineVector() << 0, 1, 1, 0.75, 0.5).finished());
    // Position weights sum to 1, derivative weights to 0, at every u.
    for (double u : {0.0, 0.3, 0.999}) {
        // Weights that sum to one make the curve move along when all knots are shifted equally.
        // The derivative weights must then sum to zero, as such a shift adds no velocity or
        // acceleration.
        EXPECT_NEAR((calib::splineBasisMatrix() * calib::splineTimePolynomial(0, u)).sum(), 1.0, 1e-15);
        EXPECT_NEAR((calib::splineBasisMatrix() * calib::splineTimePolynomial(1, u)).sum(), 0.0, 1e-15);
        EXPECT_NEAR((calib::splineBasisMatrix() * calib::splineTimePolynomial(2, u)).sum(), 0.0, 1e-14);
    }
}

TEST(CalibSpline, TimeBoundsAndOutOfRangeChecks) {
    const Se3Spline spline = makeSpline();
    EXPECT_EQ(spline.minTimeNs(), SPLINE_START_NS);
    // The range is half open: nine knots give 9 - 4 = 5 segments, and the last valid time is one
    // nanosecond before their end.
    EXPECT_EQ(spline.maxTimeNs(), SPLINE_START_NS + 5 * SPLINE_SPACING_NS - 1);

    // At the start: knots 0..4 with weights (1, 11, 11, 1, 0) / 24.
    calib::RdSpline::JacobianStruct jp;
    spline.pos_spline_.evaluate<0>(SPLINE_START_NS, &jp);
    EXPECT_EQ(jp.start_idx, 0u);
    EXPECT_TRUE(jp.knot_weights.isApprox((calib::SplineVector() << 1, 11, 11, 1, 0).finished() / 24.0));
    // The last valid time uses the last five knots.
    spline.pos_spline_.evaluate<0>(spline.maxTimeNs(), &jp);
    // Nine knots put the final segment at knots 4 to 8.
    EXPECT_EQ(jp.start_idx, spline.numKnots() - 5);

    std::string printed;
    // One nanosecond later the segment index is 5, and 5 + 5 exceeds the nine knots.
    const std::string late = test::quietExceptionText<std::runtime_error>([&] { spline.poseAt(spline.maxTimeNs() + 1); }, &printed);
    EXPECT_NE(late.find("***** Assertion (size_t(s + N) <= knots_.size()) failed in"), std::string::npos) << late;
    // rfind with position 0 is a prefix test: the printed values must come first, and text after
    // them is ignored.
    EXPECT_EQ(printed.rfind("s 5 N 5 knots.size() 9\n", 0), 0u) << printed;
    // The sign of the offset needs a check of its own, since integer division truncates: -1
    // divided by the spacing is 0, which would pass for the first segment.
    const std::string early = test::quietExceptionText<std::runtime_error>([&] { spline.pos_spline_.evaluate<1>(SPLINE_START_NS - 1); }, &printed);
    EXPECT_NE(early.find("(st_ns >= 0)"), std::string::npos) << early;
    EXPECT_EQ(printed.rfind("st_ns -1 time_ns 999999999 start_t_ns 1000000000\n", 0), 0u) << printed;

    // Fewer than five knots: no valid time.
    Se3Spline shortSpline(SPLINE_SPACING_NS, 0);
    // Four knots leave 4 - 4 = 0 segments, so the maximum time is -1, just below the minimum of 0.
    shortSpline.resetKnots(SE3(), 4);
    EXPECT_LT(shortSpline.maxTimeNs(), shortSpline.minTimeNs());

    // Member splines out of step fail the common bounds.
    Se3Spline skewed = spline;
    // Moves the rotation spline alone by one nanosecond, the smallest mismatch the check can see.
    skewed.so3_spline_.setStartTimeNs(SPLINE_START_NS + 1);
    EXPECT_NE(test::quietExceptionText<std::runtime_error>([&] { skewed.minTimeNs(); }, &printed)
                  .find("(so3_spline_.minTimeNs() == pos_spline_.minTimeNs())"),
              std::string::npos);
    EXPECT_EQ(printed.rfind("so3_spline.minTimeNs() 1000000001 pos_spline.minTimeNs() 1000000000\n", 0), 0u);
    // Starts again from the intact spline, so that the missing knot is the single difference.
    // Dropping a position knot shortens that spline's end by one segment but leaves both start
    // times equal.
    skewed = spline;
    skewed.pos_spline_.getKnots().pop_back();
    EXPECT_NE(test::quietExceptionText<std::runtime_error>([&] { skewed.maxTimeNs(); }).find("(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs())"),
              std::string::npos);
}

TEST(CalibSpline, EqualKnotsGiveRestAndPlainBasisWeights) {
    Se3Spline spline(SPLINE_SPACING_NS, 0);
    const SE3 pose(SO3::exp(Eigen::Vector3d(0.2, 0.5, -1.0)), Eigen::Vector3d(1, 2, 3));
    spline.resetKnots(pose, 7);
    // A time a third of the way into the second segment, away from the knots.
    const std::int64_t t = SPLINE_SPACING_NS + SPLINE_SPACING_NS / 3;
    // Repeats the integer division used for t, so u is the exact fraction of whole nanoseconds and
    // not the ideal 1/3.
    const double u = double(SPLINE_SPACING_NS / 3) / double(SPLINE_SPACING_NS);
    calib::So3Spline::JacobianStruct jr, jw;
    EXPECT_TRUE(spline.so3_spline_.evaluate(t, &jr).isApprox(pose.so3(), 1e-12));
    EXPECT_LT(spline.so3_spline_.velocityBody(t, &jw).norm(), 1e-12);
    EXPECT_LT(spline.pos_spline_.evaluate<1>(t).norm(), 1e-12);
    EXPECT_LT(spline.pos_spline_.evaluate<2>(t).norm(), 1e-9);
    const calib::SplineVector weights = calib::splineBasisMatrix() * calib::splineTimePolynomial(0, u);
    // The factor 1e9 / spacing = 20 turns a derivative by u into one per second.
    const calib::SplineVector rates =
        1e9 / double(SPLINE_SPACING_NS) * calib::splineBasisMatrix() * calib::splineTimePolynomial(1, u);
    for (int i = 0; i < SPLINE_ORDER; ++i) {
        // With equal knots there is no relative rotation to couple them, and each block reduces to
        // the plain basis weight times the identity.
        EXPECT_LT((jr.knot_blocks[i] - weights(i) * Eigen::Matrix3d::Identity()).norm(), 1e-12) << i;
        // Knots are perturbed on the left, in the world frame, while the velocity is in the body
        // frame, hence the transposed rotation.
        EXPECT_LT((jw.knot_blocks[i] - rates(i) * pose.rotationMatrix().transpose()).norm(), 1e-9) << i;
    }
    // At rest the accelerometer reads gravity in the body frame.
    const Eigen::Vector3d g(0, 0, 9.81);
    Se3Spline::AccelPosSO3JacobianStruct ja;
    calib::CalibAccelBias bias;
    bias.getParam().head<3>() = Eigen::Vector3d(0.1, 0.2, 0.3);
    const Eigen::Vector3d m(1, 2, 3);
    // Without motion the prediction is gravity rotated into the body frame, and the residual
    // subtracts the bias-corrected reading from it.
    EXPECT_LT((spline.accelResidual(t, m, bias, g, &ja) -
               (pose.so3().inverse() * g - bias.getCalibrated(m))).norm(), 1e-9);
}

// Every analytic derivative of the trajectory against central differences
// of knot increments, at times across segments and a segment start.
TEST(CalibSpline, JacobiansMatchFiniteDifferences) {
    const Se3Spline spline = makeSpline();
    const Eigen::Vector3d g(0.1, -0.3, 9.8);
    calib::CalibAccelBias accelBias;
    accelBias.getParam() << 0.1, -0.2, 0.05, 0.01, 0.02, -0.01, 0.03, 0.01, -0.02;
    calib::CalibGyroBias gyroBias;
    gyroBias.getParam() << 0.01, 0.02, -0.03, 0.01, -0.02, 0.005, 0.0, 0.01, 0.02, -0.01, 0.0, 0.03;
    const Eigen::Vector3d accel(0.5, -9.0, 1.5), gyro(0.4, -0.2, 0.9);
    const SO3 measured = SO3::exp(Eigen::Vector3d(0.5, -1.0, 0.2));
    const double tol = test::tolerance::JACOBIAN_LOOSE;

    // Three positions: exactly on a segment start (u = 0), inside a segment (u about 0.35), and
    // near the end of the last one (u = 0.98).
    for (const std::int64_t t : {SPLINE_START_NS + 2 * SPLINE_SPACING_NS, SPLINE_START_NS + 3 * SPLINE_SPACING_NS + 17'345'678,
                                 SPLINE_START_NS + 4 * SPLINE_SPACING_NS + 49'000'000}) {
        SCOPED_TRACE(t);
        // The first active knot, 2, 3 and 4 for the three times. It tells perturbed() where to
        // apply the increments, so a wrong index would move knots that the analytic blocks do not
        // describe.
        const std::size_t s = std::size_t((t - SPLINE_START_NS) / SPLINE_SPACING_NS);
        // Five knots times six entries.
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(30);
        const auto rotationOf = [&](const Se3Spline &sp) { return sp.so3_spline_.evaluate(t); };

        // Position, velocity, acceleration: weights times identity.
        for (int d = 0; d < 3; ++d) {
            calib::RdSpline::JacobianStruct jp;
            spline.pos_spline_.evaluateDerivative(d, t, &jp);
            ASSERT_EQ(jp.start_idx, s);
            // The rotation columns stay zero, which also checks that position does not depend on
            // the rotation knots.
            Eigen::MatrixXd analytic = Eigen::MatrixXd::Zero(3, 30);
            for (int i = 0; i < SPLINE_ORDER; ++i) {
                analytic.block<3, 3>(0, 6 * i) = jp.knot_weights(i) * Eigen::Matrix3d::Identity();
            }
            const auto f = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                return perturbed(spline, s, x).pos_spline_.evaluateDerivative(d, t, nullptr);
            };
            EXPECT_JACOBIAN_NEAR(analytic, test::numericalJacobian(f, zero), tol);
        }

        // Orientation (left perturbation of the result) and body velocity.
        calib::So3Spline::JacobianStruct jr, jw;
        const SO3 rotation = spline.so3_spline_.evaluate(t, &jr);
        spline.so3_spline_.velocityBody(t, &jw);
        Eigen::MatrixXd rotAnalytic = Eigen::MatrixXd::Zero(3, 30), velAnalytic = rotAnalytic;
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            // Rotation sits behind position in each group of six, hence the offset of 3. The
            // untouched position columns are expected to be zero.
            rotAnalytic.block<3, 3>(0, 6 * i + 3) = jr.knot_blocks[i];
            velAnalytic.block<3, 3>(0, 6 * i + 3) = jw.knot_blocks[i];
        }
        const auto rotF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            // Compares rotations on the manifold: the log of new * old^-1 is the left increment of
            // the result, the same side as the knot increments. Subtracting matrix or quaternion
            // entries would not match the 3x3 blocks.
            return (rotationOf(perturbed(spline, s, x)) * rotation.inverse()).log();
        };
        const auto velF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            return perturbed(spline, s, x).so3_spline_.velocityBody(t);
        };
        EXPECT_JACOBIAN_NEAR(rotAnalytic, test::numericalJacobian(rotF, zero), tol);
        EXPECT_JACOBIAN_NEAR(velAnalytic, test::numericalJacobian(velF, zero), tol);

        // Accelerometer residual by knots, bias values and gravity.
        Se3Spline::AccelPosSO3JacobianStruct ja;
        Eigen::Matrix<double, 3, 9> jab;
        Eigen::Matrix3d jg;
        spline.accelResidual(t, accel, accelBias, g, &ja, &jab, &jg);
        ASSERT_EQ(ja.start_idx, s);
        // Left uninitialised, as the loop fills all thirty columns: the accelerometer residual
        // depends on position through acceleration and on rotation through the body frame.
        Eigen::MatrixXd accelAnalytic(3, 30);
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            accelAnalytic.block<3, 6>(0, 6 * i) = ja.knot_blocks[i];
        }
        const auto accelF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            Se3Spline::AccelPosSO3JacobianStruct unused;
            return perturbed(spline, s, x).accelResidual(t, accel, accelBias, g, &unused);
        };
        EXPECT_JACOBIAN_NEAR(accelAnalytic, test::numericalJacobian(accelF, zero), tol);
        // The blocks arrive in the order of the list below: nine bias and scale values, then
        // gravity. Values, Jacobians and labels must keep this same order.
        const auto accelByBias = [&](const std::vector<Eigen::VectorXd> &b) -> Eigen::VectorXd {
            calib::CalibAccelBias biasCopy;
            biasCopy.setParam(b[0]);
            Se3Spline::AccelPosSO3JacobianStruct unused;
            return spline.accelResidual(t, accel, biasCopy, Eigen::Vector3d(b[1]), &unused);
        };
        const std::vector<Eigen::VectorXd> accelBlocks{accelBias.getParam(), g};
        const std::vector<Eigen::MatrixXd> accelBlockJacobians{jab, jg};
        EXPECT_TRUE(test::blockJacobiansMatch(accelByBias, accelBlocks, accelBlockJacobians, tol,
                                              {"bias", "gravity"}));

        // Gyroscope residual by knots and bias values.
        calib::So3Spline::JacobianStruct jgk;
        Eigen::Matrix<double, 3, 12> jgb;
        spline.gyroResidual(t, gyro, gyroBias, &jgk, &jgb);
        // Zero position columns again, since the angular rate depends on the rotation knots alone.
        Eigen::MatrixXd gyroAnalytic = Eigen::MatrixXd::Zero(3, 30);
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            gyroAnalytic.block<3, 3>(0, 6 * i + 3) = jgk.knot_blocks[i];
        }
        const auto gyroF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            return perturbed(spline, s, x).gyroResidual(t, gyro, gyroBias);
        };
        EXPECT_JACOBIAN_NEAR(gyroAnalytic, test::numericalJacobian(gyroF, zero), tol);
        const auto gyroByBias = [&](const std::vector<Eigen::VectorXd> &b) -> Eigen::VectorXd {
            calib::CalibGyroBias biasCopy;
            biasCopy.setParam(b[0]);
            return spline.gyroResidual(t, gyro, biasCopy);
        };
        const std::vector<Eigen::VectorXd> gyroBlocks{gyroBias.getParam()};
        const std::vector<Eigen::MatrixXd> gyroBlockJacobians{jgb};
        EXPECT_TRUE(test::blockJacobiansMatch(gyroByBias, gyroBlocks, gyroBlockJacobians, tol));

        // Rotation residual: the exact derivative of the logarithm.
        calib::So3Spline::JacobianStruct jrr;
        // The measured rotation is far from the spline's, so this exercises the residual at a
        // large angle where a small-angle Jacobian would be visibly wrong.
        spline.rotationResidual(t, measured, &jrr);
        Eigen::MatrixXd rrAnalytic = Eigen::MatrixXd::Zero(3, 30);
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            rrAnalytic.block<3, 3>(0, 6 * i + 3) = jrr.knot_blocks[i];
        }
        const auto rrF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            return perturbed(spline, s, x).rotationResidual(t, measured);
        };
        EXPECT_JACOBIAN_NEAR(rrAnalytic, test::numericalJacobian(rrF, zero), tol);

        // Pose: right increment of the result, translation first.
        Se3Spline::PoseJacobianStruct jpose;
        const SE3 pose = spline.poseAt(t, &jpose);
        Eigen::MatrixXd poseAnalytic(6, 30);
        // Full 6x6 blocks, with position and rotation knots side by side in the columns.
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            poseAnalytic.block<6, 6>(0, 6 * i) = jpose.knot_blocks[i];
        }
        const auto rightIncrement = [&](const SE3 &other) -> Eigen::VectorXd {
            // The increment is taken on the right, in the frame of the pose, although the knots
            // themselves are perturbed on the left. The analytic blocks have to convert between
            // the two.
            const SE3 delta = pose.inverse() * other;
            Eigen::VectorXd v(6);
            v << delta.translation(), delta.so3().log();
            return v;
        };
        const auto poseF = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            return rightIncrement(perturbed(spline, s, x).poseAt(t));
        };
        EXPECT_JACOBIAN_NEAR(poseAnalytic, test::numericalJacobian(poseF, zero), tol);

        // Time derivative of the pose, by whole nanoseconds.
        const std::int64_t h = 1000;
        // The samples are 2h nanoseconds apart, so dividing by 2e-9 * h gives a rate per second.
        // At the segment start one of them falls into the previous segment, which works because
        // the curve is smooth across knots.
        const Eigen::VectorXd numericRate =
            (rightIncrement(spline.poseAt(t + h)) - rightIncrement(spline.poseAt(t - h))) / (2e-9 * h);
        EXPECT_JACOBIAN_NEAR(Eigen::MatrixXd(spline.poseTimeDerivative(t)), Eigen::MatrixXd(numericRate), tol);
    }
}

TEST(CalibSpline, ParameterLayoutOffsets) {
    struct Case {
        std::vector<std::string> models;
        std::vector<std::size_t> extrinsics;   // minus 6K
        std::vector<std::size_t> intrinsics;   // minus 6K
        std::size_t optSize;                   // minus 6K
    };
    // The expected values are stored without the 6 * 11 = 66 knot entries that come first, and
    // shift() adds them back.
    const std::size_t knots = 11;
    // For one pinhole camera: 24 bias and gravity entries, 6 for extrinsics up to 30, 4 intrinsics
    // up to 34, and 14 motion-capture and time entries up to 48.
    for (const Case &c : {Case{{"pinhole"}, {24, 30}, {30, 34}, 48},
                          Case{{"kb4", "kb18"}, {24, 30, 36}, {36, 44, 66}, 80},
                          Case{{"eucm", "ds", "ucm"}, {24, 30, 36, 42}, {42, 48, 54, 59}, 73}}) {
        calib::Calibration calibration;
        for (const std::string &name : c.models) {
            calibration.intrinsics.emplace_back();
            ASSERT_TRUE(calibration.intrinsics.back().fromName(name));
        }
        const calib::SplineLayout layout = calib::computeSplineLayout(knots, calibration);
        const auto shift = [&](std::vector<std::size_t> v) {
            for (std::size_t &x : v) x += 6 * knots;
            return v;
        };
        EXPECT_EQ(layout.bias_block_offset, 6 * knots);
        EXPECT_EQ(layout.offset_T_i_c, shift(c.extrinsics));
        EXPECT_EQ(layout.offset_cam_intrinsics, shift(c.intrinsics));
        // The last intrinsics offset is an end marker, and the next block starts right on it with
        // no gap.
        EXPECT_EQ(layout.mocap_block_offset, layout.offset_cam_intrinsics.back());
        EXPECT_EQ(layout.opt_size, 6 * knots + c.optSize);
    }
}

TEST(CalibSpline, TimeOffsetIncrementsRoundToTheNearestNanosecond) {
    EXPECT_EQ(calib::addSecondsToNs(100, 0.6e-9), 101);
    // Truncation towards zero would turn -0.6 ns into 0 and give 100. Rounding to nearest gives
    // 99, mirroring the positive case above.
    EXPECT_EQ(calib::addSecondsToNs(100, -0.6e-9), 99);
    EXPECT_EQ(calib::addSecondsToNs(100, 0.4e-9), 100);
    EXPECT_EQ(calib::addSecondsToNs(-100, -0.6e-9), -101);
    // 0.0021 has no exact binary form, so the product with 1e9 may fall slightly short of
    // 2,100,000. Rounding absorbs that, where truncation could lose a nanosecond.
    EXPECT_EQ(calib::addSecondsToNs(5'000'000, 0.0021), 7'100'000);
}

} // namespace
