// A generated stereo recording replayed through the public interface and the
// full odometry: the outputs reach TRACKING, the final position lies within
// 1 % of the path length of the ground truth, and two replays of the same
// recording give the same outputs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/synthetic/trajectory_error.hpp"
#include "odometry/control.hpp"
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

} // namespace

TEST(ReplayEndToEnd, StereoRecordingIsTracked) {
    if (!odometry::defaultControlComponents().ekfSession) {
        GTEST_SKIP() << "this build has no odometry back end (EKF session) yet, so a replay "
                        "produces no poses";
    }
    test::TemporaryDirectory temporary;
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw video" : "mp4 video");
        test::RecordingSpec spec;
        spec.width = 160;
        spec.height = 120;
        spec.stereo = true;
        spec.frameRate = 20.0;
        spec.frameCount = 60;
        spec.imuRate = 200.0;
        spec.rawVideo = raw;
        const std::string folder = (temporary.path() / (raw ? "raw" : "mp4")).string();
        test::writeRecording(folder, spec);
        const std::vector<tervalo::Pose> truth =
            test::readGroundTruth(folder + "/groundtruth.jsonl");

        const ReplayResult first = replayFolder(folder);
        if (first.tracking.empty()) {
            ADD_FAILURE() << first.json.size() << " outputs, none TRACKING";
            continue;
        }
        const test::TrajectoryError error = test::compareTrajectory(first.tracking, truth);
        EXPECT_LT(error.finalError, 0.01 * error.pathLength)
            << "final error " << error.finalError << " m over a path of " << error.pathLength
            << " m";

        const ReplayResult second = replayFolder(folder);
        EXPECT_EQ(second.json, first.json);
    }
}
