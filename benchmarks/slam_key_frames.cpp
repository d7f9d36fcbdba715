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
// odometry alone, for its trajectory error. Each step is timed with the
// process CPU clock around the synchronous SLAM's process() (helper threads
// included; OpenCV runs on one thread); the shutdown (final adjustment) is
// reported apart. The sequence is rendered once, outside the timing.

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

#include "odometry/control.hpp"
#include "odometry/session.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "slam/sync_slam_components.hpp"
#include "tests/odometry/sequence_run.hpp"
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

const test::SyntheticSequence &handheldStereo() {
    static const test::SyntheticSequence sequence =
        test::makeSyntheticSequence(test::handheldSpec(test::Handheld::STEREO, 20.0));
    return sequence;
}

struct Row {
    const char *name;
    bool useSlam;
    bool builtIns;
    bool placeRecognition;
    bool localBa;
};

void runRow(benchmark::State &state, const Row &row) {
    cv::setNumThreads(1);
    const test::SyntheticSequence &sequence = handheldStereo();
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.slam.useSlam = row.useSlam;
    parameters.slam.asyncSlam = false;
    parameters.slam.asyncSlamResults = false;
    parameters.slam.localBaEnabled = row.localBa;
    parameters.slam.loopClosureEnabled = row.placeRecognition;

    SlamTimes times;
    double runSeconds = 0.0;
    std::vector<test::OutputCopy> outputs;
    test::RunOptions options;
    options.components = [&] {
        odometry::ControlComponents components = odometry::defaultControlComponents();
        components.ekfSession = [&](const odometry::Parameters &p, api::OutputProcessor *outputProcessor,
                                    odometry::Barometer *barometer) {
            odometry::Session::Components parts;
            parts.slam = [&](const odometry::Parameters &sp, api::OutputProcessor *processor) {
                return slam::createAsyncSlam(
                    sp, processor,
                    [&](const odometry::Parameters &q, const slam::Slam::Input &first, api::OutputProcessor *out,
                        slam::DebugPublisher *publisher) -> std::unique_ptr<slam::SyncSlam> {
                        slam::SyncSlamComponents slamParts;
                        if (row.builtIns) slamParts = slam::defaultSyncSlamComponents(q);
                        return std::make_unique<TimedSyncSlam>(
                            slam::createSyncSlam(q, first, out, publisher, std::move(slamParts)), times);
                    });
            };
            return std::unique_ptr<odometry::EkfBackEnd>(
                odometry::Session::create(p, outputProcessor, barometer, parts));
        };
        return components;
    };
    for (auto _ : state) {
        times = SlamTimes();
        const double start = processCpuSeconds();
        outputs = test::runThroughControl(sequence, parameters, options);
        runSeconds = processCpuSeconds() - start;
    }

    std::vector<double> steps = times.stepSeconds;
    std::sort(steps.begin(), steps.end());
    const double total = std::accumulate(steps.begin(), steps.end(), 0.0);
    const auto quantile = [&](double q) {
        return steps.empty() ? 0.0 : steps[std::min(steps.size() - 1, std::size_t(q * double(steps.size())))];
    };
    const double mean = steps.empty() ? 0.0 : total / double(steps.size());
    const test::TrajectoryError error =
        test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
    state.counters["keyFrames"] = double(steps.size());
    state.counters["msPerKeyFrame"] = 1e3 * mean;
    state.counters["slamShare"] = total / runSeconds;
    const double frameMs = 1e3 * runSeconds / double(sequence.frameTimes.size());
    std::printf("| %-52s | %4zu | %7.1f | %7.1f | %7.1f | %7.1f | %6.1f | %5.1f %% | %7.1f | %6.3f |\n", row.name,
                steps.size(), 1e3 * mean, 1e3 * quantile(0.5), 1e3 * quantile(0.9),
                steps.empty() ? 0.0 : 1e3 * steps.back(), 1e3 * times.shutdownSeconds, 100.0 * total / runSeconds,
                frameMs, error.rmsError);
    std::fflush(stdout);
}

void printHeader() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    std::printf("\nSLAM CPU per key frame, hand-held stereo walk 640x480, 20 s (ms CPU; final = shutdown;"
                " share = SLAM steps / whole run; run = whole run per frame; RMS = trajectory error)\n");
    std::printf("| %-52s | %4s | %7s | %7s | %7s | %7s | %6s | %7s | %7s | %6s |\n", "SLAM step with", "KFs", "mean",
                "median", "p90", "max", "final", "share", "run", "RMS m");
    std::printf("|%s|------|---------|---------|---------|---------|--------|---------|---------|--------|\n",
                std::string(54, '-').c_str());
}

const Row ROWS[] = {
    {"(no SLAM: odometry alone)", false, false, false, false},
    {"depth-track map points, local BA", true, false, false, true},
    {"descriptor map points, local BA", true, true, false, true},
    {"descriptor map points, place recognition, local BA", true, true, true, true},
    {"descriptor map points, place recognition, no BA", true, true, true, false},
};

void BM_SlamKeyFrames(benchmark::State &state) {
    printHeader();
    runRow(state, ROWS[state.range(0)]);
}
BENCHMARK(BM_SlamKeyFrames)->DenseRange(0, 4)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
