// tervalo_sample: the bundled sample. "generate" writes a short synthetic
// stereo recording (a textured room crossed on a smooth 3-D path, with the
// noise and biases of a consumer IMU) with its ground truth; "evaluate"
// compares a replay's outputs with that ground truth and prints the final
// position and its error.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/trajectory_error.hpp"

namespace {

const char *const USAGE = "Usage: tervalo_sample generate <recording folder>\n"
                          "       tervalo_sample evaluate <recording folder> <outputs.jsonl>\n";

// The sample recording: 10 s of the room seen by a stereo pair of 256 x 192
// grey cameras at 30 Hz, with a 200 Hz IMU.
test::RecordingSpec sampleSpec() {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 300;
    setup.rawVideo = true;
    return setup;
}

int generate(const std::string &folder) {
    std::filesystem::remove_all(folder);
    const test::RecordingSpec setup = sampleSpec();
    const test::SyntheticSequence sequence = test::writeRecording(folder, setup);
    std::printf("Wrote a %d-frame stereo recording (%.1f s) to %s\n", setup.frameCount,
                sequence.frameTimes.back(), folder.c_str());
    return 0;
}

// The frames lines of the recording's data.jsonl.
std::size_t countRecordedFrames(const std::string &folder) {
    std::ifstream file(folder + "/data.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.find("\"frames\"") != std::string::npos) ++count;
    }
    return count;
}

int evaluate(const std::string &folder, const std::string &outputs) {
    const auto truth = test::readGroundTruth(folder + "/groundtruth.jsonl");
    const auto estimate = test::readTrackingPoses(outputs);
    const std::size_t frames = countRecordedFrames(folder);
    if (estimate.empty()) {
        std::printf("No output reached TRACKING: no trajectory to compare.\n");
        return 1;
    }
    const test::TrajectoryError e = test::compareTrajectory(estimate, truth);
    std::printf("Outputs in TRACKING: %zu of the recording's %zu frames, from %.2f s to %.2f s\n",
                estimate.size(), frames, estimate.front().time, e.finalTime);
    // An error over a few outputs says nothing about the run.
    if (2 * estimate.size() < frames) {
        std::printf("Most frames have no TRACKING output: the run is not evaluated.\n");
        return 1;
    }
    std::printf("Final position (ground-truth frame): %9.4f %9.4f %9.4f m\n", e.finalPosition.x,
                e.finalPosition.y, e.finalPosition.z);
    std::printf("Ground truth:                       %9.4f %9.4f %9.4f m\n", e.truePosition.x,
                e.truePosition.y, e.truePosition.z);
    std::printf("Final position error: %.4f m (%.2f %% of the %.3f m path)\n", e.finalError,
                100.0 * e.finalError / e.pathLength, e.pathLength);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "generate" && argc == 3) return generate(argv[2]);
        if (command == "evaluate" && argc == 4) return evaluate(argv[2], argv[3]);
    } catch (const std::exception &e) {
        std::cerr << "tervalo_sample: " << e.what() << "\n";
        return 1;
    }
    std::cerr << USAGE;
    return 2;
}
