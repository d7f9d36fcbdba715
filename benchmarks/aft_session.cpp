// Frames per second of the AFT session beside the EKF session on the same
// data, through odometry::Control without the "vio" thread and with OpenCV
// on one thread: 20 s of the rendered stereo room (256 x 192, 30 Hz frames,
// 200 Hz IMU with realistic errors; the end-to-end tests' sequence) and 20 s
// of the stereo hand-held walk at 640 x 480 (rotated IMU mount with biases,
// exposure steps). Reported
// per back end: frames per CPU second of the process (all threads) and per
// wall second, and the final position error in % of the path length (first
// poses aligned), so that speed is never read without accuracy. The
// sequence is rendered once, outside the timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "api/control_components.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

// One rendered sequence at a time (a 640 x 480 stereo one holds about 370 MB).
const test::SyntheticSequence &rendered(bool handheld) {
    static std::unique_ptr<test::SyntheticSequence> cached;
    static bool cachedHandheld = false;
    if (!cached || cachedHandheld != handheld) {
        cached.reset();
        cached = std::make_unique<test::SyntheticSequence>(test::makeSyntheticSequence(
            handheld ? test::handheldSpec(test::Handheld::STEREO, 20.0) : test::roomSequenceSpec(true)));
        cachedHandheld = handheld;
    }
    return *cached;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void runSession(benchmark::State &state, bool aft, bool handheld) {
    cv::setNumThreads(1);
    const test::SyntheticSequence &sequence = rendered(handheld);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.slam.useAft = aft;
    test::RunOptions options;
    // The public interface's components, with the AFT session of `useAft`.
    options.components = [] { return api::sessionControlComponents(); };
    double cpu = 0.0, wall = 0.0, errorPercent = 0.0;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        const std::vector<test::OutputCopy> outputs = test::runThroughControl(sequence, parameters, options);
        cpu += processCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const test::TrajectoryError error =
            test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
        errorPercent = 100.0 * error.finalError / sequence.pathLength;
    }
    const double frames = static_cast<double>(sequence.frameTimes.size() * state.iterations());
    state.counters["fps_cpu"] = frames / cpu;
    state.counters["fps_wall"] = frames / wall;
    state.counters["error_pct"] = errorPercent;
}

void BM_EkfSessionStereoRoom(benchmark::State &state) { runSession(state, false, false); }
void BM_AftSessionStereoRoom(benchmark::State &state) { runSession(state, true, false); }
void BM_EkfSessionStereoHandheldVga(benchmark::State &state) { runSession(state, false, true); }
void BM_AftSessionStereoHandheldVga(benchmark::State &state) { runSession(state, true, true); }

BENCHMARK(BM_EkfSessionStereoRoom)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_AftSessionStereoRoom)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_EkfSessionStereoHandheldVga)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_AftSessionStereoHandheldVga)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
