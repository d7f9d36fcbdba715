// The end-to-end sequence of the odometry tests (20 s of a rendered room at
// 30 Hz, 256 x 192, with a 200 Hz IMU) run as fast as possible through
// odometry::Control without the "vio" thread: the frames processed per
// second and the ratio of the data's duration to the processing time (above
// 1: faster than real time). The sequence is rendered once, outside the
// timing; its rendering time is reported as a counter.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"

namespace {

struct RenderedSequence {
    test::SyntheticSequence sequence;
    double renderSeconds = 0.0;
};

const RenderedSequence &rendered(bool stereo) {
    static std::unique_ptr<RenderedSequence> cache[2];
    std::unique_ptr<RenderedSequence> &entry = cache[stereo ? 1 : 0];
    if (!entry) {
        entry = std::make_unique<RenderedSequence>();
        const auto start = std::chrono::steady_clock::now();
        entry->sequence = test::makeSyntheticSequence(test::roomSequenceSpec(stereo));
        entry->renderSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return *entry;
}

void runSequence(benchmark::State &state, bool stereo) {
    const RenderedSequence &data = rendered(stereo);
    const test::SyntheticSequence &sequence = data.sequence;
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    const double duration = sequence.frameTimes.back();
    double seconds = 0.0;
    std::size_t outputs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        outputs = test::runThroughControl(sequence, parameters).size();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double runs = static_cast<double>(state.iterations());
    const double frames = static_cast<double>(sequence.frameTimes.size());
    state.counters["framesPerSecond"] = frames * runs / seconds;
    state.counters["realTimeRatio"] = duration * runs / seconds;
    state.counters["outputs"] = static_cast<double>(outputs);
    state.counters["renderSeconds"] = data.renderSeconds;
    std::printf("%s: %.1f frames/s, %.2f x real time (rendering took %.2f s)\n",
                stereo ? "stereo" : "mono", frames * runs / seconds, duration * runs / seconds,
                data.renderSeconds);
}

void BM_StereoSequence(benchmark::State &state) { runSequence(state, true); }
BENCHMARK(BM_StereoSequence)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MonoSequence(benchmark::State &state) { runSequence(state, false); }
BENCHMARK(BM_MonoSequence)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
