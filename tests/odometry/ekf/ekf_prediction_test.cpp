#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::EKF;

const Eigen::Vector3d SLOW_GYRO(0.02, -0.01, 0.03);
const Eigen::Vector3d SLOW_ACC(0.1, -0.2, 9.8);

struct Sample {
    double t;
    Eigen::Vector3d gyro;
    Eigen::Vector3d acc;
};

TEST(EkfPredict, FirstSampleOnlyStartsTheClock) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const Eigen::VectorXd state = ekf->getState();
    const Eigen::MatrixXd covariance = ekf->getCovariance();
    const Eigen::MatrixXd transition = ekf->getTransitionMatrix();

    ekf->predict(5.0, SLOW_GYRO, SLOW_ACC);
    double t = 0.0;
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 5.0);
    EXPECT_EQ(ekf->getState(), state);
    EXPECT_EQ(ekf->getCovariance(), covariance);
    // No propagation step ran.
    EXPECT_EQ(ekf->getTransitionMatrix(), transition);

    // The second sample propagates from the first.
    ekf->predict(5.01, SLOW_GYRO, SLOW_ACC);
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_DOUBLE_EQ(t, 5.01);
    EXPECT_NE(ekf->getState(), state);
}

TEST(EkfPredict, SamplesNotAfterTheLastAcceptedOneAreDropped) {
    odometry::Parameters parameters;
    // Level, unbiased and unscaled: the sample's extra 0.3 m/s^2 along x
    // integrates exactly into the velocity, so it shows the time propagated.
    parameters.odometry.initialBatVariance = 0.0;
    const Eigen::Vector3d acc(0.3, 0.0, parameters.odometry.gravity);
    const Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
    const auto ekf = EKF::create(parameters);
    const auto reference = EKF::create(parameters);
    for (const double t : {0.0, 1.0}) reference->predict(t, gyro, acc);

    for (const double t : {0.0, 1.0, 0.9, 1.0}) ekf->predict(t, gyro, acc);
    double t = 0.0;
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 1.0);
    EXPECT_NEAR(ekf->getVelocity().x(), 0.3, 1e-12);  // 1.0 s in total, not 1.1 s
    EXPECT_EQ(ekf->getState(), reference->getState());
    EXPECT_EQ(ekf->getCovariance(), reference->getCovariance());

    // The next sample is measured from the last accepted one.
    ekf->predict(1.1, gyro, acc);
    reference->predict(1.1, gyro, acc);
    EXPECT_EQ(ekf->getState(), reference->getState());
    EXPECT_EQ(ekf->getCovariance(), reference->getCovariance());
    EXPECT_NEAR(ekf->getVelocity().x(), 0.33, 1e-12);
}

TEST(EkfPredict, StationaryAveragingRequiresFrozenPropagation) {
    odometry::Parameters parameters;
    parameters.odometry.stationaryPropagation = false;
    EXPECT_THROW(EKF::create(parameters), std::invalid_argument);

    // Without averaging, a stationary sample is then a full propagation step.
    parameters.odometry.stationaryAveraging = false;
    const auto ekf = EKF::create(parameters);
    ekf->setStationary(true);
    ekf->predict(0.0, SLOW_GYRO, SLOW_ACC);
    const Eigen::Vector4d orientation = ekf->getOrientation();
    ekf->predict(0.1, SLOW_GYRO, SLOW_ACC);
    EXPECT_NE(ekf->getOrientation(), orientation);
}

// Entering a stationary period applies the zero-velocity and gyro-bias
// updates with the entering sample; the frozen propagation then keeps the
// state and adds only the bias noise to the covariance.
TEST(EkfPredict, EnteringAStationaryPeriod) {
    for (const double gyroBiasNoise : {1e-6, 0.0}) {
        SCOPED_TRACE(gyroBiasNoise);
        odometry::Parameters parameters;
        parameters.odometry.imuGyroBiasNoise = gyroBiasNoise;
        const auto &o = parameters.odometry;
        const auto ekf = test::movingFilter(parameters);
        const auto reference = test::cloneFilter(parameters, *ekf);
        double t = 0.0;
        ASSERT_TRUE(ekf->getTime(t));

        ekf->setStationary(true);
        ekf->predict(t + 0.01, SLOW_GYRO, SLOW_ACC);
        reference->updateZeroVelocity(o.imuZeroVelocityNoise);
        if (gyroBiasNoise > 0.0) reference->updateGyroBias(SLOW_GYRO, o.imuGyroBiasNoise);
        reference->normalizeQuaternions(false);

        EXPECT_EQ(ekf->getState(), reference->getState());
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        Eigen::MatrixXd difference = ekf->getCovariance() - reference->getCovariance();
        EXPECT_GT(difference(layout.bga, layout.bga), 0.0);
        EXPECT_GT(difference(layout.baa, layout.baa), 0.0);
        for (int i = 0; i < 3; ++i) {
            difference(layout.bga + i, layout.bga + i) = 0.0;
            difference(layout.baa + i, layout.baa + i) = 0.0;
        }
        EXPECT_EQ(difference.cwiseAbs().maxCoeff(), 0.0);
    }
}

// Leaving the period applies the accelerometer-at-rest, gyro-bias and
// zero-velocity updates with the decayed, step-weighted means of the period's
// samples, before the propagation of the first moving sample.
TEST(EkfPredict, StationaryExitUsesTheDecayedMeans) {
    odometry::Parameters parameters;
    // A fast decay, so that the weights differ visibly.
    parameters.odometry.gyroBiasDecayRate = 3.0;
    const auto &o = parameters.odometry;
    const auto ekf = test::movingFilter(parameters);
    // Initialised, as a filter is when stationary periods matter: the norm of
    // the orientation is then nearly known.
    ekf->initialize(ekf->getPosition(), ekf->getOrientation(), ekf->getVelocity(), false, -1.0);
    double t0 = 0.0;
    ASSERT_TRUE(ekf->getTime(t0));

    const std::vector<Sample> period = {
        {t0 + 0.01, {0.010, -0.020, 0.005}, {0.20, 0.10, 9.70}},
        {t0 + 0.03, {0.014, -0.010, 0.001}, {0.25, 0.05, 9.90}},
        {t0 + 0.04, {0.008, -0.030, 0.009}, {0.10, 0.20, 9.80}},
        {t0 + 0.07, {0.012, -0.016, 0.003}, {0.30, 0.00, 9.75}},
    };
    ekf->setStationary(true);
    for (const Sample &s : period) ekf->predict(s.t, s.gyro, s.acc);

    // Each sample weighted by its step and decayed over the time from its
    // own start to the end of the period; `decayed` false gives the plain
    // step-weighted means.
    auto means = [&](bool decayed, Eigen::Vector3d &gyroMean, Eigen::Vector3d &accMean) {
        double weight = 0.0;
        Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero();
        Eigen::Vector3d accSum = Eigen::Vector3d::Zero();
        double previous = t0;
        for (const Sample &s : period) {
            const double dt = s.t - previous;
            const double age = period.back().t - previous;
            const double w = decayed ? dt * std::exp(-o.gyroBiasDecayRate * age) : dt;
            weight += w;
            gyroSum += w * s.gyro;
            accSum += w * s.acc;
            previous = s.t;
        }
        gyroMean = gyroSum / weight;
        accMean = accSum / weight;
    };

    // The reference applies the three updates by hand on the state before the
    // exit sample, then propagates it as a moving filter.
    const Sample exit = {t0 + 0.08, {0.3, -0.1, 0.2}, {0.4, -0.3, 10.1}};
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    auto referenceWith = [&](const Eigen::Vector3d &gyroMean, const Eigen::Vector3d &accMean) {
        auto reference = test::cloneFilter(parameters, *ekf);
        const int columns = 3 + std::max(layout.baa, layout.bat);
        const Eigen::Vector3d gravity(0.0, 0.0, -o.gravity);
        // At rest the corrected reading is gravity seen from the IMU.
        auto atRest = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            const Eigen::Vector3d scaled = x.segment<3>(layout.bat).cwiseProduct(accMean);
            return x.segment<3>(layout.baa) - scaled -
                   util::quaternionRotationMatrix(x.segment<4>(layout.ori)) * gravity;
        };
        const Eigen::VectorXd head = reference->getState().head(columns);
        const Eigen::MatrixXd H = test::numericalJacobian(atRest, head);
        const Eigen::MatrixXd R = o.ekfBaseStd * o.ekfBaseStd * o.imuZeroVelocityNoise *
                                  Eigen::MatrixXd::Identity(3, 3);
        reference->updateWithResidual(-atRest(head), H, R);
        reference->updateGyroBias(gyroMean, o.imuGyroBiasNoise);
        reference->updateZeroVelocity(o.imuZeroVelocityNoise);
        reference->normalizeQuaternions(false);
        reference->predict(exit.t, exit.gyro, exit.acc);
        return reference;
    };
    Eigen::Vector3d gyroMean, accMean, plainGyroMean, plainAccMean;
    means(true, gyroMean, accMean);
    means(false, plainGyroMean, plainAccMean);
    const auto reference = referenceWith(gyroMean, accMean);
    const auto plainReference = referenceWith(plainGyroMean, plainAccMean);

    ekf->setStationary(false);
    ekf->predict(exit.t, exit.gyro, exit.acc);
    EXPECT_LT(test::relativeDifference(ekf->getState(), reference->getState()), 1e-9);
    EXPECT_LT(test::relativeDifference(ekf->getCovariance(), reference->getCovariance()), 1e-7);
    // The decay matters: the plain means give a visibly different state.
    EXPECT_GT(test::relativeDifference(ekf->getState(), plainReference->getState()), 1e-6);
}

TEST(EkfPredict, StationaryExitWithoutAveragingAppliesNothing) {
    odometry::Parameters parameters;
    parameters.odometry.stationaryAveraging = false;
    const auto ekf = test::movingFilter(parameters);
    double t0 = 0.0;
    ASSERT_TRUE(ekf->getTime(t0));
    ekf->setStationary(true);
    ekf->predict(t0 + 0.01, SLOW_GYRO, SLOW_ACC);
    ekf->predict(t0 + 0.02, SLOW_GYRO, SLOW_ACC);

    const auto reference = test::cloneFilter(parameters, *ekf);
    ekf->setStationary(false);
    ekf->predict(t0 + 0.03, SLOW_GYRO, SLOW_ACC);
    reference->predict(t0 + 0.03, SLOW_GYRO, SLOW_ACC);
    EXPECT_EQ(ekf->getState(), reference->getState());
    EXPECT_EQ(ekf->getCovariance(), reference->getCovariance());
}

// At rest, level, with the neutral accelerometer calibration and gravity read
// exactly, the exit updates have zero innovations: the state stays, the
// covariance shrinks.
TEST(EkfPredict, LevelRestLeavesTheStateUnchanged) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
    const Eigen::Vector3d acc(0.0, 0.0, parameters.odometry.gravity);
    // A known tilt, so that the accelerometer bias is observable at rest.
    ekf->initializeAtRest(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
    const Eigen::VectorXd prior = ekf->getState();
    ekf->predict(0.0, gyro, acc);
    ekf->setStationary(true);
    for (int i = 1; i <= 5; ++i) ekf->predict(0.01 * i, gyro, acc);
    const Eigen::MatrixXd before = ekf->getCovariance();
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();

    ekf->setStationary(false);
    ekf->predict(0.06, gyro, acc);
    EXPECT_LT((ekf->getState() - prior).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(ekf->getCovariance()(layout.baa + 2, layout.baa + 2),
              before(layout.baa + 2, layout.baa + 2));
    EXPECT_LT(ekf->getCovariance()(layout.ori + 1, layout.ori + 1),
              before(layout.ori + 1, layout.ori + 1));
}

} // namespace
