// The synthetic stereo room sequence through the public interface: frames
// and IMU samples in, public outputs (with their JSON form) out, within the
// accuracy bound of the odometry's own end-to-end test.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tervalo/vio.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

// What the test keeps of an output: the session's output pool stays free.
struct PublicOutput {
    tervalo::TrackingStatus status = tervalo::TrackingStatus::INIT;
    int tag = 0;
    tervalo::Pose pose;
    std::string json;
};

TEST(VioEndToEnd, StereoSequenceTracksWithinOnePercent) {
    // The session reads ../data/cmd.json: run where there is none.
    test::TemporaryDirectory directory;
    test::WorkingDirectory workingDirectory{directory.path() / "run"};

    const test::RecordingSpec setup = test::roomSequenceSpec(true);
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    std::mutex mutex;
    std::vector<PublicOutput> outputs;
    {
        // Synchronous processing: every fed frame is processed before the
        // session closes.
        std::unique_ptr<tervalo::Vio> vio = tervalo::Vio::builder()
                                                .setCalibrationJSON(sequence.calibrationJson)
                                                .setConfigurationYAML(sequence.configurationYaml +
                                                                      "vioThread: false\n")
                                                .build();
        vio->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back({output->status, output->tag, output->pose, output->asJson()});
        });
        test::feedSequence(*vio, sequence, setup);
    }

    std::vector<test::TimedPose> estimate;
    double firstTracking = -1.0;
    for (const PublicOutput &output : outputs) {
        EXPECT_TRUE(nlohmann::json::accept(output.json)) << output.json;
        ASSERT_GE(output.tag, 0);
        ASSERT_LT(output.tag, static_cast<int>(sequence.frameTimes.size()));
        EXPECT_EQ(output.pose.time, sequence.frameTimes[static_cast<std::size_t>(output.tag)]);
        if (output.status != tervalo::TrackingStatus::TRACKING) continue;
        if (firstTracking < 0.0) firstTracking = output.pose.time;
        estimate.push_back(test::toTimedPose(output.pose));
    }
    ASSERT_FALSE(estimate.empty());
    EXPECT_LE(firstTracking, 3.0);
    std::vector<test::TimedPose> truth;
    for (const tervalo::Pose &pose : sequence.groundTruth) truth.push_back(test::toTimedPose(pose));
    const test::TrajectoryError error = test::trajectoryError(estimate, truth);
    std::printf("public API: %zu outputs, %zu tracking from %.3f s; path %.2f m, final error "
                "%.3f m (%.2f %%), RMS %.3f m\n",
                outputs.size(), estimate.size(), firstTracking, sequence.pathLength,
                error.finalError, 100.0 * error.finalError / sequence.pathLength, error.rmsError);
    EXPECT_LT(error.finalError, 0.01 * sequence.pathLength);
    // Every tracked pose was compared, and tracking lasts to the last frame.
    EXPECT_EQ(error.count, estimate.size());
    EXPECT_EQ(estimate.back().time, sequence.frameTimes.back());
    EXPECT_EQ(outputs.back().tag, static_cast<int>(sequence.frameTimes.size()) - 1);
}

} // namespace
