// Synthetic sequences (30 Hz frames, 200 Hz consumer-grade IMU) run as fast as
// possible through odometry::Control without the "vio" thread and with OpenCV
// on one thread: 20 s of the room at 256 x 192 (the end-to-end tests' data)
// and 20 s of the hand-held walk at 640 x 480 (rotated IMU mount with biases,
// exposure steps), stereo and mono. The figure that matters is the
// real-time ratio on one core: seconds of data per CPU second of the process
// (all its threads, so nothing hides on another core); wall-clock figures on
// a shared machine are noisy. The per-stage CPU times come from the system's
// own timing statistics ("VIO functions": IMU propagation, tracker including
// the duplicate-frame check, visual update); "other" is the rest of the
// process time. The sequences are rendered once, outside the timing. The
// 640 x 480 runs come with the defaults and with the "fast-vio" set.
//
// Instruction counts, which a shared machine does not disturb: run under
// `valgrind --tool=callgrind --instr-atstart=no` (with --benchmark_filter to
// pick one sequence); only the first run of each sequence is instrumented,
// so the rendering and the repeated runs stay out of the counts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION do {} while (0)
#define CALLGRIND_STOP_INSTRUMENTATION do {} while (0)
#endif

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_dense_kernels.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"
#include "util/timing_stats.hpp"

namespace {

struct SequenceSize {
    int width;
    int height;
};

constexpr SequenceSize SMALL{256, 192};
constexpr SequenceSize VGA{640, 480};

struct RenderedSequence {
    test::SyntheticSequence sequence;
    double renderSeconds = 0.0;
};

test::RecordingSpec sequenceSpec(SequenceSize size, bool stereo) {
    // What users run at full size: a person walking with the camera.
    test::RecordingSpec setup =
        size.width == VGA.width
            ? test::handheldSpec(stereo ? test::Handheld::STEREO : test::Handheld::MONO, 20.0)
            : test::roomSequenceSpec(stereo);
    setup.width = size.width;
    setup.height = size.height;
    return setup;
}

// One rendered sequence at a time: a 640 x 480 stereo one holds about 370 MB.
const RenderedSequence &rendered(SequenceSize size, bool stereo) {
    static std::unique_ptr<RenderedSequence> cached;
    static std::tuple<int, int, bool> cachedKey{0, 0, false};
    const std::tuple<int, int, bool> key{size.width, size.height, stereo};
    if (!cached || cachedKey != key) {
        cached.reset();
        cached = std::make_unique<RenderedSequence>();
        cachedKey = key;
        const auto start = std::chrono::steady_clock::now();
        cached->sequence = test::makeSyntheticSequence(sequenceSpec(size, stereo));
        cached->renderSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return *cached;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The stages as the session records them, in report order.
constexpr const char *STAGES[] = {"IMU propagation", "tracker", "visual update"};

// The figures of one run of a sequence.
struct SequenceRun {
    double cpuSeconds = 0.0;
    double wallSeconds = 0.0;
    std::map<std::string, double> stageSeconds;
    std::vector<test::OutputCopy> outputs;
};

SequenceRun runOnce(const test::SyntheticSequence &sequence,
                    const odometry::Parameters &parameters) {
    SequenceRun run;
    util::TimingStats::createGlobal(false);
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    run.outputs = test::runThroughControl(sequence, parameters);
    run.cpuSeconds = processCpuSeconds() - cpuStart;
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const std::shared_ptr<util::TimingStats> stats =
        util::TimingStats::get(util::TimingStats::Slot::VioFunctions);
    for (const char *stage : STAGES) {
        if (const std::optional<util::TimingStats::Entry> entry = stats->entry(stage)) {
            run.stageSeconds[stage] = entry->sum;
        }
    }
    util::TimingStats::clearGlobal();
    return run;
}

// The settings of a run: the sequence's own, with the named parameter set
// applied when `set` is not empty.
odometry::Parameters runParameters(const test::SyntheticSequence &sequence,
                                   const std::string &set) {
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    if (!set.empty()) {
        std::istringstream yaml("parameterSets: [" + set + "]\n");
        odometry::readParametersFromYaml(parameters, yaml);
    }
    parameters.odometry.vioThread = false;
    return parameters;
}

// Every iteration is one run; the figures printed are those of the run with
// the least CPU time (the others lost time to the shared machine).
void runSequence(benchmark::State &state, SequenceSize size, bool stereo,
                 const std::string &set = "") {
    cv::setNumThreads(1);
    const RenderedSequence &data = rendered(size, stereo);
    const test::SyntheticSequence &sequence = data.sequence;
    const odometry::Parameters parameters = runParameters(sequence, set);
    const double duration = sequence.frameTimes.back() - sequence.frameTimes.front();
    std::optional<SequenceRun> best;
    bool first = true;
    for (auto _ : state) {
        if (first) CALLGRIND_START_INSTRUMENTATION;
        SequenceRun run = runOnce(sequence, parameters);
        if (first) CALLGRIND_STOP_INSTRUMENTATION;
        first = false;
        if (!best || run.cpuSeconds < best->cpuSeconds) best = std::move(run);
    }
    const double cpuSeconds = best->cpuSeconds;
    const double frames = static_cast<double>(sequence.frameTimes.size());
    const double ratio = duration / cpuSeconds;
    double staged = 0.0;
    for (const auto &[stage, seconds] : best->stageSeconds) staged += seconds;
    state.counters["realTimeRatio"] = ratio;
    state.counters["cpuMsPerFrame"] = 1e3 * cpuSeconds / frames;
    state.counters["wallRealTimeRatio"] = duration / best->wallSeconds;
    state.counters["outputs"] = static_cast<double>(best->outputs.size());
    const test::TrajectoryError error = test::trajectoryError(
        test::trackedPoses(best->outputs), test::groundTruthPoses(sequence));
    state.counters["rmsErrorMetres"] = error.rmsError;
    // Sum of every output position: shows at a glance whether a change of
    // the code changed the results at all.
    double checksum = 0.0;
    for (const test::OutputCopy &output : best->outputs) checksum += output.position.sum();
    state.counters["renderSeconds"] = data.renderSeconds;
    const std::string rig = std::string(stereo ? "stereo" : "mono") + (set.empty() ? "" : " ") + set;
    std::printf("%dx%d %s at 30 Hz: %.2f x real time on one core (%.2f ms CPU per frame, "
                "wall %.2f x; best of %d runs; rendering took %.1f s)\n",
                size.width, size.height, rig.c_str(), ratio, 1e3 * cpuSeconds / frames,
                duration / best->wallSeconds, static_cast<int>(state.iterations()),
                data.renderSeconds);
    std::printf("  trajectory RMS error %.4f m over %zu poses, final %.4f m (output checksum "
                "%.17g)\n",
                error.rmsError, error.count, error.finalError, checksum);
    std::printf("  filter's dense products: %s\n",
                odometry::denseKernelsUseAvx2() ? "AVX2 and FMA" : "portable");
    std::printf("  stage            ms CPU per frame   share\n");
    for (const char *stage : STAGES) {
        const double seconds = best->stageSeconds[stage];
        std::printf("  %-16s %10.3f %12.1f %%\n", stage, 1e3 * seconds / frames,
                    100.0 * seconds / cpuSeconds);
    }
    std::printf("  %-16s %10.3f %12.1f %%\n", "other", 1e3 * (cpuSeconds - staged) / frames,
                100.0 * (cpuSeconds - staged) / cpuSeconds);
    std::fflush(stdout);
}

void BM_StereoSequence(benchmark::State &state) { runSequence(state, SMALL, true); }
BENCHMARK(BM_StereoSequence)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MonoSequence(benchmark::State &state) { runSequence(state, SMALL, false); }
BENCHMARK(BM_MonoSequence)->Unit(benchmark::kMillisecond)->Iterations(2);

// The full-size runs, best of three, with the defaults and with the speed
// set; each rig is rendered once for both.
void BM_Stereo640x480(benchmark::State &state) { runSequence(state, VGA, true); }
BENCHMARK(BM_Stereo640x480)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Stereo640x480FastVio(benchmark::State &state) {
    runSequence(state, VGA, true, "fast-vio");
}
BENCHMARK(BM_Stereo640x480FastVio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Mono640x480(benchmark::State &state) { runSequence(state, VGA, false); }
BENCHMARK(BM_Mono640x480)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Mono640x480FastVio(benchmark::State &state) {
    runSequence(state, VGA, false, "fast-vio");
}
BENCHMARK(BM_Mono640x480FastVio)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
