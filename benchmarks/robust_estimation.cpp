// Sample-consensus pose estimation at tracker scale: 200 correspondences with
// small image noise and 30% outliers, a fixed number of iterations.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "robust/absolute_pose.hpp"
#include "robust/relative_pose.hpp"
#include "tests/support/synthetic_scene.hpp"

namespace {

// Each benchmark builds its synthetic scene and the contaminated correspondences once, before the
// timed loop, so that only the estimation is measured. Both take their sampling settings from one
// helper and their image points from another, which keeps the mix of good and bad data the same
// for the two solvers. The seeds are constants, so runs start from the same data. The summary
// outlives the loop, and the counters therefore describe the last estimate.
constexpr int CORRESPONDENCES = 200;

Eigen::Vector2d noisyOrOutlier(std::mt19937 &rng, int index, const Eigen::Vector2d &point) {
    // The index picks the outliers, so their number is exact: of 200 points, those ending in 0, 1
    // or 2 are replaced, which gives 60 outliers and leaves 140 noisy inliers.
    if (index % 10 < 3)
        return Eigen::Vector2d(test::uniform(rng, -0.9, 0.9), test::uniform(rng, -0.9, 0.9));
    return point +
           Eigen::Vector2d(test::uniform(rng, -1e-3, 1e-3), test::uniform(rng, -1e-3, 1e-3));
}

robust::SampleConsensusParameters fixedIterations(int iterations, double threshold) {
    robust::SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<robust::RandomNumberGenerator>(4649);
    parameters.errorThreshold = threshold;
    // Equal bounds leave the stopping rule no room to end early on a good inlier ratio, so the
    // work per estimate doesn't depend on the samples drawn.
    parameters.minIterations = iterations;
    parameters.maxIterations = iterations;
    return parameters;
}

void BM_P3pRansac100Iterations(benchmark::State &state) {
    std::mt19937 rng(1);
    const test::PoseScene scene = test::makePoseScene(rng, CORRESPONDENCES);
    std::vector<robust::FeatureCorrespondence2D3D> data(CORRESPONDENCES);
    for (int i = 0; i < CORRESPONDENCES; ++i) {
        data[i].feature = noisyOrOutlier(rng, i, scene.features[i]);
        data[i].worldPoint = scene.worldPoints[i];
    }
    const robust::SampleConsensusParameters parameters = fixedIterations(100, 1e-5);
    // The estimator is given the address of the parameters, which are declared first and so
    // outlive it. Creating it here keeps its setup out of the timing.
    auto estimator = robust::ReusableCalibratedAbsolutePoseEstimator::create(
        &parameters, robust::SampleConsensusType::RANSAC);
    robust::SampleConsensusSummary summary;
    for (auto _ : state) {
        robust::CalibratedAbsolutePose pose;
        benchmark::DoNotOptimize(estimator->estimate(data, &pose, &summary));
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
    state.counters["iterations"] = summary.numIterations;
}
BENCHMARK(BM_P3pRansac100Iterations)->Unit(benchmark::kMicrosecond);

void BM_FivePointRansac75Iterations(benchmark::State &state) {
    std::mt19937 rng(2);
    const test::TwoViewScene scene = test::makeTwoViewScene(rng, CORRESPONDENCES);
    std::vector<robust::FeatureCorrespondence> data(CORRESPONDENCES);
    for (int i = 0; i < CORRESPONDENCES; ++i) {
        data[i].point1 = scene.points1[i];
        // Only the second view is disturbed; the first keeps its exact points.
        data[i].point2 = noisyOrOutlier(rng, i, scene.points2[i]);
    }
    const robust::SampleConsensusParameters parameters = fixedIterations(75, 1e-5);
    robust::SampleConsensusSummary summary;
    for (auto _ : state) {
        robust::RelativePose pose;
        // No estimator is reused here, so whatever this call sets up is part of the measured time,
        // unlike in the absolute-pose benchmark.
        benchmark::DoNotOptimize(robust::estimateRelativePose(
            parameters, robust::SampleConsensusType::RANSAC, data, &pose, &summary));
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
    state.counters["iterations"] = summary.numIterations;
}
BENCHMARK(BM_FivePointRansac75Iterations)->Unit(benchmark::kMicrosecond);

} // namespace
