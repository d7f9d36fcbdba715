/*
 * Drives the VIO initialiser with synced samples 10 ms apart and checks when it starts and with
 * what state. A test sets parameters, calls `create`, feeds poses, velocities or headings, then
 * calls `attempt` until the code is no longer 0. In these tests 1 means a start lacking position
 * or heading, 2 a start with both, and 3 one that also has a velocity. For take-off, a fake writes
 * the calls it gets to a log in the fixture and returns the result stored there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/take_off_init.hpp"
#include "odometry/vio_init.hpp"
#include "slam/pose_sample.hpp"
#include "tervalo/vio_output.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

// Quaternions are stored as w, x, y, z, the order in which Eigen's four-number constructor takes
// them.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

// Rotation about z by half-angle formulas. Negating the yaw flips just the sine term, so
// `yawQuaternion(-0.4)` is the exact inverse of `yawQuaternion(0.4)` and can be compared with
// `EXPECT_EQ`.
Eigen::Vector4d yawQuaternion(double yaw) {
    return Eigen::Vector4d(std::cos(yaw / 2.0), 0.0, 0.0, std::sin(yaw / 2.0));
}

// What the VIO initialiser handed to its take-off initialiser.
struct TakeOffLog {
    bool anchored = false;
    int imuSamples = 0;
    int frames = 0;
    std::vector<Eigen::Vector4d> poseOrientations;
    int positions = 0;
    int headings = 0;
    // Runs the other way from the counters: the test fills it in and the fake returns it.
    odometry::TakeOffInit::Result result;
    bool destroyed = false;
};

// The initialiser owns the fake, so tests can't reach it directly. It keeps a reference to the
// fixture's log instead, which must outlive it because even the destructor writes there.
class FakeTakeOff : public odometry::TakeOffInit {
public:
    explicit FakeTakeOff(TakeOffLog &log) : log(log) {}
    ~FakeTakeOff() override { log.destroyed = true; }
    // Tied to the result, so setting `result.valid` in a test is enough to simulate the take-off.
    bool hasTakenOff() const override { return log.result.valid; }
    bool hasOrientationReference() const override { return false; }
    bool hasFirstPosition() const override { return false; }
    void addImu(double, const Eigen::Vector3d &, const Eigen::Vector3d &) override {
        ++log.imuSamples;
    }
    void addFrame(double, std::shared_ptr<tracker::FrameSet>) override { ++log.frames; }
    void addPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &orientation,
                 const Eigen::Matrix3d &) override {
        log.poseOrientations.push_back(orientation);
    }
    void addPosition(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {
        ++log.positions;
    }
    void addHeading(const odometry::HeadingSample &) override { ++log.headings; }
    void addMagnetometer(double, const Eigen::Vector3d &, double) override {}
    void result(Result &out) override { out = log.result; }
    // Returns a fixed, recognisable pose so a test can tell that the preview came from here. The
    // covariance is not written.
    bool preview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                 Eigen::Matrix3d &) override {
        position = Eigen::Vector3d(7, 8, 9);
        orientation = Eigen::Vector4d(1, 0, 0, 0);
        return true;
    }
    void setDebugPublisher(odometry::DebugPublisher *) override {}

private:
    TakeOffLog &log;
};

class VioInit : public ::testing::Test {
protected:
    // Replaces the initialiser but keeps the clock, the parameters, the log and the last result,
    // so tests that need time to start over set `step` to 0 themselves. Null pointers mean that no
    // pose is given. The factory notes whether the anchored variant was asked for.
    void create(const Eigen::Vector3d *givenPosition = nullptr,
                const Eigen::Vector4d *givenOrientation = nullptr, bool givenAligned = false) {
        init = odometry::VioInit::create(parameters, givenPosition, givenOrientation, true,
                                         givenAligned,
                                         [this](const odometry::Parameters &, bool anchored) {
                                             takeOff.anchored = anchored;
                                             return std::make_unique<FakeTakeOff>(takeOff);
                                         });
    }

    void SetUp() override { create(); }

    // The next sample, 10 ms after the previous one.
    int attempt(bool withFrame = true) {
        odometry::SyncedSample sample;
        // The first sample is at 0 s and `step` then holds the number of the next one, so `step *
        // 0.01` is the time of the coming sample.
        sample.imu.time = 0.01 * step++;
        sample.imu.accelerometer = acceleration;
        if (withFrame) sample.frameSet = std::make_shared<tracker::FrameSet>();
        return init->tryInitialize(sample, result);
    }

    // Attempts until one initialises (at most `limit`); the attempts made,
    // with the result code in `code`.
    int attemptsUntilInitialized(int limit = 200) {
        for (int k = 1; k <= limit; ++k) {
            code = attempt();
            if (code != 0) return k;
        }
        // The limit was reached without a start; `code` is 0 here.
        return -1;
    }

    // The default all-zero quaternion is not a rotation, and marks a pose that has a position but
    // no orientation.
    static slam::PoseSample pose(const Eigen::Vector3d &position,
                                 const Eigen::Vector4d &orientation = Eigen::Vector4d::Zero()) {
        slam::PoseSample p;
        p.position = position;
        p.orientation = orientation;
        p.positionCovariance = Eigen::Matrix3d::Identity();
        return p;
    }

    static odometry::VelocitySample velocity(double time, const Eigen::Vector3d &v) {
        odometry::VelocitySample sample;
        sample.time = time;
        sample.velocity = v;
        return sample;
    }

    odometry::Parameters parameters;
    // Declared before `init` so that it is destroyed after it: the fake's destructor still writes
    // to this log.
    TakeOffLog takeOff;
    std::unique_ptr<odometry::VioInit> init;
    odometry::VioInit::Result result;
    // Slightly tilted, so an orientation that ignores the accelerometer fails the gravity checks.
    Eigen::Vector3d acceleration = Eigen::Vector3d(0.5, -0.3, 9.8);
    int step = 0;
    int code = 0;
};

TEST_F(VioInit, FromGravity) {
    // Samples without a frame set never initialise.
    for (int k = 0; k < 100; ++k) EXPECT_EQ(attempt(false), 0);
    EXPECT_FALSE(init->isInitialized());

    create();
    // Restarts the clock: five samples, 0.00 to 0.04 s, span too little, and the one at 0.05 s
    // completes the span.
    step = 0;
    // The accelerometer samples must span 0.05 s: the sixth attempt.
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(init->isInitialized());
    EXPECT_TRUE(result.valid);
    EXPECT_FALSE(result.headingKnown);
    EXPECT_FALSE(result.hasVelocity);
    // A standard deviation can't be negative, so -1 marks that none was given.
    EXPECT_EQ(result.velocityStd, -1.0);
    EXPECT_EQ(result.position, Eigen::Vector3d::Zero());
    // The orientation maps world to IMU, so it must turn world up into the direction the
    // accelerometer measures at rest.
    EXPECT_TRUE((rotationOf(result.orientation) * Eigen::Vector3d::UnitZ())
                    .isApprox(acceleration.normalized(), 1e-12));
}

TEST_F(VioInit, FullPoseInitialisesDirectly) {
    const Eigen::Vector4d q = yawQuaternion(0.4);
    init->addPose(pose(Eigen::Vector3d(1, 2, 3), q));
    // Without any IMU history, at the first frame sample.
    EXPECT_EQ(attempt(false), 0);
    EXPECT_EQ(attempt(), 2);
    EXPECT_TRUE(result.headingKnown);
    EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
    // The input maps IMU to world; the filter's orientation is its inverse.
    EXPECT_EQ(result.orientation, yawQuaternion(-0.4));

    // With a velocity input: 3.
    create();
    init->addPose(pose(Eigen::Vector3d(1, 2, 3), q));
    // Stamped with the time of the coming sample, so it is fresh when the attempt is made.
    init->addVelocity(velocity(step * 0.01, Eigen::Vector3d(1, 0, 0)));
    EXPECT_EQ(attempt(), 3);
    EXPECT_EQ(result.velocity, Eigen::Vector3d(1, 0, 0));

    // A velocity older than the auxiliary window is dropped at frame samples.
    create();
    init->addVelocity(velocity(0.0, Eigen::Vector3d(1, 0, 0)));
    // The next sample is at 2 s, which makes the velocity 2 s old. Were it kept, the code would be
    // 3.
    step = 200;
    init->addPose(pose(Eigen::Vector3d(1, 2, 3), q));
    EXPECT_EQ(attempt(), 2);

    // Poses with orientation are ignored without global orientation updates.
    parameters.odometry.useGlobalPoseOrientation = false;
    create();
    step = 0;
    init->addPose(pose(Eigen::Vector3d(1, 2, 3), q));
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    // The pose is ignored as a whole: its position is not used either.
    EXPECT_EQ(result.position, Eigen::Vector3d::Zero());
}

TEST_F(VioInit, PositionsAndHeadingOffset) {
    // A pose without orientation gives the position only.
    init->addPose(pose(Eigen::Vector3d(1, 2, 3)));
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(result.headingKnown);

    // A heading offset is a heading; a configured position is a position.
    parameters.odometry.initialHeadingDegrees = 20.0f;
    parameters.odometry.initialPosition = {4.0, 5.0, 6.0};
    create();
    step = 0;
    init->addPose(pose(Eigen::Vector3d(1, 2, 3)));
    // Unlike a full pose, a heading offset gives no tilt, so the accelerometer span is still
    // needed.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(attempt(), 0);
    EXPECT_EQ(attempt(), 2);
    // The configured position wins over the one from the pose.
    EXPECT_EQ(result.position, Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(result.headingKnown);
}

TEST_F(VioInit, FixedAcceleration) {
    // Points straight up, so the expected orientation is the identity; the fixture's measured
    // acceleration would give a tilt.
    parameters.odometry.initPoseAcceleration = {0.0, 0.0, 9.81};
    create();
    testing::internal::CaptureStderr();
    attempt();
    attempt();
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string line = "Tervalo WARN: VIO init: -initPoseAcceleration=[0.00, 0.00, 9.81]\n";
    // The warning is repeated at each attempt, not just at the first.
    EXPECT_EQ(warnings, line + line);
    // Captured again just to keep the remaining warnings out of the test output.
    testing::internal::CaptureStderr();
    attemptsUntilInitialized();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.orientation.isApprox(Eigen::Vector4d(1, 0, 0, 0)));
    EXPECT_FALSE(result.headingKnown);
}

TEST_F(VioInit, AnchoredWaitsForPositionAndHeading) {
    parameters.odometry.initInGlobalFrame = true;
    // A heading tells where this axis points, so the anchored start needs it to turn a heading
    // into an orientation.
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    create();
    // A position without a heading source waits indefinitely.
    EXPECT_EQ(attemptsUntilInitialized(20), -1);
    init->addPose(pose(Eigen::Vector3d(1, 2, 3)));
    EXPECT_EQ(attemptsUntilInitialized(100), -1);
    // Magnetometer readings count only when asked for.
    init->addMagnetometer(0.5, Eigen::Vector3d(0, 20, -40), 0.0);
    EXPECT_EQ(attemptsUntilInitialized(5), -1);
    odometry::HeadingSample heading;
    heading.heading = 90.0f;
    init->addHeading(heading);
    // Starts at once, because the accelerometer span was already covered while waiting.
    EXPECT_EQ(attempt(), 2);
    // The forward axis points east.
    const Eigen::Vector3d forward =
        rotationOf(result.orientation).transpose() * Eigen::Vector3d(1, 0, 0);
    // World x is east and y is north, so a heading of 90 degrees gives an angle of 0 here. The
    // transpose turns the world-to-IMU rotation into IMU-to-world.
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), 0.0, 1e-9);

    // Without a position nothing happens while GNSS positions are required.
    create();
    init->addHeading(heading);
    EXPECT_EQ(attemptsUntilInitialized(20), -1);
    // Changed after `create` and expected to work at the next attempt, so the initialiser must
    // read the fixture's parameters and not a copy. The code is 1 because the heading is known but
    // the position is not.
    parameters.odometry.useGnss = false;
    EXPECT_EQ(attempt(), 1);
}

TEST_F(VioInit, HeadingFromVelocity) {
    parameters.odometry.headingFromVelocity = true;
    // The missing axis is reported on creation, before a sample is processed.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { create(); }),
              "Tervalo error: `headingFromVelocity: true` requires `imuForward` in "
              "`calibration.json`.\nSee the user manual on how to set it.");
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    create();
    init->addPose(pose(Eigen::Vector3d(1, 2, 3)));
    // Too slow: waits.
    init->addVelocity(velocity(0.0, Eigen::Vector3d(0, 0.9, 0)));
    EXPECT_EQ(attemptsUntilInitialized(10), -1);
    // The speed of 2 is enough where 0.9 was not. The time matches the next sample: ten attempts
    // have been made, so it comes at 0.1 s.
    init->addVelocity(velocity(0.1, Eigen::Vector3d(0, 2, 0)));
    EXPECT_EQ(attempt(), 3);
    // The forward axis points along the velocity (north).
    const Eigen::Vector3d forward =
        rotationOf(result.orientation).transpose() * Eigen::Vector3d(1, 0, 0);
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), M_PI / 2.0, 1e-9);
    EXPECT_EQ(result.velocity, Eigen::Vector3d(0, 2, 0));
}

TEST_F(VioInit, GivenPoseAndExplicitStart) {
    const Eigen::Vector3d position(3, 2, 1);
    const Eigen::Vector4d orientation = yawQuaternion(1.0);
    create(&position, &orientation, true);
    init->setExplicitStart(true);
    // A given pose doesn't shorten the wait, since the tilt is still measured.
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(result.position, position);
    EXPECT_TRUE(result.headingKnown);
    EXPECT_TRUE(result.explicitStart);
    EXPECT_EQ(result.velocityStd, parameters.odometry.externalInitUncertainty);
    // The measured tilt with the given heading.
    EXPECT_TRUE((rotationOf(result.orientation) * Eigen::Vector3d::UnitZ())
                    .isApprox(acceleration.normalized(), 1e-12));
    const Eigen::Matrix3d r = rotationOf(result.orientation);
    // Yaw of a rotation matrix: for a pure turn by a about z this is atan2(2 sin a, 2 cos a) = a.
    // The sign stays positive, so the given orientation is already world-to-IMU, unlike that of
    // `addPose`, which gets inverted. The tolerance leaves room for the measured tilt.
    EXPECT_NEAR(std::atan2(r(1, 0) - r(0, 1), r(1, 1) + r(0, 0)), 1.0, 0.05);

    // Not aligned: the position is not known in the world.
    create(&position, &orientation, false);
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    EXPECT_FALSE(result.headingKnown);

    // With anchoring the given pose is dropped.
    parameters.odometry.initInGlobalFrame = true;
    parameters.odometry.useGnss = false;
    parameters.odometry.initialHeadingDegrees = 5.0f;
    // The configured heading and the disabled GNSS let the anchored start go ahead without a
    // position, so the zero position shows that the given one was not used.
    create(&position, &orientation, true);
    attemptsUntilInitialized();
    EXPECT_EQ(result.position, Eigen::Vector3d::Zero());
}

TEST_F(VioInit, DelegatesToTakeOff) {
    parameters.odometry.useTakeOffInit = true;
    const Eigen::Vector3d position(3, 2, 1);
    const Eigen::Vector4d orientation = yawQuaternion(1.0);
    // A given pose selects the anchored take-off.
    create(&position, &orientation, true);
    EXPECT_TRUE(takeOff.anchored);
    create();
    EXPECT_FALSE(takeOff.anchored);

    init->addPose(pose(Eigen::Vector3d(1, 2, 3), yawQuaternion(0.4)));
    init->addPose(pose(Eigen::Vector3d(1, 2, 3)));
    // The two poses take different routes: the one with an orientation arrives as a pose, already
    // inverted to world-to-IMU, and the one without as a plain position.
    ASSERT_EQ(takeOff.poseOrientations.size(), 1u);
    EXPECT_EQ(takeOff.poseOrientations[0], yawQuaternion(-0.4));
    EXPECT_EQ(takeOff.positions, 1);
    odometry::HeadingSample heading;
    init->addHeading(heading);
    EXPECT_EQ(takeOff.headings, 1);

    EXPECT_EQ(attempt(false), 0);
    EXPECT_EQ(attempt(), 0);
    // Both attempts pass on their IMU data, but just the second one had a frame set.
    EXPECT_EQ(takeOff.imuSamples, 2);
    EXPECT_EQ(takeOff.frames, 1);
    Eigen::Vector3d previewPosition;
    Eigen::Vector4d previewOrientation;
    Eigen::Matrix3d previewCovariance;
    EXPECT_TRUE(init->takeOffPreview(previewPosition, previewOrientation, previewCovariance));
    EXPECT_EQ(previewPosition, Eigen::Vector3d(7, 8, 9));

    // From here the fake reports a take-off, and the next attempt must return its values.
    takeOff.result.valid = true;
    takeOff.result.velocity = Eigen::Vector3d(0, 0, 1);
    takeOff.result.orientationKnown = true;
    takeOff.result.positionKnown = true;
    EXPECT_EQ(attempt(), 3);
    EXPECT_EQ(result.velocity, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(result.velocityStd, -1.0);

    // After a reset the initialiser works from gravity alone.
    init->reset();
    EXPECT_TRUE(takeOff.destroyed);
    EXPECT_FALSE(init->isInitialized());
    EXPECT_FALSE(init->takeOffPreview(previewPosition, previewOrientation, previewCovariance));
    // Needs the full accelerometer span again, as IMU data from before the reset doesn't count.
    EXPECT_EQ(attemptsUntilInitialized(), 6);
    // The second frame came from the attempt that took off; the six after the reset no longer
    // reach the fake.
    EXPECT_EQ(takeOff.frames, 2);
}

TEST_F(VioInit, TakeOffPreviewOutputIsNotTracking) {
    odometry::Output output;
    // Set to tracking beforehand, so the checks fail if the function leaves the status alone.
    output.status = odometry::Output::STATUS_TRACKING;
    odometry::fillTakeOffPreviewOutput(output, Eigen::Vector3d(1, 2, 3), yawQuaternion(0.2),
                                       Eigen::Matrix3d::Identity());
    EXPECT_EQ(odometry::toPublicTrackingStatus(output.status), tervalo::TrackingStatus::INIT);
    // The public status is INIT, yet the internal one must stay distinct from ordinary
    // initialising.
    EXPECT_NE(output.status, odometry::Output::STATUS_INITIALIZING);
    EXPECT_EQ(output.trackingQuality, 1.0f);
    EXPECT_EQ(output.pose.position, Eigen::Vector3d(1, 2, 3));
    // A variance, equal to a standard deviation of 0.1.
    EXPECT_EQ(output.velocityCovariance(2, 2), 0.01);
}

} // namespace
