// Bundle adjustment of the SLAM map on Ceres Solver and on the own solver: one local BA (window of
// 4 key frames, at most 600 map points, 6 fixed covisible key frames) and one
// global BA over 100 key frames, key frames 0.5 m apart on a 640x480 camera
// (focal length 500) with 1 pixel of observation noise and starting values
// perturbed from the truth. Each
// iteration restores the perturbed map (untimed) and runs one adjustment,
// building the problem, solving it (5 iterations, the default) and cleaning.

#include <vector>

#include <benchmark/benchmark.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

// A 640x480 camera with a focal length of 500 pixels.
constexpr double PIXEL_NOISE = 1.0 / 500.0;
constexpr double FIELD_OF_VIEW = 320.0 / 500.0;

// The map's values, to put back before each run.
struct Snapshot {
    std::vector<util::SE3> poses;
    std::vector<std::pair<int, Eigen::Vector3d>> points;

    explicit Snapshot(slam::Map &map) {
        for (const auto &[id, keyFrame] : map.keyFrames()) poses.push_back(keyFrame.pose);
        for (const auto &[id, point] : map.mapPoints()) points.emplace_back(id, point.position);
    }
    void restore(slam::Map &map) const {
        for (auto &[id, keyFrame] : map.keyFrames()) keyFrame.pose = poses[id];
        for (const auto &[id, position] : points) {
            if (map.hasMapPoint(id)) map.mapPoint(id).position = position;
        }
    }
};

int observations(const slam::Map &map) {
    int count = 0;
    for (const auto &[id, keyFrame] : map.keyFrames()) count += int(map.keyFrameMapPointIds(id).size());
    return count;
}

void run(benchmark::State &state, const test::SyntheticMapOptions &options, bool local) {
    const bool ownSolver = state.range(0) != 0;
    test::SyntheticMap synthetic(options);
    slam::Map &map = synthetic.map();
    synthetic.perturb(0.02, 0.005, 0.05);
    const Snapshot start(map);

    odometry::Parameters parameters;
    parameters.slam.localBaEnabled = true;
    parameters.slam.localBaWindow = 4;
    parameters.slam.baMaxMapPoints = 600;
    parameters.slam.useAftSolver = ownSolver;
    const auto adjuster = slam::BundleAdjuster::create(parameters);
    // Prefer map points that more key frames observe.
    const slam::BundleAdjuster::ScoreFunction score = [&map](int id, const slam::MapSlice::Builder &) {
        return float(map.mapPointObservationCount(id));
    };

    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        start.restore(map);
        state.ResumeTiming();
        status = local ? adjuster->localBundleAdjustment(map, -1, score) : adjuster->globalBundleAdjustment(map);
    }
    state.counters["status"] = status;
    state.counters["keyFrames"] = double(map.keyFrameCount());
    state.counters["mapPoints"] = double(map.mapPointCount());
    state.counters["observations"] = observations(map);
    if (!local) state.counters["keyFrameErrorMm"] = 1e3 * synthetic.keyFrameError();
}

void BM_LocalBundleAdjustment(benchmark::State &state) {
    test::SyntheticMapOptions options;
    options.keyFrames = 30;
    options.points = 3000;
    options.step = 0.5;
    options.observationNoise = PIXEL_NOISE;
    options.fieldOfView = FIELD_OF_VIEW;
    run(state, options, true);
}
// Argument: 0 Ceres Solver, 1 the own solver (double precision).
BENCHMARK(BM_LocalBundleAdjustment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GlobalBundleAdjustment(benchmark::State &state) {
    test::SyntheticMapOptions options;
    options.keyFrames = 100;
    options.points = 10000;
    options.step = 0.5;
    options.observationNoise = PIXEL_NOISE;
    options.fieldOfView = FIELD_OF_VIEW;
    run(state, options, false);
}
BENCHMARK(BM_GlobalBundleAdjustment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
