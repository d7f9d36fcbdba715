// Per-sample cost of the filter at the default state size (160 entries): the
// prediction step of one IMU sample, the trail append of one frame, and one
// 2-row visual update (gate and Kalman update) with a dense Jacobian over the
// whole state.

#include <benchmark/benchmark.h>

#include <cmath>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"

namespace {

void BM_PredictImuSample(benchmark::State &benchmarkState) {
    const odometry::Parameters parameters;
    const auto ekf = odometry::EKF::create(parameters);
    const Eigen::VectorXd initialState = ekf->getState();
    const Eigen::MatrixXd initialCovariance = ekf->getCovariance();
    const Eigen::Vector3d acc(0.02, -0.01, parameters.odometry.gravity);
    // 200 Hz samples, as the session feeds them: predict, then renormalise.
    constexpr double SAMPLE_INTERVAL = 0.005;
    ekf->predict(0.0, Eigen::Vector3d::Zero(), acc);
    int sample = 0;
    for (auto _ : benchmarkState) {
        ++sample;
        const Eigen::Vector3d gyro(0.01 * std::sin(0.01 * sample), 0.02, -0.01);
        ekf->predict(SAMPLE_INTERVAL * sample, gyro, acc);
        ekf->normalizeQuaternions(true);
        // Keep the numbers in a realistic range over long runs.
        if (sample % 10000 == 0) {
            ekf->setState(initialState);
            ekf->setCovariance(initialCovariance);
        }
        benchmark::DoNotOptimize(ekf->getCovariance().data());
    }
    benchmarkState.counters["stateSize"] = static_cast<double>(ekf->getStateSize());
}
BENCHMARK(BM_PredictImuSample);

// Once per frame: the current pose appended to the trail.
void BM_AugmentTrail(benchmark::State &benchmarkState) {
    const odometry::Parameters parameters;
    const auto ekf = odometry::EKF::create(parameters);
    ekf->setTime(0.0);
    for (auto _ : benchmarkState) {
        ekf->augmentTrail(-1);
        benchmark::DoNotOptimize(ekf->getCovariance().data());
    }
}
BENCHMARK(BM_AugmentTrail);

Eigen::MatrixXd denseJacobian(int n) {
    Eigen::MatrixXd H(2, n);
    for (int j = 0; j < n; ++j) {
        H(0, j) = std::sin(0.3 * j + 0.1);
        H(1, j) = std::cos(0.7 * j - 0.2);
    }
    return H;
}

void visualUpdate(benchmark::State &benchmarkState, bool gate) {
    const odometry::Parameters parameters;
    const auto ekf = odometry::EKF::create(parameters);
    const int n = ekf->getStateSize();
    const Eigen::MatrixXd H = denseJacobian(n);
    const Eigen::Vector2d predicted(0.10, -0.05);
    const Eigen::Vector2d measured(0.1001, -0.0502);
    // 2.5 pixels at a focal length of 400 pixels, in normalized units.
    const double sigma = 2.5 / 400.0;
    int accepted = 0;
    for (auto _ : benchmarkState) {
        if (!gate || ekf->testUpdate(H, predicted, measured, 8.0 * sigma, -1.0) == 0) {
            ekf->updateWithPrediction(H, predicted, measured, sigma);
            ++accepted;
        }
        benchmark::DoNotOptimize(ekf->getState().data());
    }
    benchmarkState.counters["stateSize"] = n;
    benchmarkState.counters["acceptedShare"] =
        benchmarkState.iterations() ? static_cast<double>(accepted) / benchmarkState.iterations() : 0.0;
}

void BM_VisualUpdate2Rows(benchmark::State &benchmarkState) { visualUpdate(benchmarkState, false); }
BENCHMARK(BM_VisualUpdate2Rows);

void BM_GatedVisualUpdate2Rows(benchmark::State &benchmarkState) { visualUpdate(benchmarkState, true); }
BENCHMARK(BM_GatedVisualUpdate2Rows);

} // namespace
