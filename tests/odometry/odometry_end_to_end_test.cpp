// Camera and IMU input through odometry::Control to poses: 20 s of a
// rendered room at 30 Hz with a 200 Hz IMU on a smooth 3-D path, measured
// against the ground truth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/synthetic_trajectory.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

using test::OutputCopy;

struct RunSummary {
    test::TrajectoryError error;
    double pathLength = 0.0;
    double firstTrackingTime = -1.0;
    std::size_t tracked = 0;
};

RunSummary summarize(const test::SyntheticSequence &sequence,
                     const std::vector<OutputCopy> &outputs, const char *label) {
    RunSummary summary;
    summary.pathLength = sequence.pathLength;
    double lastTrackingTime = -1.0;
    for (const OutputCopy &o : outputs) {
        if (o.tracking() && summary.firstTrackingTime < 0.0) summary.firstTrackingTime = o.time;
        if (o.tracking()) lastTrackingTime = o.time;
        summary.tracked += o.tracking() ? 1 : 0;
    }
    // Errors over a part of the run would hide a run that lost tracking:
    // every tracked output is compared, and tracking lasts to the last frame.
    EXPECT_EQ(lastTrackingTime, sequence.frameTimes.back()) << label;
    summary.error =
        test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
    EXPECT_EQ(summary.error.count, summary.tracked) << label;
    std::printf("%s: %zu outputs, %zu tracking from %.3f s; path %.2f m, final error %.3f m "
                "(%.2f %%), RMS %.3f m, max %.3f m\n",
                label, outputs.size(), summary.tracked, summary.firstTrackingTime,
                summary.pathLength, summary.error.finalError,
                100.0 * summary.error.finalError / summary.pathLength, summary.error.rmsError,
                summary.error.maxError);
    return summary;
}

// Velocity and angular velocity (both world frame) against the path's once
// the motion has started, in the aligned frame: mean error norms.
std::pair<double, double> rateErrors(const std::vector<OutputCopy> &outputs, double yawOffset) {
    const test::RoomTrajectory trajectory;
    const Eigen::Matrix3d align =
        Eigen::AngleAxisd(yawOffset, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double velocity = 0.0, angular = 0.0;
    int n = 0;
    for (const OutputCopy &o : outputs) {
        if (!o.tracking() || o.time < 3.0) continue;
        const test::TrajectoryState truth = trajectory.at(o.time);
        velocity += (align * o.velocity - truth.velocity).norm();
        angular += (align * o.angularVelocity.cast<double>() -
                    truth.rotation * truth.angularVelocity)
                       .norm();
        ++n;
    }
    return {velocity / n, angular / n};
}

// Every output belongs to a frame: the caller's frame number as tag, the
// frame's time, in frame order.
void expectFrameOutputs(const test::SyntheticSequence &sequence,
                        const std::vector<OutputCopy> &outputs) {
    int previous = -1;
    for (const OutputCopy &o : outputs) {
        ASSERT_GE(o.tag, 0);
        ASSERT_LT(o.tag, static_cast<int>(sequence.frameTimes.size()));
        EXPECT_EQ(o.time, sequence.frameTimes[static_cast<std::size_t>(o.tag)]);
        EXPECT_GT(o.tag, previous);
        previous = o.tag;
    }
}

TEST(OdometryEndToEnd, StereoTracksWithinOnePercentAlsoWithVioThread) {
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(test::roomSequenceSpec(true));
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    // The same run with the "vio" thread and blocking frame input, at the
    // same time on another thread (the runs share nothing but the input).
    odometry::Parameters threadedParameters = parameters;
    threadedParameters.odometry.vioThread = true;
    threadedParameters.odometry.blockingReplay = true;
    test::RunOptions options;
    // Every frame but the first two (before the initialisation).
    options.expectedOutputs = sequence.frameTimes.size() - 2;
    std::future<std::vector<OutputCopy>> threadedRun = std::async(std::launch::async, [&] {
        return test::runThroughControl(sequence, threadedParameters, options);
    });
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    const std::vector<OutputCopy> threaded = threadedRun.get();

    const RunSummary summary = summarize(sequence, outputs, "stereo");
    ASSERT_GT(summary.tracked, 0u);
    EXPECT_LE(summary.firstTrackingTime, 3.0);
    expectFrameOutputs(sequence, outputs);
    EXPECT_LT(summary.error.finalError, 0.01 * summary.pathLength);
    // The rates in the world frame, at speeds up to 1.2 m/s and 0.5 rad/s.
    const auto [velocityError, angularError] = rateErrors(outputs, summary.error.yawOffset);
    std::printf("mean velocity error %.4f m/s, angular velocity error %.4f rad/s\n",
                velocityError, angularError);
    EXPECT_LT(velocityError, 0.08);
    EXPECT_LT(angularError, 0.03);

    ASSERT_EQ(threaded.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_TRUE(threaded[i] == outputs[i]) << "output " << i << " of frame " << outputs[i].tag;
    }
}

TEST(OdometryEndToEnd, MonocularTracksWithinThreePercent) {
    const test::SyntheticSequence sequence =
        test::makeSyntheticSequence(test::roomSequenceSpec(false));
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    const RunSummary summary = summarize(sequence, outputs, "mono");
    ASSERT_GT(summary.tracked, 0u);
    expectFrameOutputs(sequence, outputs);
    EXPECT_LT(summary.error.finalError, 0.03 * summary.pathLength);
}

TEST(OdometryEndToEnd, BarometerAndCompassKeepStereoWithinOnePercent) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.barometerRate = 25.0;
    setup.barometerNoise = 0.005;
    setup.headingRate = 10.0;
    setup.headingNoise = 0.5;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    test::RunOptions options;
    options.auxiliary = true;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters, options);
    const RunSummary summary = summarize(sequence, outputs, "stereo + barometer + compass");
    ASSERT_GT(summary.tracked, 0u);
    EXPECT_LE(summary.firstTrackingTime, 3.0);
    EXPECT_LT(summary.error.finalError, 0.01 * summary.pathLength);
    // The compass ties the odometry's yaw to north (the ground truth's +y).
    EXPECT_LT(std::abs(summary.error.yawOffset), 2.0 * M_PI / 180.0);
}

} // namespace
