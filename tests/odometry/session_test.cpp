// The EKF session: what it owns and keeps across a rebuild, the outputs it
// builds from the filter, and the steps of one synchronised sample, with a
// recording filter and a scripted tracker control (session_fixtures.hpp), and
// once with the real tracker on a rendered room.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/session.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/velocity_generator.hpp"
#include "odometry/vio_init.hpp"
#include "tests/odometry/control_fakes.hpp"
#include "tests/odometry/session_fixtures.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/text.hpp"

namespace {

using odometry::BackEnd;
using odometry::Output;
using test::SessionHarness;

// ---------------------------------------------------------------------------

TEST(SessionConstruction, OwnsItsPartsBySettings) {
    struct Case {
        const char *name;
        void (*configure)(odometry::Parameters &);
        bool heading, stereoInit, duplicateCheck, velocityGenerator;
    };
    const Case cases[] = {
        {"defaults", [](odometry::Parameters &) {}, true, true, true, true},
        {"no heading", [](odometry::Parameters &p) { p.odometry.useHeading = false; }, false, true,
         true, true},
        {"no stereo init", [](odometry::Parameters &p) { p.odometry.ekfInitEnabled = false; },
         true, false, true, true},
        {"mono", [](odometry::Parameters &p) { p.tracker.useStereo = false; }, true, false, true,
         true},
        {"no duplicate check",
         [](odometry::Parameters &p) { p.tracker.duplicateFrameCheck = false; }, true, true, false,
         true},
        {"no velocity from positions",
         [](odometry::Parameters &p) { p.odometry.velocityFromPositions = false; }, true, true,
         true, false},
        {"horizontal global positions",
         [](odometry::Parameters &p) { p.odometry.globalPositionHorizontalOnly = true; }, true,
         true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        c.configure(parameters);
        auto session = odometry::Session::create(parameters, nullptr, nullptr);
        EXPECT_EQ(session->hasHeadingState(), c.heading);
        EXPECT_EQ(session->hasStereoInitializer(), c.stereoInit);
        EXPECT_EQ(session->hasDuplicateFrameCheck(), c.duplicateCheck);
        EXPECT_EQ(session->context().velocityGenerator != nullptr, c.velocityGenerator);
        EXPECT_FALSE(session->hasSlamHandler());
        EXPECT_TRUE(session->context().vioInit);
        EXPECT_TRUE(session->context().trackingQuality);
        EXPECT_FALSE(session->context().externalPoseState);
        // The placeholder entry of the current frame, and the nominal frame rate.
        EXPECT_EQ(session->trackStore().frameCount(), 1u);
        EXPECT_EQ(session->cameraFrameRate(), 30.0);
        EXPECT_TRUE(session->needsInitialPose());
        EXPECT_EQ(session->outputReliability(), 2);
        EXPECT_FALSE(session->hasGlobalAlignment());
    }
}

TEST(SessionConstruction, StereoInitialiserNeedsStereo) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    // Without stereo the initialiser is not even asked for.
    EXPECT_NO_THROW(odometry::Session::create(parameters, nullptr, nullptr));
}

TEST(SessionConstruction, RebuildKeepsTheContext) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    h.run(1.0);
    const odometry::BackEndContext *context = &h.session->context();
    const odometry::VioInit *init = context->vioInit.get();
    const odometry::TrackingQualityEstimator *quality = context->trackingQuality.get();
    const odometry::VelocityGenerator *generator = context->velocityGenerator.get();
    const test::RecordingEkf *firstFilter = h.ekf;

    // Without carry-over the same initialiser starts over.
    auto rebuilt = odometry::Session::rebuild(std::move(h.session), nullptr, false);
    EXPECT_EQ(&rebuilt->context(), context);
    EXPECT_EQ(rebuilt->context().vioInit.get(), init);
    EXPECT_EQ(rebuilt->context().trackingQuality.get(), quality);
    EXPECT_EQ(rebuilt->context().velocityGenerator.get(), generator);
    EXPECT_TRUE(rebuilt->needsInitialPose());
    EXPECT_EQ(quality->outputStatus(), Output::STATUS_INITIALIZING);
    // A new filter and track store, from the first session's factories.
    EXPECT_NE(h.ekf, firstFilter);
    EXPECT_EQ(rebuilt->trackStore().frameCount(), 1u);

    // With carry-over a new initialiser replaces the old one.
    auto carried = odometry::Session::rebuild(std::move(rebuilt), nullptr, true);
    EXPECT_EQ(&carried->context(), context);
    EXPECT_NE(carried->context().vioInit.get(), init);
    EXPECT_EQ(carried->context().trackingQuality.get(), quality);
}

TEST(SessionConstruction, CarryOverStartsAtTheLastGoodPose) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    h.session->restartFromPose(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector4d(1, 0, 0, 0), false);
    EXPECT_EQ(h.session->lastGoodPosition(), Eigen::Vector3d(1.0, 2.0, 3.0));
    h.session = odometry::Session::rebuild(std::move(h.session), nullptr, true);
    EXPECT_EQ(h.session->lastGoodPosition(), Eigen::Vector3d(1.0, 2.0, 3.0));
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
    h.initialize();
    // The new filter starts where the old one was last tracked well.
    ASSERT_EQ(h.ekf->count("initializeAtRest") + h.ekf->count("initialize"), 1u);
    EXPECT_TRUE(h.session->filter().getPosition().isApprox(Eigen::Vector3d(1.0, 2.0, 3.0), 1e-9));
}

TEST(SessionConstruction, ExplicitStartFromAGivenPose) {
    test::BarometerLog barometerLog;
    test::FakeBarometer barometer(barometerLog);
    SessionHarness h(test::sessionParameters(), &barometer);
    BackEnd::InitialPose pose;
    pose.position = Eigen::Vector3d(5.0, 6.0, 7.0);
    pose.velocity = Eigen::Vector3d(0.5, 0.0, 0.0);
    h.session->initializeFromPose(pose);
    EXPECT_TRUE(h.session->needsInitialPose());
    h.initialize();
    EXPECT_EQ(h.ekf->count("initialize"), 1u);
    EXPECT_TRUE(h.session->filter().getPosition().isApprox(pose.position, 1e-9));
    EXPECT_TRUE(h.session->filter().getVelocity().isApprox(pose.velocity, 1e-9));
    // An explicit start recalibrates the barometer (no reference without a
    // geographic origin) and the position counts as aligned.
    EXPECT_EQ(barometerLog.resets, 1);
    EXPECT_TRUE(barometerLog.references.empty());
    EXPECT_TRUE(h.session->hasGlobalAlignment());
    EXPECT_TRUE(h.output.initializedNow);
    // Once initialised, further given poses are ignored.
    h.session->initializeFromPose(pose);
    EXPECT_FALSE(h.session->needsInitialPose());
}

TEST(SessionConstruction, VpsCallbacksReachFilterStoreAndBarometer) {
    test::BarometerLog barometerLog;
    test::FakeBarometer barometer(barometerLog);
    SessionHarness h(test::sessionParameters(), &barometer);
    h.initialize();
    odometry::VpsHandler::Callbacks &callbacks = *h.session;

    for (int id : {3, 5, 7, 9}) callbacks.registerTrackId(id, {});
    // Up to and including the bound, after appending.
    callbacks.registerTrackId(11, Optional<int>(7));
    EXPECT_EQ(h.session->trackStore().getPendingFrames(), (std::vector<int>{9, 11}));

    callbacks.addAltitudeReference(2.0, 123.0, 0.5);
    ASSERT_EQ(barometerLog.references.size(), 1u);
    EXPECT_EQ(barometerLog.references[0], Eigen::Vector4d(123.0, 2.0, 0.5, 1.0));

    callbacks.horizontalSpeedUpdate(0.0, 0.01);
    EXPECT_EQ(h.ekf->count("updateHorizontalSpeed"), 1u);
    callbacks.resetPose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), -1);
    EXPECT_EQ(h.ekf->setPoses.back().trailIndex, -1);
    EXPECT_TRUE(h.session->filter().getPosition().isApprox(Eigen::Vector3d(1, 2, 3), 1e-9));

    // Without a barometer a reference goes nowhere.
    SessionHarness bare(test::sessionParameters());
    bare.session->addAltitudeReference(2.0, 123.0, 0.5);
}

// ---------------------------------------------------------------------------

TEST(SessionBuildOutput, ASingleFrameGivesAnEmptyTrail) {
    // Frames before the initialisation reach no trail.
    SessionHarness h(test::sessionParameters());
    h.run(0.05, 1);
    Output output;
    output.angularVelocity = Eigen::Vector3f(1, 2, 3);
    h.session->buildOutput(0.04, output, false);
    EXPECT_EQ(output.time, 0.04);
    EXPECT_EQ(output.poseTrailSize(), 0u);
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.status, Output::STATUS_INITIALIZING);
    EXPECT_FALSE(output.globalPoseReady);
}

// A constant yaw rate: the trail is newest first with the frames' input
// times and sequence numbers, and the angular velocity is the world-frame
// rate of the rotation.
TEST(SessionBuildOutput, TrailNewestFirstAndWorldFrameRate) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    const double rate = 0.4;
    std::vector<int> sequenceNumbers;
    for (int i = 0; i < 30; ++i) {
        odometry::SyncedSample sample = h.imuSample(h.time);
        sample.imu.gyroscope = Eigen::Vector3d(0.0, 0.0, rate);
        if (i % 5 == 4) {
            sample.frameSet = h.frameSet(h.time);
            sequenceNumbers.push_back(sample.frameSet->sequenceNumber);
        }
        h.process(sample);
        h.time += SessionHarness::IMU_STEP;
    }
    Output output;
    const double now = h.time - SessionHarness::IMU_STEP;
    h.session->buildOutput(now, output, false);
    const odometry::EKFStateIndex &store = h.session->trackStore();
    ASSERT_EQ(output.poseTrailSize(), store.frameCount() - 1);
    ASSERT_GE(output.poseTrailSize(), 3u);
    for (std::size_t e = 0; e < output.poseTrailSize(); ++e) {
        EXPECT_EQ(output.getPoseTrailTime(e), store.secondTimeAt(static_cast<int>(e) + 1));
        EXPECT_EQ(output.getPoseTrailFrameNumber(e), store.frameNumberAt(static_cast<int>(e) + 1));
        EXPECT_NEAR(output.getPoseTrailOrientation(e).norm(), 1.0, 1e-12);
        if (e > 0) {
            EXPECT_LT(output.getPoseTrailTime(e), output.getPoseTrailTime(e - 1));
        }
    }
    EXPECT_EQ(output.getPoseTrailFrameNumber(0), sequenceNumbers.back());
    // Level device turning about the vertical: the world-frame rate is (0, 0, rate).
    EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(0.0f, 0.0f, rate), 1e-3))
        << output.angularVelocity.transpose();
    // The filter state itself.
    EXPECT_EQ(output.pose.position, h.session->filter().getPosition());
    EXPECT_EQ(output.velocity, h.session->filter().getVelocity());
    EXPECT_EQ(output.positionCovariance, h.session->filter().getPositionCovariance());
}

TEST(SessionBuildOutput, InterpolatesAlongTheTrail) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    // Moving along x at 1 m/s: the trail poses differ in position.
    for (int i = 0; i < 20; ++i) {
        odometry::SyncedSample sample = h.imuSample(h.time);
        sample.imu.accelerometer.x() = i < 10 ? 2.0 : -2.0;
        if (i % 5 == 4) sample.frameSet = h.frameSet(h.time);
        h.process(sample);
        h.time += SessionHarness::IMU_STEP;
    }
    Output current;
    h.session->buildOutput(h.time, current, true);
    ASSERT_GE(current.poseTrailSize(), 2u);
    const double t0 = current.getPoseTrailTime(0);
    const double t1 = current.getPoseTrailTime(1);
    const Eigen::Vector3d p0 = current.getPoseTrailPosition(0);
    const Eigen::Vector3d p1 = current.getPoseTrailPosition(1);
    ASSERT_GT((p0 - p1).norm(), 0.0);

    Output between;
    h.session->buildOutput(0.5 * (t0 + t1), between, true);
    EXPECT_TRUE(between.pose.position.isApprox(0.5 * (p0 + p1), 1e-9));
    EXPECT_EQ(between.time, 0.5 * (t0 + t1));

    // Before every trail pose the current pose is kept.
    Output early;
    h.session->buildOutput(-1.0, early, true);
    EXPECT_EQ(early.pose.position, h.session->filter().getPosition());
    // Without interpolation the current pose is reported for any time.
    Output plain;
    h.session->buildOutput(0.5 * (t0 + t1), plain, false);
    EXPECT_EQ(plain.pose.position, h.session->filter().getPosition());
}

TEST(SessionBuildOutput, StatusLineAndPointCloud) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    h.run(0.5);
    const odometry::EKFStateIndex &store = h.session->trackStore();
    const std::string status = h.session->statusString();
    EXPECT_EQ(status.rfind(h.session->filter().getStateSummary(), 0), 0u) << status;
    std::ostringstream length;
    length << ", trail len (s) "
           << store.timeAt(0) - store.timeAt(static_cast<int>(store.frameCount()) - 1);
    EXPECT_NE(status.find(length.str()), std::string::npos) << status;
    // Frame outputs carry a point list from the pool (empty without tracks).
    ASSERT_TRUE(h.output.pointCloud);
    EXPECT_TRUE(h.output.pointCloud->empty());
    EXPECT_EQ(h.output.tag, 1000 + h.frameSets - 1);
}

// ---------------------------------------------------------------------------

TEST(SessionProcessSteps, OutputsOnlyForProcessedFrames) {
    SessionHarness h(test::sessionParameters());
    // Before the initialisation nothing comes out, not even for frames.
    EXPECT_EQ(h.process(h.imuSample(0.0)), BackEnd::NO_OUTPUT);
    odometry::SyncedSample early = h.imuSample(0.01);
    early.frameSet = h.frameSet(0.01);
    EXPECT_EQ(h.process(early), BackEnd::NO_OUTPUT);
    EXPECT_EQ(h.ekf->count("predict"), 0u);

    h.initialize();
    EXPECT_EQ(h.output.globalStatus, Output::GLOBAL_STATUS_VIO);
    EXPECT_EQ(h.ekf->count("initializeAtRest"), 1u);
    // A sample without a frame set: propagated, no output.
    EXPECT_EQ(h.process(h.imuSample(h.time)), BackEnd::NO_OUTPUT);
    h.time += SessionHarness::IMU_STEP;
    for (BackEnd::ProcessResult result : h.run(h.time + 0.2)) EXPECT_EQ(result, BackEnd::OUTPUT);
    // Each frame set: one placeholder entry more, one trail pose more.
    EXPECT_EQ(h.ekf->count("augmentTrail"), h.session->trackStore().frameCount() - 1);
    EXPECT_EQ(h.ekf->augmentDrops.back(), h.parameters.odometry.cameraTrailLength - 1);
}

TEST(SessionProcessSteps, SpeedVelocityAndMagnetometerInputs) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    odometry::SyncedSample sample = h.imuSample(h.time);
    sample.speed = odometry::SpeedSample{h.time, 0.0, 4.0};
    sample.velocity = odometry::VelocitySample{h.time, Eigen::Vector3d(0.1, 0, 0),
                                               Eigen::Matrix3d::Identity(), false};
    odometry::MagnetometerState::Output field;
    field.time = h.time;
    field.field = Eigen::Vector3d(0.3, 0.0, -0.4);
    sample.magnetometerOutput = field;
    h.process(sample);
    // Speed: the base variance 0.1^2 times the sample's own variance.
    const auto speeds = h.ekf->updatesNamed("updateSpeed");
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(speeds[0].noise, 0.01 * 4.0);
    // Velocity and magnetometer wait for a global alignment.
    EXPECT_EQ(h.ekf->count("updateVelocity"), 0u);
    EXPECT_EQ(h.ekf->count("updateMagnetometerHeading"), 0u);

    // A pose input with orientation aligns the session: the first one sets
    // the pose, the next ones update it.
    slam::PoseSample pose;
    pose.time = h.time;
    pose.position = Eigen::Vector3d(10.0, 0.0, 0.0);
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    pose.positionCovariance = Eigen::Matrix3d::Identity();
    pose.kind = 1;
    h.process(h.imuSample(h.time + 0.01), {pose});
    EXPECT_EQ(h.ekf->setPoses.size(), 2u);
    EXPECT_TRUE(h.session->hasGlobalAlignment());
    EXPECT_TRUE(h.session->context().externalPoseState);
    pose.time = h.time + 0.02;
    h.process(h.imuSample(h.time + 0.02), {pose});
    EXPECT_EQ(h.ekf->count("updatePosition"), 1u);
    EXPECT_EQ(h.ekf->count("updateOrientation"), 1u);
    EXPECT_EQ(h.output.globalStatus, Output::GLOBAL_STATUS_GNSS);

    h.time += 2.0;
    sample = h.imuSample(h.time);
    sample.velocity = odometry::VelocitySample{h.time, Eigen::Vector3d(0.1, 0, 0),
                                               2.0 * Eigen::Matrix3d::Identity(), false};
    field.time = h.time;
    sample.magnetometerOutput = field;
    h.process(sample);
    const auto velocities = h.ekf->updatesNamed("updateVelocity");
    ASSERT_EQ(velocities.size(), 1u);
    // The covariance times the base variance 0.001^2 (the first update of its kind).
    EXPECT_NEAR(velocities[0].noise, 2.0 * 1e-6, 1e-12);
    EXPECT_EQ(h.ekf->count("updateMagnetometerHeading"), 1u);
}

TEST(SessionProcessSteps, AccGyroTimeWarningIsRateLimited) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i) {
        odometry::SyncedSample sample = h.imuSample(h.time);
        sample.imu.accelerometerTime = h.time - 0.03;
        h.process(sample);
        h.time += SessionHarness::IMU_STEP;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    // The 1st and the 10th of the twelve.
    EXPECT_EQ(test::countOccurrences(text, "Tervalo WARN: Large acc-gyro timestamp difference: 0.030\n"),
              2);
    // The sample is processed anyway.
    EXPECT_EQ(h.ekf->count("predict"), 13u);
}

TEST(SessionProcessSteps, VisualStationarityUpdatesScaleWithTheInterval) {
    SessionHarness h(test::sessionParameters());
    h.initialize();
    h.tracker.visuallyStationary = true;
    h.tracker.frameSetInterval = 0.1;
    odometry::SyncedSample sample = h.imuSample(h.time);
    sample.imu.gyroscope = Eigen::Vector3d(0.01, 0.02, 0.03);
    sample.frameSet = h.frameSet(h.time);
    h.process(sample);
    const auto zero = h.ekf->updatesNamed("updateZeroVelocity");
    const auto bias = h.ekf->updatesNamed("updateGyroBias");
    ASSERT_EQ(zero.size(), 1u);
    ASSERT_EQ(bias.size(), 1u);
    EXPECT_DOUBLE_EQ(zero[0].noise, 1e-8);
    EXPECT_DOUBLE_EQ(bias[0].noise, 1e-5);
    EXPECT_EQ(bias[0].value, Eigen::Vector3d(0.01, 0.02, 0.03));
    EXPECT_TRUE(h.output.stationaryVisual);

    // No interval (the first frame set): no update.
    h.tracker.frameSetInterval = 0.0;
    h.run(h.time + 0.1);
    EXPECT_EQ(h.ekf->count("updateZeroVelocity"), 1u);
}

// The start-up zero-velocity pseudo-updates hold only while the camera may
// still be at rest: once the tracker sees it move they end for good (a
// recording that starts walking must not be told it stands still).
TEST(SessionProcessSteps, StartUpZeroVelocityEndsWhenTheCameraMoves) {
    SessionHarness h(test::sessionParameters());
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_UNDETERMINED;
    h.initialize();
    h.run(0.5);
    const std::size_t atRest = h.ekf->count("updateInitialZeroVelocity");
    EXPECT_GT(atRest, 30u);
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
    h.run(0.7);
    const std::size_t stillStatic = h.ekf->count("updateInitialZeroVelocity");
    EXPECT_GT(stillStatic, atRest + 15u);

    // The next frame set (one in five samples) reports motion; the samples
    // up to it, its own included, still had theirs.
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
    h.run(0.75);
    const std::size_t moved = h.ekf->count("updateInitialZeroVelocity");
    EXPECT_LE(moved, stillStatic + 5u);
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
    h.run(1.5);
    EXPECT_EQ(h.ekf->count("updateInitialZeroVelocity"), moved);
}

// The time shift cannot be seen while the images stand still, so its tight
// prior holds through the rest. The first frame that shows motion widens it
// once, but only when still images have taught the gyroscope bias, since in
// the first turn an unknown bias and the shift look alike; a later stop and
// start leave what was learnt alone.
TEST(SessionProcessSteps, TimeShiftWidensAtTheFirstMotionOnlyAfterTheBiasIsLearnt) {
    struct Case {
        const char *name;
        bool stillImages;
        double motionStd;
        bool widened;
    };
    const Case cases[] = {
        {"bias learnt from still images", true, 0.0003, true},
        {"images never still: bias unknown", false, 0.0003, false},
        {"widening switched off", true, 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = test::sessionParameters();
        parameters.odometry.timeShiftMotionStd = c.motionStd;
        parameters.odometry.timeShiftMotionRate = 0.0;
        // Still images that teach the bias within the rest (on recordings the
        // visual updates at rest do most of it).
        parameters.odometry.visualGyroBiasNoise = 1e-10;
        SessionHarness h(parameters);
        h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
        h.tracker.visuallyStationary = c.stillImages;
        h.tracker.frameSetInterval = 0.05;
        h.initialize();
        const int sft = h.session->filter().getStateLayout().sft;
        ASSERT_GE(sft, 0);
        const double prior = h.session->filter().getCovariance()(sft, sft);
        h.run(1.0);
        EXPECT_EQ(h.ekf->count("loosenTimeShift"), 0u);
        EXPECT_EQ(h.session->filter().getCovariance()(sft, sft), prior);

        h.tracker.visuallyStationary = false;
        h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
        h.run(1.1);
        const auto widened = h.ekf->updatesNamed("loosenTimeShift");
        ASSERT_EQ(widened.size(), c.widened ? 1u : 0u);
        if (c.widened) {
            EXPECT_EQ(widened[0].noise, c.motionStd);
            const double base = parameters.odometry.ekfBaseStd;
            EXPECT_GE(h.session->filter().getCovariance()(sft, sft),
                      0.99 * c.motionStd * c.motionStd * base * base);
            EXPECT_TRUE(h.session->filter().isPositiveSemiDefinite());
        }

        h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
        h.tracker.visuallyStationary = c.stillImages;
        h.run(1.5);
        h.tracker.visuallyStationary = false;
        h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
        h.run(1.7);
        EXPECT_EQ(h.ekf->count("loosenTimeShift"), c.widened ? 1u : 0u);
    }
}

// With a rate set, the widening waits for the first moving frame that turns
// at that rate, counted less the bias learnt at rest: a slow start does not
// widen, nor does a reading that is mostly bias.
TEST(SessionProcessSteps, TimeShiftWidensAtTheFirstTurnOfTheRate) {
    odometry::Parameters parameters = test::sessionParameters();
    parameters.odometry.timeShiftMotionStd = 0.0003;
    parameters.odometry.timeShiftMotionRate = 0.2;
    parameters.odometry.visualGyroBiasNoise = 1e-10;
    SessionHarness h(parameters);
    const Eigen::Vector3d bias(0.0, 0.0, 0.25);
    h.gyroscope = bias;
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
    h.tracker.visuallyStationary = true;
    h.tracker.frameSetInterval = 0.05;
    h.initialize();
    h.run(1.0);
    ASSERT_NEAR(h.session->filter().getBga().z(), bias.z(), 0.01);

    struct Step {
        const char *name;
        double rate;
        std::size_t widenings;
    };
    const Step steps[] = {
        {"a slow start", 0.1, 0},
        {"the first turn", 0.3, 1},
        {"later turns", 0.6, 1},
    };
    h.tracker.visuallyStationary = false;
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        h.gyroscope = bias + Eigen::Vector3d(step.rate, 0.0, 0.0);
        h.run(h.time + 0.3);
        EXPECT_EQ(h.ekf->count("loosenTimeShift"), step.widenings);
    }
}

// Without accepted visual updates every frame extends the trail, also
// frames that are not update frames or that look static.
TEST(SessionProcessSteps, FramesWithoutAcceptedTracksAlwaysExtendTheTrail) {
    odometry::Parameters parameters = test::sessionParameters();
    parameters.odometry.visualUpdateEveryNthFrame = 3;
    SessionHarness h(parameters);
    h.initialize();
    h.tracker.visualStationarity = odometry::TrackerControl::STATIONARITY_STATIC;
    h.run(h.time + 0.5);
    EXPECT_EQ(h.ekf->count("dropNewestTrailPose"), 0u);
    EXPECT_GT(h.ekf->count("augmentTrail"), 8u);
}

TEST(SessionProcessSteps, HeadingUpdatesAndTheForcedReset) {
    odometry::Parameters parameters = test::sessionParameters();
    // Forward along the IMU's x axis, which points east while level.
    parameters.imuForward = Eigen::Vector3d::UnitX();
    SessionHarness h(parameters);
    h.initialize();
    h.run(h.time + 0.2);
    const auto headingSample = [&](float heading) {
        odometry::SyncedSample sample = h.imuSample(h.time);
        sample.heading = odometry::HeadingSample{h.time - 0.03, heading};
        h.process(sample);
        h.time += SessionHarness::IMU_STEP;
    };
    // East within 75 degrees: an update at the trail pose nearest in time.
    headingSample(80.0f);
    auto updates = h.ekf->updatesNamed("updateHeading");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].value(0), 80.0);
    const auto nearest = h.session->trackStore().findNearestFrame(h.time - 0.04);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(updates[0].trailIndex, *nearest - 1);

    // West: rejected nine times, then the orientation is reset to it.
    const std::size_t poses = h.ekf->setPoses.size();
    for (int i = 0; i < 9; ++i) headingSample(270.0f);
    EXPECT_EQ(h.ekf->count("updateHeading"), 1u);
    EXPECT_EQ(h.ekf->setPoses.size(), poses);
    headingSample(270.0f);
    ASSERT_EQ(h.ekf->setPoses.size(), poses + 1);
    const Eigen::Vector4d q = h.ekf->setPoses.back().orientation;
    const Eigen::Vector3d forward =
        Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose() *
        Eigen::Vector3d::UnitX();
    EXPECT_TRUE(forward.isApprox(-Eigen::Vector3d::UnitX(), 1e-6)) << forward.transpose();
}

TEST(SessionProcessSteps, CalibratedAltitudeAtTheNearestTrailPose) {
    test::BarometerLog barometerLog;
    test::FakeBarometer barometer(barometerLog);
    SessionHarness h(test::sessionParameters(), &barometer);
    h.initialize();
    h.run(h.time + 0.3);
    odometry::SyncedSample sample = h.imuSample(h.time);
    sample.calibratedAltitude = odometry::AltitudeSample{h.time - 0.05, 12.5f, 0.0};
    h.process(sample);
    auto updates = h.ekf->updatesNamed("updateAltitude");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].value(0), 12.5);
    // The first update of its kind: the base standard deviation sqrt(0.01^2 * 0.1).
    EXPECT_NEAR(updates[0].noise, std::sqrt(1e-5), 1e-12);
    // 1.5 s away from every trail pose: dropped.
    sample.calibratedAltitude = odometry::AltitudeSample{h.time - 1.5, 12.5f, 0.0};
    h.process(sample);
    EXPECT_EQ(h.ekf->count("updateAltitude"), 1u);
}

// Records what the session publishes.
class RecordingPublisher : public odometry::DebugPublisher {
public:
    void publish(const std::function<void(Output &)> &fill) override { fill(record); }
    void publishPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override { ++poses; }
    void publishFrameSet(const tracker::FrameSet &, const odometry::VioAdapter &) override {
        ++frameSets;
    }
    void publishHeading(const odometry::HeadingSample &, const Eigen::Vector3d &) override {
        ++headings;
    }
    Output record;
    int poses = 0;
    int frameSets = 0;
    int headings = 0;
};

TEST(SessionProcessSteps, DebugPublisherSeesUpdateTimes) {
    odometry::Parameters parameters = test::sessionParameters();
    parameters.imuForward = Eigen::Vector3d::UnitX();
    SessionHarness h(parameters);
    RecordingPublisher publisher;
    odometry::DebugAPI api{&publisher};
    h.session->connectDebugAPI(&api);
    h.initialize();
    EXPECT_GT(publisher.record.updateTimes.sample, 0.0);
    const int frameSets = publisher.frameSets;
    EXPECT_GE(frameSets, 1);

    odometry::SyncedSample sample = h.imuSample(h.time);
    sample.frameSet = h.frameSet(h.time);
    sample.speed = odometry::SpeedSample{h.time - 0.01, 0.0, 0.0};
    sample.heading = odometry::HeadingSample{h.time - 0.02, 90.0f};
    h.process(sample);
    const odometry::DebugPublisher::UpdateTimes &times = publisher.record.updateTimes;
    EXPECT_EQ(times.sample, h.time);
    EXPECT_EQ(times.speed, h.time - 0.01);
    EXPECT_EQ(times.heading, h.time - 0.02);
    EXPECT_EQ(times.altitude, 0.0);
    EXPECT_EQ(publisher.frameSets, frameSets + 1);
    EXPECT_EQ(publisher.headings, 1);
    // The pose after the auxiliary updates and the final pose of the frame.
    EXPECT_GE(publisher.poses, 2);

    // A rebuilt session keeps the connection.
    h.session = odometry::Session::rebuild(std::move(h.session), nullptr, false);
    publisher.record = odometry::DebugPublisher::Output();
    h.initialize();
    EXPECT_GT(publisher.record.updateTimes.sample, 0.0);
}

// The real tracker on a second of the rendered room: the visual update runs
// before the frame joins the trail, and with every third frame an update
// frame the others replace the previous trail pose.
TEST(SessionProcessSteps, VisualUpdateBeforeTrailAugmentation) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 30;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    std::vector<std::size_t> drops;
    for (int period : {1, 3}) {
        SCOPED_TRACE(period);
        odometry::Parameters parameters;
        parameters.odometry.visualUpdateEveryNthFrame = period;
        test::RecordingEkf *ekf = nullptr;
        odometry::Session::Components components;
        components.ekf = [&ekf](const odometry::Parameters &p) {
            auto filter = std::make_unique<test::RecordingEkf>(odometry::EKF::create(p));
            ekf = filter.get();
            return filter;
        };
        auto session = odometry::Session::create(parameters, nullptr, nullptr, components);
        std::vector<std::shared_ptr<const tracker::Camera>> cameras;
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (const test::SequenceCamera &c : sequence.cameras) {
            cameras.push_back(tracker::Camera::create(c.parameters, c.width, c.height));
            imuToCameras.push_back(c.imuToCamera);
        }
        test::FrameSetBuilder builder(parameters, cameras, imuToCameras);
        std::size_t frame = 0;
        int outputs = 0;
        std::vector<std::size_t> frameCallStarts;
        for (std::size_t n = 0; n < sequence.gyroscope.size(); ++n) {
            odometry::SyncedSample sample;
            const tervalo::Vector3d &g = sequence.gyroscope[n].value;
            const tervalo::Vector3d &a = sequence.accelerometer[n].value;
            sample.imu.time = sample.imu.accelerometerTime = sequence.gyroscope[n].time;
            sample.imu.gyroscope = Eigen::Vector3d(g.x, g.y, g.z);
            sample.imu.accelerometer = Eigen::Vector3d(a.x, a.y, a.z);
            // A frame goes with the IMU sample nearest to it.
            if (frame < sequence.frameTimes.size() &&
                std::abs(sequence.frameTimes[frame] - sample.imu.time) <= 0.0025 + 1e-9) {
                sample.frameSet = builder.make({sequence.frames[0][frame], sequence.frames[1][frame]},
                                               sample.imu.time, static_cast<int>(frame));
                sample.frameSet->sequenceNumber = static_cast<int>(frame);
                ++frame;
                if (ekf) frameCallStarts.push_back(ekf->calls.size());
            }
            Output output;
            if (session->process(sample, {}, nullptr, {}, nullptr, output) != BackEnd::NO_OUTPUT) {
                ++outputs;
                EXPECT_EQ(output.tag, static_cast<int>(frame) - 1);
            }
        }
        ASSERT_TRUE(ekf);
        EXPECT_GT(outputs, 20);
        // In every frame's calls the visual update comes before the trail augmentation.
        std::size_t updatesBeforeAugment = 0, updatesAfterAugment = 0;
        frameCallStarts.push_back(ekf->calls.size());
        for (std::size_t f = 0; f + 1 < frameCallStarts.size(); ++f) {
            bool augmented = false;
            for (std::size_t c = frameCallStarts[f]; c < frameCallStarts[f + 1]; ++c) {
                const std::string &call = ekf->calls[c];
                if (call == "augmentTrail") augmented = true;
                if (call == "updateWithPrediction") {
                    (augmented ? updatesAfterAugment : updatesBeforeAugment)++;
                }
            }
        }
        EXPECT_GT(updatesBeforeAugment, 0u);
        EXPECT_EQ(updatesAfterAugment, 0u);
        drops.push_back(ekf->count("dropNewestTrailPose"));
    }
    // Visually static frames (the device rests for 0.3 s) replace the
    // previous trail pose; so do frames that are not update frames.
    EXPECT_GT(drops[0], 0u);
    EXPECT_LT(drops[0], 10u);
    EXPECT_GE(drops[1], drops[0] + 8);
}

} // namespace
