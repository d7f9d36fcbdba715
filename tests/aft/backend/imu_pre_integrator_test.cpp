/*
 * Checks the IMU pre-integrator against outcomes that can be worked out by hand or measured
 * another way. Each test creates an integrator directly or through test::ImuWindow, feeds it
 * samples, and then reads the predicted end state, the covariance or a factor built from the
 * window. The early tests cover the reset state, rejected steps, rest and a pure yaw turn. The
 * later ones cover how the position variance decides whether a window counts as integrated, and
 * compare the linear factor's Jacobian with finite differences. Samples hold the angular rate
 * first and the specific force last.
 */
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "tests/aft/backend/imu_window.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using aft::ImuPreIntegrator;
using test::ImuState;
using Sample = ImuPreIntegrator::Sample;

// The static test holds the velocity to 1e-5 m/s after one second, so this value has to agree with
// the integrator's own gravity about that closely.
constexpr double GRAVITY = 9.819;

// The reading of an IMU at rest (or moving uniformly) with orientation q.
Sample restingSample(const Eigen::Quaterniond &q, const Eigen::Vector3d &gyroscopeBias,
                     const Eigen::Vector3d &accelerometerBias, const Eigen::Vector3d &rate = Eigen::Vector3d::Zero()) {
    // An accelerometer at rest reads the upward reaction to gravity, so +GRAVITY on the world's z
    // is turned into the body frame by the conjugate of q. With q the identity and no biases the
    // force is (0, 0, 9.819).
    Sample s;
    s.head<3>() = (rate + gyroscopeBias).cast<float>();
    s.tail<3>() = (q.conjugate() * Eigen::Vector3d(0.0, 0.0, GRAVITY) + accelerometerBias).cast<float>();
    return s;
}

TEST(AftPreintegration, ResetStartsAnEmptyWindow) {
    // The same expectations serve both ways of opening a window: construction alone, and a reset
    // after a sample has been integrated.
    for (const bool freshObject : {true, false}) {
        auto integrator = aft::createImuPreIntegrator(test::defaultNoise());
        ImuState s = test::tiltedStartState();
        // The start is far from the origin, yet the position block of state() must be exactly zero
        // below: the integrator keeps position relative to the start and predict() adds the start
        // back.
        s.pose.translation() = Eigen::Vector3d(1e6, -2e6, 300.0);
        if (freshObject) {
            // The constructor opens an identity window.
            s.pose = util::SE3();
            s.velocityBias.setZero();
        } else {
            // One integrated sample gives reset() a non-empty state, covariance and time to clear.
            integrator->integrate(0.01, test::ImuWindow::sample(0));
            integrator->reset(s.pose, s.velocityBias);
        }
        util::SE3 pose;
        ImuPreIntegrator::VelocityBias vb;
        integrator->predict(pose, vb);
        EXPECT_TRUE(pose.isApprox(s.pose, 0.0));
        EXPECT_EQ(vb, s.velocityBias);
        Eigen::VectorXd expected(16);
        // The 16 entries are the relative position (3), the quaternion as Eigen stores it, x, y,
        // z, w (4), then velocity, gyroscope bias and accelerometer bias (9).
        expected << 0.0, 0.0, 0.0, s.pose.rotation().coeffs(), s.velocityBias;
        EXPECT_EQ(integrator->state(), expected);
        EXPECT_TRUE(integrator->covariance().isZero(0.0));
        EXPECT_FALSE(integrator->hasIntegrated());
        EXPECT_EQ(integrator->deltaTime(), 0.0f);
    }
}

TEST(AftPreintegration, NonPositiveStepChangesNothing) {
    test::ImuWindow w(5);
    const Eigen::VectorXd state = w.integrator->state();
    const Eigen::MatrixXd covariance = w.integrator->covariance();
    const float dt = w.integrator->deltaTime();
    // The factor's J also depends on the derivative of the end state by the start state, which a
    // comparison of state and covariance alone would not cover.
    aft::LinearImuFactor before, after;
    ASSERT_TRUE(w.integrator->linearImuFactor(before));
    for (const double step : {0.0, -0.01}) w.integrator->integrate(step, test::ImuWindow::sample(1));
    EXPECT_EQ(w.integrator->state(), state);
    EXPECT_EQ(w.integrator->covariance(), covariance);
    EXPECT_EQ(w.integrator->deltaTime(), dt);
    ASSERT_TRUE(w.integrator->linearImuFactor(after));
    EXPECT_EQ(after.J, before.J);
}

TEST(AftPreintegration, StaticSampleKeepsOrientationAndVelocityForOneSecond) {
    auto integrator = aft::createImuPreIntegrator(test::defaultNoise());
    ImuState s = test::tiltedStartState();
    integrator->reset(s.pose, s.velocityBias);
    // velocityBias holds the velocity at 0 to 2, the gyroscope bias at 3 to 5 and the
    // accelerometer bias at 6 to 8.
    const Eigen::Vector3d gyroscopeBias = s.velocityBias.segment<3>(3);
    const Eigen::Vector3d accelerometerBias = s.velocityBias.segment<3>(6);
    // Readings in double precision so that rounding to float is the only error.
    const Sample sample = restingSample(s.pose.rotation(), gyroscopeBias, accelerometerBias);
    // 100 steps of 0.01 s make the one second that the position check multiplies the velocity by.
    for (int i = 0; i < 100; ++i) integrator->integrate(0.01, sample);
    util::SE3 pose;
    ImuPreIntegrator::VelocityBias vb;
    integrator->predict(pose, vb);
    EXPECT_NEAR(pose.rotation().angularDistance(s.pose.rotation()), 0.0, 1e-6);
    EXPECT_LT((vb.head<3>() - s.velocityBias.head<3>()).norm(), 1e-5);
    // With gravity cancelled the body coasts: (1, -2, 0.5) plus one second at (0.4, -0.2, 0.1)
    // gives (1.4, -2.2, 0.6).
    EXPECT_LT((pose.translation() - (s.pose.translation() + 1.0 * s.velocityBias.head<3>())).norm(), 1e-5);
    // Prediction carries the biases over unchanged, so they are compared exactly, unlike the
    // integrated quantities.
    EXPECT_EQ(vb.tail<6>(), s.velocityBias.tail<6>());
    EXPECT_NEAR(integrator->deltaTime(), 1.0f, 1e-5f);
    EXPECT_TRUE(integrator->hasIntegrated());
}

TEST(AftPreintegration, YawRateOfOneRadianPerSecondTurnsOneRadian) {
    auto integrator = aft::createImuPreIntegrator(test::defaultNoise());
    integrator->reset(util::SE3(), ImuPreIntegrator::VelocityBias::Zero());
    for (int i = 0; i < 1000; ++i) {
        // The attitude at the start of step i. A turn about z leaves the gravity reading at (0, 0,
        // 9.819), so the velocity must stay near zero while 1000 steps of 0.001 rad add up to one
        // radian.
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.001 * i, Eigen::Vector3d::UnitZ()));
        integrator->integrate(0.001, restingSample(q, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                                  Eigen::Vector3d(0.0, 0.0, 1.0)));
    }
    util::SE3 pose;
    ImuPreIntegrator::VelocityBias vb;
    integrator->predict(pose, vb);
    // Eigen returns a non-negative angle here and puts the sense of the turn into the axis, hence
    // the separate check that the axis points along +z.
    const Eigen::AngleAxisd turn(pose.rotation().normalized());
    EXPECT_NEAR(turn.angle(), 1.0, 1e-5);
    EXPECT_NEAR(std::abs(turn.axis().z()), 1.0, 1e-9);
    EXPECT_GT(turn.axis().z(), 0.0);
    EXPECT_LT(vb.head<3>().norm(), 1e-4);
}

TEST(AftPreintegration, FirstStepAddsOnlyTheRegulariserToThePositionBlock) {
    slam::NoiseParameters noise = test::defaultNoise();
    // The weights are inverse sigmas, so infinity means zero variance. With the bias walks at zero
    // too, the regulariser is the only source of covariance left.
    noise.imuNoiseWeight1 = noise.imuNoiseWeight2 = std::numeric_limits<float>::infinity();
    noise.biasWalkSigma1 = noise.biasWalkSigma2 = 0.0f;
    auto integrator = aft::createImuPreIntegrator(noise);
    integrator->reset(test::tiltedStartState().pose, test::tiltedStartState().velocityBias);
    const double dt = 0.005;
    integrator->integrate(dt, test::ImuWindow::sample(0));
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(16, 16);
    // A weight w stands for the variance w^-2, and a step scales it by dt squared: for 0.005 s
    // each position diagonal entry is 2.5e-5 * v, and the rest of the 16 by 16 matrix stays zero.
    const double v = std::pow(static_cast<double>(noise.imuMinSigmaWeight), -2);
    expected.topLeftCorner(3, 3).diagonal().setConstant(dt * dt * v);
    EXPECT_TRUE(integrator->covariance().isApprox(expected, 1e-12));
    // A sample has been consumed, yet the window does not count as integrated: hasIntegrated()
    // needs more position variance than the regulariser gives in this step.
    EXPECT_FALSE(integrator->hasIntegrated());
    // Without bias drifts the bias rows have no variance: no factor.
    for (int i = 0; i < 200; ++i) integrator->integrate(dt, test::ImuWindow::sample(i));
    aft::NonLinearRecoveredImuFactor factor;
    // A marker value, to show that a refused factor is left as the caller passed it.
    factor.dt = -7.0f;
    EXPECT_FALSE(integrator->recoveredImuFactor(factor));
    EXPECT_EQ(factor.dt, -7.0f);
}

TEST(AftPreintegration, OnlyAStepOfSomeLengthIntegratesTheWindow) {
    // The accelerometer noise reaches the position block as dt^2 / 2 per
    // step: a 0.1 ms step leaves it below the threshold, a 5 ms step does not.
    for (const double dt : {1e-4, 5e-3}) {
        // No reset is needed, as the constructor already opens a window. The noise factor dt^2 / 2
        // is 5e-9 for the short step and 1.25e-5 for the long one.
        auto integrator = aft::createImuPreIntegrator(test::defaultNoise());
        integrator->integrate(dt, test::ImuWindow::sample(0));
        // The 1e-3 only tells the two loop values apart; it is not the integrator's threshold.
        EXPECT_EQ(integrator->hasIntegrated(), dt > 1e-3) << dt;
        integrator->integrate(5e-3, test::ImuWindow::sample(1));
        EXPECT_TRUE(integrator->hasIntegrated()) << dt;
    }
}

TEST(AftPreintegration, LinearFactorJacobianMatchesReintegration) {
    // The factor's J0 = -W M, J1 = W: M is the derivative of the end state's
    // error vector by the start state's, which re-integration from perturbed
    // start states measures.
    const test::ImuWindow reference(30);
    aft::LinearImuFactor factor;
    ASSERT_TRUE(reference.integrator->linearImuFactor(factor));
    // Solving the factor's two blocks for M: -W^-1 * (-W M) = M, so the weighting cancels and the
    // result can be compared with plain derivatives.
    const Eigen::Matrix<double, 15, 15> m = -factor.J1().inverse() * factor.J0();

    // Rotation enters as a three-component error against a fixed quaternion q, which makes 3 + 3 +
    // 9 = 15 entries instead of the 16 of the stored state.
    const auto errorVector = [](const ImuState &s, const Eigen::Vector4d &q) {
        Eigen::VectorXd y(15);
        y << s.pose.translation(), aft::quaternionErrorVector(s.pose.rotation().coeffs(), q), s.velocityBias;
        return y;
    };
    const Eigen::VectorXd y0 = errorVector(reference.start, factor.q0);
    const auto endFromStart = [&](const Eigen::VectorXd &y) {
        ImuState start = reference.start;
        start.pose.translation() = y.head<3>();
        // Box-plus undoes the error vector taken against q0, so each perturbation stays a valid
        // rotation; adding to the four coefficients directly would not.
        start.pose.rotation().coeffs() = aft::quaternionBoxPlus(factor.q0, y.segment<3>(3));
        start.velocityBias = y.tail<9>();
        // Samples depend only on their index, so the new window sees the same 30 readings and its
        // end differs through the start state alone. The end is measured against the factor's q1
        // for every perturbation, to keep one common reference.
        const test::ImuWindow window(30, start);
        return errorVector(window.end, factor.q1);
    };
    const Eigen::MatrixXd numeric = test::numericalJacobian(endFromStart, y0);
    EXPECT_JACOBIAN_NEAR(m, numeric, test::tolerance::JACOBIAN_LOOSE);
}

} // namespace
