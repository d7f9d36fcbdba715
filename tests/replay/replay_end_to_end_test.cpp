// A generated stereo recording replayed through the public interface and the
// full odometry: the outputs reach TRACKING, the final position lies within
// 1 % of the path length of the ground truth, and two replays of the same
// recording give the same outputs.

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/synthetic/trajectory_error.hpp"
#include "tervalo/replay.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

struct ReplayResult {
    std::vector<std::string> json;
    std::vector<tervalo::Pose> tracking;
};

ReplayResult replayFolder(const std::string &folder) {
    ReplayResult result;
    std::mutex mutex;
    std::unique_ptr<tervalo::Replay> replay =
        tervalo::Replay::builder(folder, tervalo::Vio::builder()).build();
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        result.json.push_back(output->asJson());
        if (output->status == tervalo::TrackingStatus::TRACKING)
            result.tracking.push_back(output->pose);
    });
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    replay.reset();
    return result;
}

// The tracked poses against the truth, aligned by yaw and translation over
// the whole run.
test::TrajectoryError alignedError(const std::vector<tervalo::Pose> &tracking,
                                   const std::vector<tervalo::Pose> &truth) {
    std::vector<test::TimedPose> estimate, truePoses;
    for (const tervalo::Pose &pose : tracking) estimate.push_back(test::toTimedPose(pose));
    for (const tervalo::Pose &pose : truth) truePoses.push_back(test::toTimedPose(pose));
    return test::alignedTrajectoryError(estimate, truePoses);
}

} // namespace

TEST(ReplayEndToEnd, StereoRecordingIsTracked) {
    test::TemporaryDirectory temporary;
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw video" : "mp4 video");
        // 10 s of the odometry's end-to-end room sequence (a path of about 10 m).
        test::RecordingSpec setup = test::roomSequenceSpec(true);
        setup.frameCount = 300;
        setup.rawVideo = raw;
        const std::string folder = (temporary.path() / (raw ? "raw" : "mp4")).string();
        test::writeRecording(folder, setup);
        const std::vector<tervalo::Pose> truth =
            test::readGroundTruth(folder + "/groundtruth.jsonl");

        // The second replay runs beside the first: the sessions share nothing.
        std::future<ReplayResult> secondRun =
            std::async(std::launch::async, [&folder] { return replayFolder(folder); });
        const ReplayResult first = replayFolder(folder);
        const ReplayResult second = secondRun.get();
        if (first.tracking.empty()) {
            ADD_FAILURE() << first.json.size() << " outputs, none TRACKING";
            continue;
        }
        // The whole run against the truth: aligned at the first pose alone,
        // the start-up tilt of that pose would swing the whole path (about
        // 0.9 % of it, from one draw of the tracks to the next).
        const test::TrajectoryError error = alignedError(first.tracking, truth);
        // Every tracked output was compared, and tracking lasts to the last frame.
        EXPECT_EQ(error.count, first.tracking.size());
        EXPECT_NEAR(first.tracking.back().time, truth.back().time, 1e-6);
        std::printf("%s: %zu outputs, %zu tracking; error %.4f m RMS, %.4f m final over a path of "
                    "%.3f m (%.2f %%, %.2f %%)\n",
                    raw ? "raw video" : "mp4 video", first.json.size(), first.tracking.size(),
                    error.rmsError, error.finalError, error.pathLength,
                    100.0 * error.rmsError / error.pathLength,
                    100.0 * error.finalError / error.pathLength);
        EXPECT_LT(error.rmsError, 0.01 * error.pathLength)
            << "error " << error.rmsError << " m RMS over a path of " << error.pathLength << " m";
        EXPECT_LT(error.finalError, 0.01 * error.pathLength)
            << "final error " << error.finalError << " m over a path of " << error.pathLength
            << " m";

        EXPECT_EQ(second.json, first.json);
    }
}

// An RGB-D recording: the depth camera shares the grey camera's viewpoint, so
// the calibration's two cameras coincide, which a stereo pair may not.
TEST(ReplayEndToEnd, RgbdRecordingIsTracked) {
    test::TemporaryDirectory temporary;
    test::RecordingSpec setup = test::handheldSpec(test::Handheld::RGBD, 8.0);
    setup.width = 320;
    setup.height = 240;
    const std::string folder = (temporary.path() / "rgbd").string();
    test::writeRecording(folder, setup);
    const std::vector<tervalo::Pose> truth = test::readGroundTruth(folder + "/groundtruth.jsonl");

    const ReplayResult result = replayFolder(folder);
    ASSERT_FALSE(result.tracking.empty()) << result.json.size() << " outputs, none TRACKING";
    const test::TrajectoryError error = alignedError(result.tracking, truth);
    EXPECT_NEAR(result.tracking.back().time, truth.back().time, 1e-6);
    // Tracking from the first second on.
    EXPECT_LT(result.tracking.front().time, truth.front().time + 1.0);
    EXPECT_LT(error.rmsError, 0.01 * error.pathLength)
        << "ATE " << error.rmsError << " m over a path of " << error.pathLength << " m";
}
