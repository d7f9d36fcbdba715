// A vehicle standing on the ground with its rotors running: the stereo rig
// is at rest while its IMU is shaken at 20-100 Hz (accelerometer swings of
// metres per second squared, gyroscope swings of a tenth of a radian per
// second). The estimate must stay where the rig stands: from the first
// tracking output to the last, its change of position and of heading against
// the true change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "examples/synthetic/vibrating_rest.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

using test::OutputCopy;

constexpr double DEGREES = 180.0 / M_PI;

// Largest change of the estimate since the first tracking output, less the
// true change: position (m), rotation and its part about the vertical
// (degrees).
struct RestDrift {
    double position = 0.0;
    double rotation = 0.0;
    double yaw = 0.0;
    double seconds = 0.0;
    std::size_t tracked = 0;
};

RestDrift measureDrift(const test::SyntheticSequence &sequence,
                       const std::vector<OutputCopy> &outputs) {
    RestDrift drift;
    const std::vector<test::TimedPose> estimate = test::trackedPoses(outputs);
    const std::vector<test::TimedPose> truth = test::groundTruthPoses(sequence);
    const auto trueAt = [&truth](double time) {
        for (const test::TimedPose &pose : truth) {
            if (std::abs(pose.time - time) < 1e-6) return pose;
        }
        ADD_FAILURE() << "no true pose at " << time;
        return test::TimedPose();
    };
    if (estimate.empty()) return drift;
    const test::TimedPose first = estimate.front();
    const test::TimedPose firstTruth = trueAt(first.time);
    for (const test::TimedPose &pose : estimate) {
        const test::TimedPose now = trueAt(pose.time);
        // Both changes in the first pose's IMU frame, so that the two world
        // frames' yaw difference does not matter.
        const Eigen::Vector3d moved = first.imuToWorld.transpose() * (pose.position - first.position);
        const Eigen::Vector3d trueMoved =
            firstTruth.imuToWorld.transpose() * (now.position - firstTruth.position);
        const Eigen::Matrix3d turned = first.imuToWorld.transpose() * pose.imuToWorld;
        const Eigen::Matrix3d trueTurned = firstTruth.imuToWorld.transpose() * now.imuToWorld;
        // About the vertical: the yaw of the world-frame change.
        const Eigen::Matrix3d worldTurn = pose.imuToWorld * first.imuToWorld.transpose();
        const Eigen::Matrix3d trueWorldTurn = now.imuToWorld * firstTruth.imuToWorld.transpose();
        const double yaw = std::atan2(worldTurn(1, 0), worldTurn(0, 0)) -
                           std::atan2(trueWorldTurn(1, 0), trueWorldTurn(0, 0));
        drift.position = std::max(drift.position, (moved - trueMoved).norm());
        drift.rotation = std::max(
            drift.rotation, Eigen::AngleAxisd(trueTurned.transpose() * turned).angle() * DEGREES);
        drift.yaw = std::max(drift.yaw, std::abs(yaw) * DEGREES);
    }
    drift.seconds = estimate.back().time - first.time;
    drift.tracked = estimate.size();
    return drift;
}

struct RestCase {
    const char *label;
    int imuMount;
    // The gyroscope-bias prior of an uncalibrated consumer IMU (0.01 rad/s)
    // instead of the default 1e-4 rad/s, which keeps the bias close to its
    // start value whatever the bias updates say.
    bool consumerGyroBiasPrior;
    double yawBound;
};

RestDrift runAtRest(const RestCase &c) {
    // 5 s at rest; frames at a CI-friendly 320 x 240.
    test::RecordingSpec setup = test::vibratingRestSpec(5.0);
    setup.width = 320;
    setup.height = 240;
    setup.imuMount = c.imuMount;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    if (c.consumerGyroBiasPrior) parameters.odometry.initialGyroBiasVariance = 0.01;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    const RestDrift drift = measureDrift(sequence, outputs);
    std::printf("%s: %zu of %zu frames tracking over %.2f s; position %.1f mm, rotation %.3f "
                "deg, yaw %.3f deg\n",
                c.label, drift.tracked, sequence.frameTimes.size(), drift.seconds,
                1000.0 * drift.position, drift.rotation, drift.yaw);
    EXPECT_FALSE(outputs.empty()) << c.label;
    if (!outputs.empty()) {
        EXPECT_TRUE(outputs.back().tracking()) << c.label;
        EXPECT_EQ(outputs.back().tag, static_cast<int>(sequence.frameTimes.size()) - 1) << c.label;
    }
    return drift;
}

// The heading must hold where a single gyroscope reading per frame, taken as
// the bias, turned the estimate by 0.26-0.48 degrees (the mean over the frame
// interval: 0.03-0.05); position within 15 mm (a peer filter stays within
// 14.5 mm and 0.5 degrees on the real recording this stands in for).
// Rotation includes the tilt, which the filter settles within what the
// accelerometer bias leaves unobservable at rest (about 0.3 degrees).
TEST(StationaryDrift, StereoRigStaysPutUnderRotorVibration) {
    const RestCase cases[] = {
        {"defaults", 0, false, 0.5},
        {"consumer gyro-bias prior, IMU mount 0", 0, true, 0.2},
        {"consumer gyro-bias prior, IMU mount 1", 1, true, 0.2},
        {"consumer gyro-bias prior, IMU mount 2", 2, true, 0.2},
    };
    std::vector<std::future<RestDrift>> runs;
    for (const RestCase &c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] { return runAtRest(c); }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RestCase &c = cases[i];
        const RestDrift drift = runs[i].get();
        EXPECT_GT(drift.seconds, 4.5) << c.label;
        EXPECT_LT(drift.yaw, c.yawBound) << c.label;
        EXPECT_LT(drift.position, 0.015) << c.label;
        EXPECT_LT(drift.rotation, 1.0) << c.label;
    }
}

// A rig at rest learns its gyroscope bias from its readings: the images can
// only say that it does not turn. With the filter's gyroscope noise set to the
// readings' own, the bias information after a second at rest may not exceed
// the prior's plus that of every reading so far (1 / s0^2 + N / s^2), and most
// of the readings' share must be there, or the images did not hold the rig
// still. Measured: 96-97 % of the bound; trail poses appended without their
// correlations reach 86-96 %, and the default noise model (0.00017 rad/s, far
// below these readings) claims 5.5 times the bound.
TEST(StationaryDrift, StillStereoRigLearnsNoMoreGyroBiasThanItsReadingsHold) {
    test::RecordingSpec setup = test::handheldSpec(test::Handheld::STEREO, 1.0);
    setup.width = 320;
    setup.height = 240;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters parameters = test::sequenceParameters(sequence);
    parameters.odometry.vioThread = false;
    parameters.odometry.gyroNoiseStd = setup.gyroNoise;
    const std::vector<OutputCopy> outputs = test::runThroughControl(sequence, parameters);
    ASSERT_FALSE(outputs.empty());
    const OutputCopy &last = outputs.back();

    std::size_t readings = 0;
    for (const test::ImuSample &sample : sequence.gyroscope) readings += sample.time <= last.time;
    const double scale = parameters.odometry.ekfBaseStd * parameters.odometry.ekfBaseStd;
    // The prior is given as a standard deviation.
    const double prior = 1.0 / std::pow(parameters.odometry.initialGyroBiasVariance, 2);
    const double fromReadings = static_cast<double>(readings) / (setup.gyroNoise * setup.gyroNoise);
    for (int axis = 0; axis < 3; ++axis) {
        const double information = scale / last.gyroBiasVariance(axis);
        std::printf("axis %d: bias information %.4g, prior %.4g, prior and %zu readings %.4g\n",
                    axis, information, prior, readings, prior + fromReadings);
        EXPECT_LT(information, 1.05 * (prior + fromReadings)) << axis;
        EXPECT_GT(information, prior + 0.5 * fromReadings) << axis;
    }
}

} // namespace
