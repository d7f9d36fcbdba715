// The status of replayed outputs when the cameras contribute nothing: after
// the tracking-quality window without a visual update no output is called
// TRACKING, and the replay ends with exit 1 and the reason.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tests/support/malformed_recording.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temporary_directory.hpp"

namespace tracking_status_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace malformed = test::malformed;

// The estimator's visual-update window at 30 Hz (0.25 s + 5 frames), with a
// frame of margin.
constexpr double WINDOW_SECONDS = 0.25 + 6.0 / 30.0;

struct ReplayRun {
    test::ProgramResult result;
    std::vector<json> outputs;
    double firstFrameTime = 0.0;
};

double firstFrameTime(const fs::path &folder) {
    std::istringstream lines(malformed::readText(folder / "data.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        const json value = json::parse(line);
        if (value.contains("frames")) return value["time"].get<double>();
    }
    return 0.0;
}

// Replays the base recording after `mutate`, delivering outputs in every
// status so that their labels can be read.
ReplayRun replay(const std::function<void(const fs::path &)> &mutate) {
    test::TemporaryDirectory temporary;
    const fs::path folder = temporary.path() / "recording";
    fs::copy(malformed::baseRecording(malformed::Base::MONO), folder, fs::copy_options::recursive);
    mutate(folder);
    const fs::path config = temporary.path() / "caller.yaml";
    malformed::writeText(config, "outputInAnyStatus: true\n");
    const fs::path outputs = temporary.path() / "outputs.jsonl";
    ReplayRun run;
    run.result = test::runProgram({malformed::replayProgram(), "--config", config.string(), "-o",
                                   outputs.string(), folder.string()},
                                  temporary.path().string(), 120.0);
    std::istringstream lines(malformed::readText(outputs));
    std::string line;
    while (std::getline(lines, line)) run.outputs.push_back(json::parse(line));
    run.firstFrameTime = firstFrameTime(folder);
    return run;
}

std::size_t countStatus(const std::vector<json> &outputs, const char *status) {
    return static_cast<std::size_t>(std::count_if(
        outputs.begin(), outputs.end(), [&](const json &o) { return o["status"] == status; }));
}

void replaceVideo(const fs::path &folder, const std::vector<cv::Mat> &frames) {
    test::writeRawVideo((folder / "data.bin").string(), frames, "gray", 30);
}

std::vector<cv::Mat> blackFrames() {
    return std::vector<cv::Mat>(60, cv::Mat::zeros(96, 128, CV_8UC1));
}

std::vector<cv::Mat> noiseFrames() {
    cv::RNG random(7);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 60; ++i) {
        cv::Mat frame(96, 128, CV_8UC1);
        random.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(frame);
    }
    return frames;
}

struct BlindCase {
    const char *name;
    std::function<void(const fs::path &)> mutate;
    // The reason the replay gives.
    const char *reason;
};

class TrackingStatus : public testing::TestWithParam<BlindCase> {};

TEST_P(TrackingStatus, IsNotTrackingWithoutVisualUpdatesAndTheReplayFails) {
    const BlindCase &c = GetParam();
    const ReplayRun run = replay(c.mutate);
    const std::string &errors = run.result.errors;
    ASSERT_FALSE(run.result.timedOut) << errors;
    ASSERT_EQ(run.result.signal, 0) << errors;
    EXPECT_EQ(run.result.exitCode, 1) << errors;
    EXPECT_NE(errors.find("the cameras contributed nothing"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    // The IMU still gives outputs; past the window none is called tracking.
    ASSERT_FALSE(run.outputs.empty()) << errors;
    for (const json &output : run.outputs) {
        if (output["time"].get<double>() > run.firstFrameTime + WINDOW_SECONDS) {
            EXPECT_NE(output["status"], "TRACKING") << output.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blind, TrackingStatus,
    testing::Values(
        BlindCase{"BlackVideo", [](const fs::path &f) { replaceVideo(f, blackFrames()); },
                  "every camera frame is uniform"},
        BlindCase{"NoFeatures",
                  [](const fs::path &f) { malformed::addSetting(f, "maxTrackedFeatures: 0"); },
                  "no features were detected (setting `maxTrackedFeatures` is 0)"},
        BlindCase{"NoiseVideo", [](const fs::path &f) { replaceVideo(f, noiseFrames()); },
                  "the visual updates could use none of them"}),
    [](const testing::TestParamInfo<BlindCase> &info) { return std::string(info.param.name); });

// The unchanged recording: its outputs stay TRACKING and the replay succeeds.
TEST(TrackingStatusOfAGoodRecording, StaysTracking) {
    const ReplayRun run = replay([](const fs::path &) {});
    const std::string &errors = run.result.errors;
    ASSERT_EQ(run.result.exitCode, 0) << errors;
    EXPECT_EQ(errors.find("the cameras contributed nothing"), std::string::npos) << errors;
    const std::size_t tracking = countStatus(run.outputs, "TRACKING");
    EXPECT_GT(tracking, run.outputs.size() / 2) << errors;
    // Once tracking, it stays so to the end.
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(run.outputs.back()["status"], "TRACKING") << errors;
}

} // namespace
} // namespace tracking_status_test
