// Camera and IMU input through odometry::Control to poses, measured against
// the ground truth: 20 s of a rendered room at 30 Hz with a 200 Hz IMU on a
// smooth 3-D path, and half-minute hand-held walks through a hall (rotated and
// misaligned IMU with consumer-grade biases, exposure changes) with stereo,
// mono and RGB-D cameras.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "odometry/visual_update/output.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/synthetic_trajectory.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

using test::OutputCopy;

struct RunSummary {
    // After aligning the first poses (drift), and after the best alignment
    // of the whole trajectory (absolute trajectory error, rmsError).
    test::TrajectoryError error;
    test::TrajectoryError ate;
    double pathLength = 0.0;
    double firstTrackingTime = -1.0;
    std::size_t tracked = 0;
    // Frames from the first TRACKING output on that got no TRACKING output.
    std::size_t untrackedAfterStart = 0;

    double atePercent() const { return 100.0 * ate.rmsError / pathLength; }
    double headingDegrees() const { return ate.headingRmsError * 180.0 / M_PI; }
};

// Also checks that every TRACKING output was compared with the truth (no
// error of zero from nothing compared) and that tracking lasts to the last
// frame.
RunSummary summarize(const test::SyntheticSequence &sequence,
                     const std::vector<OutputCopy> &outputs, const std::string &label) {
    RunSummary summary;
    summary.pathLength = sequence.pathLength;
    int firstTrackingFrame = -1;
    for (const OutputCopy &o : outputs) {
        if (o.tracking() && summary.firstTrackingTime < 0.0) {
            summary.firstTrackingTime = o.time;
            firstTrackingFrame = o.tag;
        }
        summary.tracked += o.tracking() ? 1 : 0;
    }
    if (firstTrackingFrame >= 0) {
        summary.untrackedAfterStart =
            sequence.frameTimes.size() - static_cast<std::size_t>(firstTrackingFrame) - summary.tracked;
    }
    const std::vector<test::TimedPose> estimate = test::trackedPoses(outputs);
    const std::vector<test::TimedPose> truth = test::groundTruthPoses(sequence);
    summary.error = test::trajectoryError(estimate, truth);
    summary.ate = test::alignedTrajectoryError(estimate, truth);
    std::printf("%s: %zu outputs, %zu tracking from %.3f s (%zu frames after without); path "
                "%.2f m, final error %.3f m (%.2f %%), ATE %.4f m (%.3f %%), heading %.2f degrees "
                "RMS\n",
                label.c_str(), outputs.size(), summary.tracked, summary.firstTrackingTime,
                summary.untrackedAfterStart,
                summary.pathLength, summary.error.finalError,
                100.0 * summary.error.finalError / summary.pathLength, summary.ate.rmsError,
                summary.atePercent(), summary.headingDegrees());
    EXPECT_GT(summary.tracked, 0u) << label;
    EXPECT_EQ(summary.error.count, summary.tracked) << label;
    EXPECT_EQ(summary.ate.count, summary.tracked) << label;
    if (outputs.empty()) {
        ADD_FAILURE() << label << ": no outputs";
    } else {
        EXPECT_TRUE(outputs.back().tracking()) << label;
        EXPECT_EQ(outputs.back().tag, static_cast<int>(sequence.frameTimes.size()) - 1) << label;
    }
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
    // Frame outputs report their frame's visual update and the learnt time shift.
    std::size_t updated = 0;
    for (const OutputCopy &o : outputs) {
        EXPECT_LE(o.visualUpdateUsed, o.visualUpdateTried);
        if (o.status == odometry::Output::STATUS_TRACKING && o.visualUpdateUsed > 0) ++updated;
        if (o.status == odometry::Output::STATUS_TRACKING) EXPECT_TRUE(std::isfinite(o.timeShift));
    }
    EXPECT_GT(updated, summary.tracked / 2);
    EXPECT_NE(outputs.back().timeShift, 0.0);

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

// The hand-held walks at a CI-friendly size, 320 x 240 frames: 1 s at rest,
// then walking at about 1 m/s (40 s: about 38 m; 36 s: about 35 m).
test::RecordingSpec shortHandheld(test::Handheld kind, int mount, double seconds) {
    test::RecordingSpec setup = test::handheldSpec(kind, seconds);
    setup.width = 320;
    setup.height = 240;
    setup.imuMount = mount;
    return setup;
}

// `timeShiftStd`: the prior of the camera time shift, or 0 for the default;
// `pointCount`: point blocks in the filter state.
RunSummary runHandheld(const test::SyntheticSequence &sequence, const std::string &label,
                       int rngSeed = 0, double timeShiftStd = 0.0, int pointCount = 0) {
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.odometry.rngSeed = rngSeed;
    parameters.odometry.ekfPointCount = pointCount;
    if (timeShiftStd > 0.0) parameters.odometry.initialTimeShiftStd = timeShiftStd;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    expectFrameOutputs(sequence, outputs);
    return summarize(sequence, outputs, label);
}

// Trajectory error bounds, % of the path length: the accuracy targets
// (stereo and RGB-D measure 0.04-0.08 %, mono 0.10-0.15 %).
constexpr double STEREO_SECONDS = 40.0;
constexpr double RGBD_SECONDS = 30.0;
constexpr double STEREO_BOUND = 0.15;
constexpr double MONO_SECONDS = 36.0;
constexpr double MONO_BOUND = 0.2;
// The recordings' frames show the scene some 4 ms before their stamps
// (half the exposure). At the default time-shift prior, the filter learns
// that over half a minute, and mono's scale suffers until
// it has: the mono table runs with the README's setting for a mono rig
// whose shift is unknown. At the default, 36 s of mono walk measure
// 0.40-0.48 % (bench_accuracy's full minute at 640 x 480: 0.10-0.14 %).
constexpr double MONO_TIME_SHIFT_STD = 1e-4;
constexpr double MONO_DEFAULT_BOUND = 0.6;
// One replay differs from the next by a few tracks (the visual update's
// random seed), which moves an error near 0.05 % by up to half of it, more
// than the mount may: a mount's error is the mean over these seeds. Four let
// one mount's lucky draws pass for a mount effect (stereo, same build: 1.51x
// worst to best over seeds 0-3, 1.22x over 0-5, 1.13x over 0-7).
constexpr int MOUNT_SEEDS = 6;

// The same motion and images with the IMU mounted three ways: each mount's
// error under the bound, the largest at most 1.5 times the smallest.
void expectMountInvariance(test::Handheld kind, const char *name, double seconds, double bound,
                           double timeShiftStd = 0.0) {
    std::vector<std::future<double>> runs;
    for (int mount = 0; mount < 3; ++mount) {
        runs.push_back(std::async(std::launch::async, [=] {
            const test::SyntheticSequence sequence =
                test::makeSyntheticSequence(shortHandheld(kind, mount, seconds));
            double sum = 0.0;
            for (int seed = 0; seed < MOUNT_SEEDS; ++seed) {
                const std::string label = std::string(name) + ", IMU mount " +
                                          std::to_string(mount) + ", seed " + std::to_string(seed);
                sum += runHandheld(sequence, label, seed, timeShiftStd).atePercent();
            }
            return sum / MOUNT_SEEDS;
        }));
    }
    double lowest = 1e9, highest = 0.0;
    for (int mount = 0; mount < 3; ++mount) {
        const double error = runs[static_cast<std::size_t>(mount)].get();
        std::printf("%s, IMU mount %d: mean ATE %.3f %%\n", name, mount, error);
        EXPECT_LT(error, bound) << name << ", mount " << mount;
        lowest = std::min(lowest, error);
        highest = std::max(highest, error);
    }
    EXPECT_LE(highest, 1.5 * lowest) << name;
}

TEST(OdometryEndToEnd, HandheldStereoAccuracyDoesNotDependOnTheImuMount) {
    expectMountInvariance(test::Handheld::STEREO, "stereo", STEREO_SECONDS, STEREO_BOUND);
}

TEST(OdometryEndToEnd, HandheldMonoAccuracyDoesNotDependOnTheImuMount) {
    expectMountInvariance(test::Handheld::MONO, "mono", MONO_SECONDS, MONO_BOUND,
                          MONO_TIME_SHIFT_STD);
}

// Also: the walk starts after a second at rest, which the images certify
// (a mono rig cannot triangulate before it moves): tracking from the first
// second on, with no frame left out.
TEST(OdometryEndToEnd, HandheldMonoAtTheDefaultTimeShiftPrior) {
    const test::SyntheticSequence sequence =
        test::makeSyntheticSequence(shortHandheld(test::Handheld::MONO, 0, MONO_SECONDS));
    const RunSummary summary = runHandheld(sequence, "mono, default time-shift prior");
    EXPECT_LT(summary.atePercent(), MONO_DEFAULT_BOUND);
    EXPECT_LE(summary.firstTrackingTime - sequence.frameTimes.front(), 1.0);
    EXPECT_EQ(summary.untrackedAfterStart, 0u);
}

// The plain-walled hall at the tests' size, through the first pass along the
// plain wall: two stretches of about 2.5 s with almost no corners. Measured
// 0.15-0.22 % and a heading of 0.04-0.23 degrees RMS.
constexpr double PLAIN_WALLS_SECONDS = 21.0;
constexpr double PLAIN_WALLS_BOUND = 0.5;
constexpr double PLAIN_WALLS_HEADING_DEGREES = 1.0;

const test::SyntheticSequence &plainWallsSequence() {
    static const test::SyntheticSequence sequence =
        test::makeSyntheticSequence(shortHandheld(test::Handheld::PLAIN_WALLS, 1, PLAIN_WALLS_SECONDS));
    return sequence;
}

TEST(OdometryEndToEnd, HandheldPlainWallsKeepPositionAndHeading) {
    const RunSummary summary = runHandheld(plainWallsSequence(), "plain walls");
    EXPECT_LE(summary.firstTrackingTime - plainWallsSequence().frameTimes.front(), 1.0);
    // The plain stretches are dead reckoning on learnt biases: still tracking.
    EXPECT_EQ(summary.untrackedAfterStart, 0u);
    EXPECT_LT(summary.atePercent(), PLAIN_WALLS_BOUND);
    EXPECT_LT(summary.headingDegrees(), PLAIN_WALLS_HEADING_DEGREES);
}

// The plain walls walked nearer, past a narrower poster: the first pass has
// two stretches of about 2.7 s without a visual update. Dead reckoning on
// the learnt biases holds that to a few centimetres, so the odometry must
// neither call it lost (a restart loses the trajectory) nor stop calling it
// tracking, nor lose its heading.
TEST(OdometryEndToEnd, HandheldLongPlainStretchesKeepTrackingAndHeading) {
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(
        shortHandheld(test::Handheld::PLAIN_WALLS_LONG, 1, PLAIN_WALLS_SECONDS));
    testing::internal::CaptureStderr();
    const RunSummary summary = runHandheld(sequence, "long plain stretches");
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Tracking lost"), std::string::npos) << warnings;
    EXPECT_LE(summary.firstTrackingTime - sequence.frameTimes.front(), 1.0);
    EXPECT_EQ(summary.untrackedAfterStart, 0u);
    EXPECT_LT(summary.atePercent(), PLAIN_WALLS_BOUND);
    EXPECT_LT(summary.headingDegrees(), PLAIN_WALLS_HEADING_DEGREES);
}

// A few long-lived points in the filter state cost no accuracy over a walk
// long enough for them to pay back, at the defaults (mean over seeds: single
// runs differ by a few tracks). Over six seeds at 40 s: 0.056 % with 5
// points, 0.063 % without. Points that used up the limit of successful
// updates, so that no track was applied, once made the short walk 2.2x.
// Over the first 20 s alone the points still cost 1.13x (0.089 % against
// 0.079 %), with the time shift's prior held tight as with it widened
// (1.16x): what they cost over the first seconds is not explained yet.
TEST(OdometryEndToEnd, FilterPointsCostNoAccuracyOnPlainWalls) {
    constexpr int SEEDS = MOUNT_SEEDS;
    constexpr int POINTS = 5;
    constexpr double SECONDS = 40.0;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(
        shortHandheld(test::Handheld::PLAIN_WALLS, 1, SECONDS));
    std::vector<std::future<double>> runs;
    for (int points : {0, POINTS}) {
        runs.push_back(std::async(std::launch::async, [points, &sequence] {
            double sum = 0.0;
            for (int seed = 0; seed < SEEDS; ++seed) {
                const std::string label = "plain walls, " + std::to_string(points) +
                                          " filter points, seed " + std::to_string(seed);
                sum += runHandheld(sequence, label, seed, 0.0, points).atePercent();
            }
            return sum / SEEDS;
        }));
    }
    const double without = runs[0].get();
    const double with = runs[1].get();
    std::printf("plain walls: mean ATE %.3f %% without filter points, %.3f %% with %d\n", without,
                with, POINTS);
    EXPECT_LE(with, 1.1 * without);
}

TEST(OdometryEndToEnd, HandheldRgbdTracksFromDepthWithinStereoBound) {
    const RunSummary summary = runHandheld(
        test::makeSyntheticSequence(shortHandheld(test::Handheld::RGBD, 0, RGBD_SECONDS)), "RGB-D");
    EXPECT_LT(summary.atePercent(), STEREO_BOUND);
}

// Covered lenses in the middle of a run: after the cameras have corrected the
// filter, a short stretch without a visual update is dead reckoning on what
// the filter has learnt and stays TRACKING; a long one is lost tracking, and
// the odometry starts again once the cameras see.
constexpr double BLIND_START = 6.0;

struct BlindCase {
    const char *name;
    double blindSeconds;
    // Dead reckoning this long is not tracking any more.
    bool lost;
};

class OdometryBlindStretch : public testing::TestWithParam<BlindCase> {};

TEST_P(OdometryBlindStretch, TracksThroughAShortOneAndLosesALongOne) {
    const BlindCase &c = GetParam();
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.blindStretches = {{BLIND_START, c.blindSeconds}};
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    ASSERT_FALSE(outputs.empty());

    // The recording's clock starts one frame interval before the first frame.
    const double origin = sequence.frameTimes.front() - 1.0 / setup.frameRate;
    const double blindEnd = BLIND_START + c.blindSeconds;
    int firstTracking = -1;
    std::size_t tracked = 0, trackedLate = 0, lost = 0;
    for (const OutputCopy &o : outputs) {
        const double t = o.time - origin;
        if (o.tracking() && firstTracking < 0) firstTracking = o.tag;
        tracked += o.tracking() ? 1 : 0;
        // The estimator's visual-update term reaches lost well within 7 s.
        if (o.tracking() && t > BLIND_START + 7.0 && t < blindEnd) ++trackedLate;
        if (o.status == odometry::Output::STATUS_LOST && t > BLIND_START && t < blindEnd) ++lost;
    }
    ASSERT_GE(firstTracking, 0);
    EXPECT_LT(sequence.frameTimes[static_cast<std::size_t>(firstTracking)] - origin, 1.0);
    // Tracking again (or still) to the last frame.
    EXPECT_TRUE(outputs.back().tracking()) << c.name;
    EXPECT_EQ(outputs.back().tag, static_cast<int>(sequence.frameTimes.size()) - 1) << c.name;
    const std::size_t untracked =
        sequence.frameTimes.size() - static_cast<std::size_t>(firstTracking) - tracked;
    // Up to the end of the stretch: the odometry that saw the lenses covered
    // (a restart starts a trajectory of its own).
    std::vector<OutputCopy> beforeEnd;
    double lastTracking = 0.0;
    for (const OutputCopy &o : outputs) {
        if (o.time - origin >= blindEnd) break;
        beforeEnd.push_back(o);
        if (o.tracking()) lastTracking = o.time - origin;
    }
    const test::TrajectoryError ate = test::alignedTrajectoryError(
        test::trackedPoses(beforeEnd), test::groundTruthPoses(sequence));
    std::printf("%s: %zu tracking, %zu frames after the first without, %zu lost outputs in the "
                "blind stretch, tracking until %.2f s of %.2f-%.2f s; before its end ATE %.4f m, "
                "largest error %.4f m\n",
                c.name, tracked, untracked, lost, lastTracking, BLIND_START, blindEnd,
                ate.rmsError, ate.maxError);
    if (c.lost) {
        EXPECT_GT(lost, 0u);
        EXPECT_EQ(trackedLate, 0u);
    } else {
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(untracked, 0u);
        // What is called tracking stays near the truth, the dead reckoning
        // included (measured: 0.10 m at the end of the stretch).
        EXPECT_LT(ate.maxError, 0.25) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Covered, OdometryBlindStretch,
                         testing::Values(BlindCase{"Short", 1.5, false},
                                         BlindCase{"Long", 10.0, true}),
                         [](const testing::TestParamInfo<BlindCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
