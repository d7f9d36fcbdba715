// CPU time of the SLAM step per key frame on the realistic sequence: 20 s of
// the hand-held stereo walk at 640 x 480 (30 Hz, consumer-grade IMU on a
// rotated mount, exposure steps), run through odometry::Control as a session
// runs it, with SLAM inline (on the odometry's thread, results taken at a
// fixed frame) so that every CPU second of a step is the step's own.
//
// Each row adds parts to the step: key frames with map points from the
// odometry's depth tracks only; the descriptor map-point creator; place
// recognition (relocalisation and loop closure over the loop-closure steps);
// and the same without local bundle adjustment. The first row runs the
// odometry alone, for its trajectory error; the second submits key frames to
// a SLAM that does nothing, which shows what holding key frames in the
// filter's trail costs (pose feedback is off, so every other row must give
// the odometry that row's errors). Errors are means over five rngSeed values.
// Each step is timed with the process CPU clock around the synchronous SLAM's
// process() (helper threads included; OpenCV runs on one thread); the
// shutdown (final adjustment) is reported apart. The sequence is rendered
// once, outside the timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "slam/sync_slam_components.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/odometry/sync_slam_run.hpp"
#include "tests/support/recording_generator.hpp"

namespace {

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct SlamTimes {
    std::vector<double> stepSeconds;
    double shutdownSeconds = 0.0;
};

// Times every step of the SLAM it wraps, and its shutdown.
class TimedSyncSlam : public slam::SyncSlam {
public:
    TimedSyncSlam(std::unique_ptr<slam::SyncSlam> inner, SlamTimes &times) : inner(std::move(inner)), times(times) {}

    ~TimedSyncSlam() override {
        const double start = processCpuSeconds();
        inner.reset();
        times.shutdownSeconds += processCpuSeconds() - start;
    }

    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const double start = processCpuSeconds();
        const bool done = inner->process(input, result);
        times.stepSeconds.push_back(processCpuSeconds() - start);
        return done;
    }

private:
    std::unique_ptr<slam::SyncSlam> inner;
    SlamTimes &times;
};

class IdleSyncSlam : public slam::SyncSlam {
public:
    bool process(const slam::Slam::Input &, slam::Slam::Result &result) override {
        result.reset();
        return true;
    }
};

const test::SyntheticSequence &handheldStereo() {
    static const test::SyntheticSequence sequence =
        test::makeSyntheticSequence(test::handheldSpec(test::Handheld::STEREO, 20.0));
    return sequence;
}

struct Row {
    const char *name;
    bool useSlam;
    // Submit key frames to a SLAM that does nothing with them.
    bool idle;
    bool builtIns;
    bool placeRecognition;
    bool localBa;
};

// The odometry alone varies by several centimetres between rngSeed values,
// more than the SLAM variants differ: every row runs these seeds and reports
// the mean errors.
constexpr int SEEDS = 5;

// One run of the sequence with one seed.
struct SeedRun {
    SlamTimes times;
    double runSeconds = 0.0;
    test::TrajectoryError error;
};

SeedRun runSeed(const Row &row, int seed) {
    const test::SyntheticSequence &sequence = handheldStereo();
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.odometry.rngSeed = seed;
    parameters.slam.useSlam = row.useSlam;
    parameters.slam.asyncSlam = false;
    parameters.slam.asyncSlamResults = false;
    parameters.slam.localBaEnabled = row.localBa;
    parameters.slam.loopClosureEnabled = row.placeRecognition;

    SeedRun run;
    test::RunOptions options;
    options.components = test::controlWithSyncSlam(
        [&](const odometry::Parameters &q, const slam::Slam::Input &first, api::OutputProcessor *out,
            slam::DebugPublisher *publisher) -> std::unique_ptr<slam::SyncSlam> {
            slam::SyncSlamComponents slamParts;
            if (row.builtIns) slamParts = slam::defaultSyncSlamComponents(q);
            std::unique_ptr<slam::SyncSlam> engine =
                row.idle ? std::make_unique<IdleSyncSlam>()
                         : slam::createSyncSlam(q, first, out, publisher, std::move(slamParts));
            return std::make_unique<TimedSyncSlam>(std::move(engine), run.times);
        });
    const double start = processCpuSeconds();
    const std::vector<test::OutputCopy> outputs = test::runThroughControl(sequence, parameters, options);
    run.runSeconds = processCpuSeconds() - start;
    run.error = test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
    return run;
}

void runRow(benchmark::State &state, const Row &row) {
    cv::setNumThreads(1);
    const test::SyntheticSequence &sequence = handheldStereo();
    std::vector<SeedRun> runs;
    for (auto _ : state) {
        runs.clear();
        for (int seed = 0; seed < SEEDS; ++seed) runs.push_back(runSeed(row, seed));
    }

    // CPU figures over the steps of all seeds; errors averaged over the seeds.
    std::vector<double> steps;
    double runSeconds = 0.0, shutdownSeconds = 0.0, rms = 0.0, drift = 0.0;
    std::string perSeed;
    for (const SeedRun &run : runs) {
        steps.insert(steps.end(), run.times.stepSeconds.begin(), run.times.stepSeconds.end());
        runSeconds += run.runSeconds;
        shutdownSeconds += run.times.shutdownSeconds;
        rms += run.error.rmsError;
        drift += run.error.finalError;
        char text[16];
        std::snprintf(text, sizeof text, "%s%.3f", perSeed.empty() ? "" : " ", run.error.rmsError);
        perSeed += text;
    }
    const double count = double(std::max<std::size_t>(runs.size(), 1));
    std::sort(steps.begin(), steps.end());
    const double total = std::accumulate(steps.begin(), steps.end(), 0.0);
    const auto quantile = [&](double q) {
        return steps.empty() ? 0.0 : steps[std::min(steps.size() - 1, std::size_t(q * double(steps.size())))];
    };
    const double mean = steps.empty() ? 0.0 : total / double(steps.size());
    const double keyFrames = double(steps.size()) / count;
    state.counters["keyFrames"] = keyFrames;
    state.counters["msPerKeyFrame"] = 1e3 * mean;
    state.counters["slamShare"] = runSeconds > 0.0 ? total / runSeconds : 0.0;
    state.counters["rmsMean"] = rms / count;
    state.counters["driftMean"] = drift / count;
    const double frameMs = 1e3 * runSeconds / count / double(sequence.frameTimes.size());
    std::printf("| %-52s | %5.1f | %7.1f | %7.1f | %7.1f | %7.1f | %6.1f | %5.1f %% | %7.1f | %6.3f | %7.3f | %s |\n",
                row.name, keyFrames, 1e3 * mean, 1e3 * quantile(0.5), 1e3 * quantile(0.9),
                steps.empty() ? 0.0 : 1e3 * steps.back(), 1e3 * shutdownSeconds / count,
                runSeconds > 0.0 ? 100.0 * total / runSeconds : 0.0, frameMs, rms / count, drift / count,
                perSeed.c_str());
    std::fflush(stdout);
}

void printHeader() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    std::printf("\nSLAM CPU per key frame, hand-held stereo walk 640x480, 20 s, rngSeed 0-%d (ms CPU over the"
                " steps of all seeds; KFs and final = shutdown per run; share = SLAM steps / whole run; run = whole"
                " run per frame; RMS and drift = trajectory error and final error, means over the seeds)\n",
                SEEDS - 1);
    std::printf("| %-52s | %5s | %7s | %7s | %7s | %7s | %6s | %7s | %7s | %6s | %7s | %s |\n", "SLAM step with",
                "KFs", "mean", "median", "p90", "max", "final", "share", "run", "RMS m", "drift m",
                "RMS m per seed");
    std::printf("|%s|-------|---------|---------|---------|---------|--------|---------|---------|--------|---------|"
                "%s|\n",
                std::string(54, '-').c_str(), std::string(SEEDS * 6 + 1, '-').c_str());
}

const Row ROWS[] = {
    {"(no SLAM: odometry alone)", false, false, false, false, false},
    {"(SLAM does nothing: key frames held only)", true, true, false, false, false},
    {"depth-track map points, local BA", true, false, false, false, true},
    {"descriptor map points, local BA", true, false, true, false, true},
    {"descriptor map points, place recognition, local BA", true, false, true, true, true},
    {"descriptor map points, place recognition, no BA", true, false, true, true, false},
};

void BM_SlamKeyFrames(benchmark::State &state) {
    printHeader();
    runRow(state, ROWS[state.range(0)]);
}
BENCHMARK(BM_SlamKeyFrames)->DenseRange(0, 5)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
