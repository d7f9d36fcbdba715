#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "aft/backend/imu_factor_recovery.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"
#include "tests/aft/backend/imu_truth.hpp"

namespace {

using test::ImuState;

// The recordings' own IMU noise (per reading), with drifts per reading.
struct ImuNoise {
    double accelerometer = 0.03;
    double gyroscope = 0.003;
    double accelerometerWalk = 3e-4;
    double gyroscopeWalk = 2e-5;
};

// Factor weights that read the noise physically, so that a residual of one
// is one standard deviation of the noise a recording has.
slam::NoiseParameters physicalNoise(const ImuNoise &imu, double rate) {
    slam::NoiseParameters noise = test::defaultNoise();
    noise.imuNoiseWeight1 = static_cast<float>(1.0 / imu.accelerometer);
    noise.imuNoiseWeight2 = static_cast<float>(1.0 / imu.gyroscope);
    noise.biasWalkSigma1 = static_cast<float>(imu.accelerometerWalk / std::sqrt(rate));
    noise.biasWalkSigma2 = static_cast<float>(imu.gyroscopeWalk / std::sqrt(rate));
    // No position regulariser to speak of.
    noise.imuMinSigmaWeight = 1e9f;
    return noise;
}

test::ImuTruth truthFor(const slam::NoiseParameters &noise, bool biased) {
    test::ImuTruth truth;
    truth.gravity = noise.gravityNorm;
    if (biased) {
        truth.gyroscopeBias << 0.004, -0.006, 0.005;
        truth.accelerometerBias << 0.05, -0.04, 0.06;
    }
    return truth;
}

Eigen::VectorXd residual(const aft::NonLinearRecoveredImuFactor &factor, const ImuState &a, const ImuState &b) {
    const std::vector<Eigen::VectorXd> blocks{a.pose.translation(), a.pose.rotation().coeffs(), a.velocityBias,
                                              b.pose.translation(), b.pose.rotation().coeffs(), b.velocityBias};
    const double *parameters[6];
    for (int i = 0; i < 6; ++i) parameters[i] = blocks[i].data();
    Eigen::VectorXd r(15);
    aft::NonLinearRecoveredImuFactor::evaluate(factor, parameters, r.data(), nullptr);
    return r;
}

// Position, rotation error (half rotation vector), velocity, gyroscope bias,
// accelerometer bias of `actual` against `predicted`: the pre-integrator's
// error vector.
Eigen::Matrix<double, 15, 1> errorVector(const ImuState &actual, const ImuState &predicted) {
    Eigen::Matrix<double, 15, 1> e;
    e << actual.pose.translation() - predicted.pose.translation(),
        aft::quaternionErrorVector(actual.pose.rotation().coeffs(), predicted.pose.rotation().coeffs()),
        actual.velocityBias - predicted.velocityBias;
    return e;
}

TEST(AftPreintegration, TrueReadingsGiveNoResidualAtTheTrueStates) {
    // Noise-free readings of a turning, accelerating motion over a 0.1 s
    // key-frame interval; the factor weighted by the recordings' own noise
    // must see the true states as far less than one deviation away. With the
    // readings held at the step's end orientation and a position step of
    // v dt alone it was 25, 18 and 8 deviations at 100, 200 and 1000 Hz.
    const struct {
        double rate;
        bool biased;
        // Integrated from zero biases: the factor's first-order bias
        // correction must bring it to the true biases.
        bool fromZeroBiases;
    } cases[] = {{100.0, false, false}, {200.0, false, false}, {1000.0, false, false},
                 {200.0, true, false},  {200.0, true, true},   {1000.0, true, true}};
    const double t0 = 0.7, span = 0.1;
    for (const auto &c : cases) {
        const slam::NoiseParameters noise = physicalNoise(ImuNoise{}, c.rate);
        const test::ImuTruth truth = truthFor(noise, c.biased);
        ImuState start = truth.state(t0);
        if (c.fromZeroBiases) start.velocityBias.tail<6>().setZero();
        auto integrator = aft::createImuPreIntegrator(noise);
        truth.integrate(*integrator, start, t0, span, c.rate);
        aft::NonLinearRecoveredImuFactor factor;
        ASSERT_TRUE(integrator->recoveredImuFactor(factor));
        EXPECT_NEAR(factor.dt, span, 1e-6);
        const double r = residual(factor, truth.state(t0), truth.state(t0 + span)).norm();
        EXPECT_LT(r, 0.15) << c.rate << " Hz, biased " << c.biased << ", from zero biases " << c.fromZeroBiases;
        // The bound means something: the same factor sees a 1 mm offset.
        ImuState off = truth.state(t0 + span);
        off.pose.translation().y() += 1e-3;
        EXPECT_GT(residual(factor, truth.state(t0), off).norm(), 5.0);
    }
}

TEST(AftPreintegration, EndStateErrorShrinksWithTheSquareOfTheStep) {
    // Second order: ten times the rate, a hundredth of the error (a first
    // order step gives a tenth).
    const test::ImuTruth truth = truthFor(test::defaultNoise(), true);
    const double t0 = 0.3, span = 0.2;
    double previous[3] = {0.0, 0.0, 0.0};
    for (const double rate : {100.0, 1000.0}) {
        auto integrator = aft::createImuPreIntegrator(test::defaultNoise());
        truth.integrate(*integrator, truth.state(t0), t0, span, rate);
        ImuState end;
        integrator->predict(end.pose, end.velocityBias);
        const Eigen::Matrix<double, 15, 1> e = errorVector(truth.state(t0 + span), end);
        const double errors[3] = {e.head<3>().norm(), e.segment<3>(3).norm(), e.segment<3>(6).norm()};
        const char *names[3] = {"position", "rotation", "velocity"};
        for (int k = 0; k < 3; ++k) {
            if (rate == 100.0) {
                // Absolute sizes at 100 Hz: 6 um, 0.8 urad, 26 um/s.
                EXPECT_LT(errors[k], (k == 2 ? 5e-5 : 1e-5)) << names[k];
            } else {
                EXPECT_LT(errors[k], previous[k] / 50.0) << names[k];
            }
            previous[k] = errors[k];
        }
    }
}

TEST(AftPreintegration, CovarianceMatchesMonteCarlo) {
    // Noisy readings with drifting biases, 0.1 s at 200 Hz: the end states'
    // errors whitened by the propagated covariance must have unit covariance.
    const double rate = 200.0, t0 = 0.7, span = 0.1;
    const ImuNoise imu;
    const slam::NoiseParameters noise = physicalNoise(imu, rate);
    const test::ImuTruth truth = truthFor(noise, true);
    const ImuState start = truth.state(t0), end = truth.state(t0 + span);
    auto integrator = aft::createImuPreIntegrator(noise);
    truth.integrate(*integrator, start, t0, span, rate);
    Eigen::Matrix<double, 15, 16> a = Eigen::Matrix<double, 15, 16>::Zero();
    ImuState mean;
    integrator->predict(mean.pose, mean.velocityBias);
    a.block<3, 3>(0, 0).setIdentity();
    a.block<3, 4>(3, 3) = aft::quaternionPlusJacobian(mean.pose.rotation().coeffs()).transpose();
    a.block<9, 9>(6, 7).setIdentity();
    const Eigen::Matrix<double, 15, 15> c = a * integrator->covariance() * a.transpose();
    const Eigen::LLT<Eigen::Matrix<double, 15, 15>> cholesky(c);
    ASSERT_EQ(cholesky.info(), Eigen::Success);

    std::mt19937 rng(5);
    std::normal_distribution<double> gaussian;
    const auto draw = [&](double sigma) -> Eigen::Vector3d {
        return sigma * Eigen::Vector3d(gaussian(rng), gaussian(rng), gaussian(rng));
    };
    const int runs = 3000, steps = static_cast<int>(std::lround(span * rate));
    Eigen::Matrix<double, 15, 15> whitenedCovariance = Eigen::Matrix<double, 15, 15>::Zero();
    for (int run = 0; run < runs; ++run) {
        // The readings carry the drift the estimate does not know of; the
        // truth's end state holds the drifted biases.
        Eigen::Vector3d gyroscopeDrift = Eigen::Vector3d::Zero(), accelerometerDrift = Eigen::Vector3d::Zero();
        integrator->reset(start.pose, start.velocityBias);
        for (int i = 1; i <= steps; ++i) {
            aft::ImuPreIntegrator::Sample sample = truth.reading(t0 + i / rate, 1.0 / rate);
            sample.head<3>() += (gyroscopeDrift + draw(imu.gyroscope)).cast<float>();
            sample.tail<3>() += (accelerometerDrift + draw(imu.accelerometer)).cast<float>();
            integrator->integrate(1.0 / rate, sample);
            gyroscopeDrift += draw(noise.biasWalkSigma2);
            accelerometerDrift += draw(noise.biasWalkSigma1);
        }
        ImuState actual = end;
        actual.velocityBias.segment<3>(3) += gyroscopeDrift;
        actual.velocityBias.segment<3>(6) += accelerometerDrift;
        ImuState predicted;
        integrator->predict(predicted.pose, predicted.velocityBias);
        const Eigen::Matrix<double, 15, 1> w = cholesky.matrixL().solve(errorVector(actual, predicted));
        whitenedCovariance += w * w.transpose() / runs;
    }
    // Sampling spread of an entry: about 1 / sqrt(runs) = 0.018 off the
    // diagonal, 0.026 on it.
    const double worst = (whitenedCovariance - Eigen::Matrix<double, 15, 15>::Identity()).cwiseAbs().maxCoeff();
    EXPECT_LT(worst, 0.12) << whitenedCovariance;
}

} // namespace
