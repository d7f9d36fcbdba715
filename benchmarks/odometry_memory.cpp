// Whether the odometry's memory stays flat over a long run: the 20 s room
// sequence at 640 x 480 stereo (30 Hz frames, 200 Hz IMU) fed 30 times in a
// row through odometry::Control without the "vio" thread, 10 minutes of data
// (the motion jumps back to its start at every pass, as a looped recording
// does). Reports the process's peak resident memory after the first minute
// and at the end, and the same peaks above the memory held before the run
// (the rendered images): flat means the end figure is within 10 % of the
// one-minute figure.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"

namespace {

// A field of /proc/self/status in MiB ("VmHWM" peak, "VmRSS" current).
double statusMiB(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0.0;
}

// Lets the next peak be measured from the current resident size on.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void BM_StereoMemoryTenMinutes(benchmark::State &state) {
    cv::setNumThreads(1);
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.width = 640;
    setup.height = 480;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    const double passSeconds = sequence.gyroscope.back().time;
    constexpr int PASSES = 30;
    // Passes that make the first minute.
    const int firstMinute = static_cast<int>(60.0 / passSeconds + 0.5);

    for (auto _ : state) {
        resetPeak();
        const double before = statusMiB("VmRSS");
        double peakAtMinute = 0.0;
        std::size_t outputs = 0;
        test::RunOptions options;
        options.passes = PASSES;
        options.countOnly = true;
        options.outputCount = &outputs;
        options.afterPass = [&](int pass) {
            if (pass + 1 == firstMinute) peakAtMinute = statusMiB("VmHWM");
        };
        test::runThroughControl(sequence, parameters, options);
        const double peakAtEnd = statusMiB("VmHWM");
        const double minutes = PASSES * passSeconds / 60.0;
        state.counters["peakMiBAtOneMinute"] = peakAtMinute;
        state.counters["peakMiBAtEnd"] = peakAtEnd;
        state.counters["growth"] = peakAtEnd / peakAtMinute;
        state.counters["outputs"] = static_cast<double>(outputs);
        std::printf("640x480 stereo, %.1f minutes of data: peak RSS %.1f MiB after 1 minute, "
                    "%.1f MiB at the end (%+.1f %%); above the %.1f MiB held before the run: "
                    "%.1f MiB and %.1f MiB (%+.1f %%); %zu outputs\n",
                    minutes, peakAtMinute, peakAtEnd, 100.0 * (peakAtEnd / peakAtMinute - 1.0),
                    before, peakAtMinute - before, peakAtEnd - before,
                    100.0 * ((peakAtEnd - before) / (peakAtMinute - before) - 1.0), outputs);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_StereoMemoryTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
