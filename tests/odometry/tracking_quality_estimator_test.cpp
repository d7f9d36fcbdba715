#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

using Estimator = odometry::TrackingQualityEstimator;

class TrackingQuality : public ::testing::Test {
protected:
    void create() { estimator = Estimator::create(parameters); }

    void SetUp() override { create(); }

    void update(double time, bool stationary = false) {
        odometry::TrackerControl::Output output;
        output.visuallyStationary = stationary;
        estimator->updateStatus(output, time);
    }

    void imu(double time, const Eigen::Vector3d &acceleration = Eigen::Vector3d(0, 0, 9.8)) {
        odometry::SyncedSample sample;
        sample.imu.time = time;
        sample.imu.accelerometer = acceleration;
        estimator->addImuSample(100.0, sample);
    }

    // An IMU outage of `seconds` from `now`: costs seconds / 2 of data-gap quality.
    void outage(double seconds) {
        imu(now);
        now += seconds;
        imu(now);
    }

    // Uninterrupted IMU data recovers the data-gap quality by 1/40 per second.
    void recover(double seconds) {
        for (double end = now + seconds; now < end;) {
            now += 0.5;
            imu(now);
        }
    }

    void visualUpdate(int tried, int used, double time, double frameRate = 30.0) {
        odometry::VisualUpdateCounts counts;
        counts.tried = tried;
        counts.used = used;
        estimator->addVisualUpdateResult(counts, time, frameRate);
    }

    void reachTracking() {
        update(now);
        now += 0.1;
        update(now);
        ASSERT_TRUE(estimator->isTracking());
    }

    // Newest first: frames `newest` down to `oldest`, 0.1 s and 1 m apart
    // along x; with `bend` frames 1 to 5 lie 3 m to the side.
    static std::vector<odometry::Output::PoseTrailPose> trail(int newest, int oldest,
                                                              bool bend = false) {
        std::vector<odometry::Output::PoseTrailPose> out;
        for (int n = newest; n >= oldest; --n) {
            odometry::Output::PoseTrailPose pose;
            pose.frameNumber = n;
            pose.time = 0.1 * n;
            pose.position = Eigen::Vector3d(n, bend && n <= 5 ? 3.0 : 0.0, 0.0);
            pose.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
            out.push_back(pose);
        }
        return out;
    }

    odometry::Parameters parameters;
    std::unique_ptr<Estimator> estimator;
    tracker::FrameSet frameSet;
    double now = 0.0;
};

TEST_F(TrackingQuality, FreshEstimator) {
    EXPECT_EQ(estimator->outputStatus(), odometry::Output::STATUS_INITIALIZING);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    EXPECT_EQ(estimator->statusText(), "INIT");
    EXPECT_FALSE(estimator->isTracking());
    EXPECT_FALSE(estimator->isTrackingOrDegraded());
    EXPECT_EQ(odometry::trackingQualityComponentNames[5], std::string("Data gap"));
}

TEST_F(TrackingQuality, StateMachine) {
    // Init needs q >= 0.8 and a time after the first update: 0.5 (tracking
    // threshold) promotes, the degraded rule takes it back.
    outage(1.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.5f);
    update(now);
    update(now + 1.0);
    EXPECT_EQ(estimator->statusText(), "INIT");
    recover(20.0);
    ASSERT_GE(estimator->quality(), 0.8f);
    update(now);
    EXPECT_EQ(estimator->statusText(), "");
    EXPECT_EQ(estimator->outputStatus(), odometry::Output::STATUS_TRACKING);

    // Tracking -> Degraded below 0.8, Degraded stays, and recovers at 0.8
    // without any time condition.
    create();
    now = 0.0;
    reachTracking();
    outage(1.0);
    update(now);
    EXPECT_EQ(estimator->statusText(), "DEGRADED");
    EXPECT_EQ(estimator->outputStatus(), odometry::Output::STATUS_TRACKING);
    EXPECT_TRUE(estimator->isTrackingOrDegraded());
    EXPECT_FALSE(estimator->isTracking());
    update(now + 0.1);
    EXPECT_EQ(estimator->statusText(), "DEGRADED");
    recover(14.0);
    update(now);
    EXPECT_TRUE(estimator->isTracking());

    // Tracking or Degraded -> Lost below 0.1; a lost estimator reports 0.
    outage(1.9);
    update(now);
    EXPECT_EQ(estimator->statusText(), "LOST");
    EXPECT_EQ(estimator->outputStatus(), odometry::Output::STATUS_LOST);
    EXPECT_EQ(estimator->quality(), 0.0f);
    // Lost with 0.5 <= q < 0.8 stays lost.
    recover(18.0);
    update(now);
    EXPECT_EQ(estimator->statusText(), "LOST");
}

TEST_F(TrackingQuality, MinimumTimesBeforeTracking) {
    parameters.odometry.trackingQualityMinStartSeconds = 1.0f;
    create();
    update(10.0);
    update(10.9);
    EXPECT_EQ(estimator->statusText(), "INIT");
    update(11.1);
    EXPECT_TRUE(estimator->isTracking());

    // After setLost(t) tracking needs a time after t + 0.5 at least (here 1.0).
    estimator->setLost(20.0);
    EXPECT_EQ(estimator->statusText(), "LOST");
    update(20.9);
    EXPECT_EQ(estimator->statusText(), "LOST");
    update(21.1);
    EXPECT_TRUE(estimator->isTracking());

    parameters.odometry.trackingQualityMinStartSeconds = 0.0f;
    create();
    estimator->setLost(5.0);
    update(5.4);
    EXPECT_EQ(estimator->statusText(), "LOST");
    update(5.6);
    EXPECT_TRUE(estimator->isTracking());
}

TEST_F(TrackingQuality, StartPenalty) {
    parameters.odometry.trackingQualityInputGapCheck = false;
    create();
    estimator->applyStartPenalty();
    EXPECT_NEAR(estimator->quality(), 1.0 - 5.0 / 7.0, 1e-6);
    // At 5 frames per second each visual-update frame after the first takes
    // 0.4 s of penalty: 8 frames leave 1.8 (q 0.74), 10 frames 1.0.
    for (int k = 0; k <= 8; ++k) visualUpdate(5, 5, 0.4 * k, 5.0);
    update(4.0);
    update(4.1);
    EXPECT_EQ(estimator->statusText(), "INIT");
    EXPECT_NEAR(estimator->quality(), 1.0 - 1.8 / 7.0, 1e-6);
    visualUpdate(5, 5, 3.6, 5.0);
    visualUpdate(5, 5, 4.0, 5.0);
    update(4.2);
    EXPECT_TRUE(estimator->isTracking());
}

TEST_F(TrackingQuality, VisualUpdatePenalty) {
    // In Init with no penalty yet, results are not recorded at all.
    for (int k = 0; k < 50; ++k) visualUpdate(5, 0, k / 30.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);

    // The step arithmetic at a rate of 1, so that a bad frame adds one step.
    parameters.odometry.trackingQualityVisualUpdatePenaltyRate = 1.0;
    create();
    reachTracking();
    // At 30 frames per second the window is 12 frames; each bad frame then
    // adds one step of two frame intervals.
    const double start = 10.0;
    for (int k = 0; k < 11; ++k) visualUpdate(5, 0, start + k / 30.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    visualUpdate(5, 0, start + 11 / 30.0);
    EXPECT_NEAR(estimator->quality(), 1.0 - (2.0 / 30.0) / 7.0, 1e-6);
    // Nothing accepted counts as bad even with few rejections.
    visualUpdate(1, 0, start + 12 / 30.0);
    EXPECT_NEAR(estimator->quality(), 1.0 - (4.0 / 30.0) / 7.0, 1e-6);
    // Frames that accept everything still count as bad while the window's
    // mean is above 2.5 (five more frames), then the penalty decays at half
    // the rate: 2 + 5 - 7 x 0.5 steps.
    for (int k = 13; k < 25; ++k) visualUpdate(5, 5, start + k / 30.0);
    EXPECT_NEAR(estimator->quality(), 1.0 - 3.5 * (2.0 / 30.0) / 7.0, 1e-6);
    // The penalty is capped: the component reaches 0 and stays there.
    for (int k = 25; k < 400; ++k) visualUpdate(5, 0, start + k / 30.0);
    EXPECT_EQ(estimator->quality(), 0.0f);

    // The AFT back end keeps the component as it is.
    parameters.slam.useAft = true;
    create();
    reachTracking();
    for (int k = 0; k < 100; ++k) visualUpdate(5, 0, start + k / 30.0);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
}

TEST_F(TrackingQuality, DataGaps) {
    imu(0.0);
    imu(0.5);
    visualUpdate(5, 5, 0.5);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    // A 1 s IMU outage costs 0.5; the frames resuming after it are not charged again.
    imu(1.5);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.5f);
    visualUpdate(5, 5, 1.5);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.5f);
    // The same for a frame outage and the IMU after it.
    visualUpdate(5, 5, 2.3);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.1f);
    imu(2.3);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.1f);
    // Uninterrupted data recovers 1/40 per second.
    imu(2.8);
    EXPECT_FLOAT_EQ(estimator->quality(), 0.1125f);
}

TEST_F(TrackingQuality, VisuallyStationaryClearsPenalties) {
    estimator->applyStartPenalty();
    update(1.0, true);
    EXPECT_EQ(estimator->quality(), 1.0f);
    update(1.1, false);
    EXPECT_EQ(estimator->quality(), 1.0f);
    EXPECT_TRUE(estimator->isTracking());
}

TEST_F(TrackingQuality, PoseTrailMatch) {
    parameters.odometry.trackingQualityInputGapCheck = false;
    create();
    for (int n = 1; n <= 10; ++n) estimator->addPoseTrail(trail(n, 1), 0.0, 30.0, frameSet);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    // The older part of the trail bends 3 m sideways: 3 / 15 m is more than
    // 12 %, one step of 0.1 s.
    estimator->addPoseTrail(trail(11, 1, true), 0.0, 30.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0 - 0.1 / 7.0, 1e-6);
    // A single pose and a repeated newest time change nothing.
    estimator->addPoseTrail(trail(12, 12), 0.0, 30.0, frameSet);
    estimator->addPoseTrail(trail(12, 1, true), 0.0, 30.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0 - 0.1 / 7.0, 1e-6);
    // Trails that agree with the remembered poses let it decay by 0.1 s per
    // second: 10 frames of 0.1 s.
    for (int n = 13; n <= 21; ++n) estimator->addPoseTrail(trail(n, 1), 0.0, 30.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0 - 0.01 / 7.0, 1e-6);
    estimator->addPoseTrail(trail(22, 1), 0.0, 30.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0, 1e-6);

    // A remembered trail that jumped (the newest two remembered poses 90 m
    // apart) restarts the comparison.
    estimator->addPoseTrail(trail(23, 1, true), 0.0, 30.0, frameSet);
    ASSERT_LT(estimator->quality(), 1.0f);
    auto jumped = trail(24, 14);
    jumped[0].position.x() = 114.0;
    estimator->addPoseTrail(jumped, 0.0, 30.0, frameSet);
    estimator->addPoseTrail(trail(25, 14), 0.0, 30.0, frameSet);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
}

TEST_F(TrackingQuality, PoseTrailLength) {
    parameters.odometry.trackingQualityTrailCheck = false;
    parameters.odometry.trackingQualityInputGapCheck = false;
    create();
    // 16 expected trail frames at 10 Hz: a trail of 1.6 s; a quarter is short.
    estimator->addPoseTrail(trail(1, 1), 2.0, 10.0, frameSet);
    estimator->addPoseTrail(trail(6, 6), 0.4, 10.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0 - 0.5 / 7.0, 1e-6);
    estimator->addPoseTrail(trail(7, 7), 0.41, 10.0, frameSet);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
}

TEST_F(TrackingQuality, GravityDirection) {
    parameters.odometry.trackingQualityAngleCheck = true;
    parameters.odometry.trackingQualityTrailCheck = false;
    parameters.odometry.trackingQualityInputGapCheck = false;
    create();
    for (int k = 0; k < 60; ++k) imu(0.01 * k);
    estimator->addPoseTrail(trail(1, 1), 0.0, 30.0, frameSet);
    estimator->addPoseTrail(trail(2, 2), 0.0, 30.0, frameSet);
    EXPECT_FLOAT_EQ(estimator->quality(), 1.0f);
    // Specific force along the IMU x axis with a level pose: 90 degrees, 60
    // beyond the tolerated angle, 0.15 per degree and second for 0.1 s.
    for (int k = 0; k < 60; ++k) imu(1.0 + 0.01 * k, Eigen::Vector3d(9.8, 0.0, 0.0));
    estimator->addPoseTrail(trail(3, 3), 0.0, 30.0, frameSet);
    EXPECT_NEAR(estimator->quality(), 1.0 - 0.9 / 7.0, 1e-6);
}

TEST_F(TrackingQuality, ResetCapsPenalties) {
    reachTracking();
    for (int k = 0; k < 400; ++k) visualUpdate(5, 0, 10.0 + k / 30.0);
    update(30.0);
    EXPECT_EQ(estimator->statusText(), "LOST");
    estimator->applyStartPenalty();
    now = 40.0;
    outage(1.0);
    estimator->reset();
    EXPECT_EQ(estimator->statusText(), "INIT");
    // Visual penalty capped at (1 - 0.8) x 7 + 0.2 = 1.6, the monitoring
    // penalty left as it was, data-gap quality raised to 0.8.
    EXPECT_NEAR(estimator->quality(), (1.0 - 5.0 / 7.0) * (1.0 - 1.6 / 7.0) * 0.8, 1e-5);
}

TEST_F(TrackingQuality, GlobalPositionLost) {
    parameters.odometry.externalPoseQualityStd = 3.0;
    parameters.odometry.externalPoseQualityMinDistance = 2.0;
    create();
    reachTracking();
    const Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
    // Within the gate, and closer than the minimum distance: no check.
    testing::internal::CaptureStderr();
    estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), covariance, Eigen::Vector3d(2.5, 0, 0));
    estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), 0.01 * covariance,
                                   Eigen::Vector3d(1.5, 0, 0));
    // Nothing usable to gate with: a singular covariance or a position that is not finite.
    estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero(),
                                   Eigen::Vector3d(50, 0, 0));
    estimator->checkGlobalPosition(Eigen::Vector3d::Zero(), covariance,
                                   Eigen::Vector3d(std::nan(""), 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    update(now + 0.1);
    EXPECT_TRUE(estimator->isTracking());

    testing::internal::CaptureStderr();
    estimator->checkGlobalPosition(Eigen::Vector3d(1, 1, 0), covariance, Eigen::Vector3d(4, 5, 12));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Setting LOST tracking status due to distance of 5.0 sigmas to "
              "global position (13.0m).\n");
    update(now + 0.2);
    EXPECT_EQ(estimator->statusText(), "LOST");
    update(now + 10.0);
    EXPECT_EQ(estimator->statusText(), "LOST");
    estimator->reset();
    update(now + 11.0);
    update(now + 11.1);
    EXPECT_TRUE(estimator->isTracking());
}

TEST_F(TrackingQuality, InvalidSettings) {
    parameters.odometry.visualUpdateEveryNthFrame = 0;
    EXPECT_THROW(create(), std::invalid_argument);
    parameters.odometry.visualUpdateEveryNthFrame = 1;
    parameters.odometry.trackingQualityMaxPenalty = 0.0;
    EXPECT_THROW(create(), std::invalid_argument);
}

} // namespace
