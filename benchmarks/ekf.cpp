// Per-sample cost of the filter at the default state size (160 entries): the
// inertial propagation of one IMU sample, and one 2-row visual update (gate
// and Kalman update) with a dense Jacobian over the whole state.

#include <benchmark/benchmark.h>

#include <cmath>

#include "config/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"

namespace {

void BM_PropagateImuSample(benchmark::State &benchmarkState) {
    const odometry::Parameters parameters;
    const auto ekf = odometry::EKF::create(parameters);
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    const Eigen::VectorXd initialState = ekf->getState();
    const Eigen::MatrixXd initialCovariance = ekf->getCovariance();
    Eigen::VectorXd state = initialState;
    Eigen::MatrixXd covariance = initialCovariance;
    const auto inertial = odometry::EKFInertial::create(parameters, covariance, layout.cam);
    const Eigen::Vector3d acc(0.02, -0.01, parameters.odometry.gravity);
    int sample = 0;
    for (auto _ : benchmarkState) {
        const Eigen::Vector3d gyro(0.01 * std::sin(0.01 * sample), 0.02, -0.01);
        inertial->propagate(0.005, gyro, acc, false, state, covariance, layout);
        // Keep the numbers in a realistic range over long runs.
        if (++sample % 10000 == 0) {
            state = initialState;
            covariance = initialCovariance;
        }
        benchmark::DoNotOptimize(covariance.data());
    }
    benchmarkState.counters["stateSize"] = static_cast<double>(state.size());
}
BENCHMARK(BM_PropagateImuSample);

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
