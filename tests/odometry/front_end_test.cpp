#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/front_end.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "tests/odometry/control_fakes.hpp"

using odometry::FrontEnd;
using odometry::Output;
using test::GRAVITY;
using test::IMU_STEP;

namespace {

const Eigen::Vector4d FRONT_END_IDENTITY(1.0, 0.0, 0.0, 0.0);

// At k IMU steps after 1.0 s.
double at(int k) { return 1.0 + k * IMU_STEP; }

odometry::ImuSample imu(double time, const Eigen::Vector3d &acc = Eigen::Vector3d(0, 0, GRAVITY),
                        const Eigen::Vector3d &gyro = Eigen::Vector3d::Zero()) {
    odometry::ImuSample sample;
    sample.time = time;
    sample.accelerometerTime = time;
    sample.accelerometer = acc;
    sample.gyroscope = gyro;
    return sample;
}

// A back-end output with a two-entry pose trail and one point with a pixel.
Output backEndOutput(double time, const Eigen::Vector3d &position,
                     const Eigen::Vector3d &velocity = Eigen::Vector3d::Zero(),
                     const Eigen::Vector4d &orientation = FRONT_END_IDENTITY) {
    Output o;
    o.time = time;
    o.tag = 10;
    o.status = Output::STATUS_TRACKING;
    o.pose.time = time;
    o.pose.position = position;
    o.pose.orientation = orientation;
    o.velocity = velocity;
    o.poseTrail = std::make_shared<Output::PoseTrail>();
    o.setPoseTrailPose(0, time, 10, position, orientation);
    o.setPoseTrailPose(1, time - 0.1, 9, position - 0.1 * velocity, orientation);
    odometry::PointFeature point;
    point.id = 5;
    point.pixel = Eigen::Vector2f(5.0f, 6.0f);
    o.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(1, point);
    return o;
}

std::vector<Output> drain(FrontEnd &frontEnd) {
    std::vector<Output> outputs;
    Output out;
    while (frontEnd.popOutput(out)) outputs.push_back(out);
    return outputs;
}

odometry::Parameters imuRateParameters() {
    odometry::Parameters parameters;
    parameters.odometry.outputOnImuSamples = true;
    return parameters;
}

// One IMU sample followed by its trigger, as the control object feeds them.
void imuWithTrigger(FrontEnd &frontEnd, const odometry::ImuSample &sample) {
    frontEnd.addImu(sample);
    frontEnd.addTrigger(sample.time, -1);
}

// Angle between two unit quaternions.
double frontEndAngleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return 2.0 * std::acos(std::min(1.0, std::abs(a.dot(b))));
}

} // namespace

TEST(FrontEnd, ImuRateOutputsPredictedFromTheBackEndOutput) {
    const odometry::Parameters parameters = imuRateParameters();
    auto frontEnd = FrontEnd::create(parameters);
    const Eigen::Vector3d p0(1.0, 2.0, 3.0);
    const Eigen::Vector3d v0(0.5, 0.0, -0.25);
    Output o = backEndOutput(1.0, p0, v0);
    // The reading minus the bias is gravity plus 0.2 m/s^2 along x.
    o.biasMeanAccelerometerAdditive = Eigen::Vector3d(0.1, 0.0, 0.0);
    const Eigen::Vector3d a(0.2, 0.0, 0.0);
    frontEnd->addOutput(o);
    // Triggers before the first applied output are dropped.
    frontEnd->addTrigger(0.99, -1);
    for (int k = 1; k <= 8; ++k) {
        imuWithTrigger(*frontEnd, imu(at(k), Eigen::Vector3d(0.3, 0.0, GRAVITY)));
    }

    const std::vector<Output> outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 8u);
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        const Output &e = outputs[k - 1];
        const double dt = IMU_STEP;
        // Explicit Euler: the position advances with the velocity before each step.
        const Eigen::Vector3d position = p0 + k * dt * v0 + 0.5 * k * (k - 1) * dt * dt * a;
        EXPECT_EQ(e.time, at(k));
        EXPECT_EQ(e.tag, -1);
        EXPECT_EQ(e.status, Output::STATUS_TRACKING);
        EXPECT_TRUE(e.pose.position.isApprox(position, 1e-12)) << e.pose.position.transpose();
        EXPECT_TRUE(e.velocity.isApprox(v0 + k * dt * a, 1e-12));
        EXPECT_TRUE(e.acceleration.isApprox(a.cast<float>(), 1e-5f));
        EXPECT_TRUE(e.pose.orientation.isApprox(FRONT_END_IDENTITY, 1e-12));
        // Pose-trail entry 0 is the predicted pose, not tied to a frame.
        ASSERT_EQ(e.poseTrailSize(), 2u);
        EXPECT_EQ(e.getPoseTrailTime(0), at(k));
        EXPECT_EQ(e.getPoseTrailFrameNumber(0), -1);
        EXPECT_EQ(e.getPoseTrailPosition(0), e.pose.position);
        EXPECT_EQ(e.getPoseTrailFrameNumber(1), 9);
        EXPECT_EQ((*e.pointCloud)[0].pixel, Eigen::Vector2f(-1.0f, -1.0f));
    }
    // Emitted outputs own what they changed: earlier ones and the back end's
    // output keep their values.
    EXPECT_EQ(outputs[0].getPoseTrailTime(0), at(1));
    EXPECT_EQ(o.getPoseTrailFrameNumber(0), 10);
    EXPECT_EQ(o.getPoseTrailPosition(0), p0);
    EXPECT_EQ((*o.pointCloud)[0].pixel, Eigen::Vector2f(5.0f, 6.0f));
}

TEST(FrontEnd, RotatingDeviceAtRestStaysPut) {
    // A device turning about its x axis at 1 rad/s, its accelerometer
    // measuring only the reaction to gravity.
    const odometry::Parameters parameters = imuRateParameters();
    auto frontEnd = FrontEnd::create(parameters);
    const Eigen::Vector3d p0(4.0, 5.0, 6.0);
    frontEnd->addOutput(backEndOutput(1.0, p0));
    const Eigen::Vector3d omega(1.0, 0.0, 0.0);
    for (int k = 1; k <= 64; ++k) {
        const double elapsed = k * IMU_STEP;
        // Orientations map world vectors into the IMU frame.
        const Eigen::Quaterniond q(Eigen::AngleAxisd(-elapsed, Eigen::Vector3d::UnitX()));
        const Eigen::Vector3d acc = q.toRotationMatrix() * Eigen::Vector3d(0.0, 0.0, GRAVITY);
        imuWithTrigger(*frontEnd, imu(at(k), acc, omega));
    }
    const std::vector<Output> outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 64u);
    const Output &last = outputs.back();
    EXPECT_TRUE(last.pose.position.isApprox(p0, 1e-9)) << last.pose.position.transpose();
    EXPECT_LT(last.velocity.norm(), 1e-9);
    EXPECT_TRUE(last.pose.orientation.isApprox(Eigen::Vector4d(std::cos(0.5), -std::sin(0.5), 0, 0),
                                               1e-9))
        << last.pose.orientation.transpose();
    // World-frame angular velocity of a turn about x.
    EXPECT_TRUE(last.angularVelocity.isApprox(Eigen::Vector3f(1.0f, 0.0f, 0.0f), 1e-5f));
}

TEST(FrontEnd, FrameTriggerPredictsAtTheOffsetTimeAndCarriesTheInputTime) {
    const odometry::Parameters parameters;
    auto frontEnd = FrontEnd::create(parameters);
    const Eigen::Vector3d v0(1.0, 0.0, 0.0);
    frontEnd->setTimeOffset(2 * IMU_STEP);
    frontEnd->addOutput(backEndOutput(1.0, Eigen::Vector3d::Zero(), v0));
    for (int k = 1; k <= 4; ++k) frontEnd->addImu(imu(at(k)));
    frontEnd->addFrameTrigger(at(4), 77);
    // Predicting at at(6) needs IMU samples up to at(6): the trigger waits.
    frontEnd->addFrameTrigger(at(8), 78);

    // The back-end output of the frame stamped at(0) is the pose at at(-2)
    // on the IMU clock; the frame stamped at(4) was taken 4 steps later.
    std::vector<Output> outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, at(4));
    EXPECT_EQ(outputs[0].tag, 77);
    EXPECT_TRUE(outputs[0].pose.position.isApprox(v0 * (4 * IMU_STEP), 1e-12));
    // Without IMU-rate outputs the pose trail is left as it was.
    EXPECT_EQ(outputs[0].getPoseTrailFrameNumber(0), 10);

    frontEnd->addImu(imu(at(5)));
    EXPECT_TRUE(drain(*frontEnd).empty());
    frontEnd->addImu(imu(at(6)));
    outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, at(8));
    EXPECT_EQ(outputs[0].tag, 78);
    EXPECT_TRUE(outputs[0].pose.position.isApprox(v0 * (8 * IMU_STEP), 1e-12));
}

TEST(FrontEnd, CorrectionsFadeOverTheSmoothingTimeUnlessTheJumpIsLarge) {
    struct Case {
        bool smoothing;
        double jump;
        bool initializedNow;
        bool faded;
    };
    const std::vector<Case> cases = {
        {true, 0.1, false, true},
        // Above outputSmoothingMaxJump (0.2 m).
        {true, 0.3, false, false},
        {true, 0.1, true, false},
        {false, 0.1, false, false},
    };
    const double yaw = 0.05;
    const Eigen::Quaterniond turned(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector4d turnedWxyz(turned.w(), turned.x(), turned.y(), turned.z());
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
        odometry::Parameters parameters = imuRateParameters();
        parameters.odometry.outputSmoothing = c.smoothing;
        // Outputs 1/8 s apart open a correction lasting 1 s.
        parameters.odometry.outputSmoothingSeconds = 0.125f;
        auto frontEnd = FrontEnd::create(parameters);
        frontEnd->addOutput(backEndOutput(1.0, Eigen::Vector3d::Zero()));
        Output second = backEndOutput(at(8), Eigen::Vector3d(0.0, c.jump, 0.0),
                                      Eigen::Vector3d::Zero(), turnedWxyz);
        second.initializedNow = c.initializedNow;
        for (int k = 1; k <= 100; ++k) {
            imuWithTrigger(*frontEnd, imu(at(k)));
            if (k == 8) frontEnd->addOutput(second);
        }
        const std::vector<Output> outputs = drain(*frontEnd);
        ASSERT_EQ(outputs.size(), 100u);
        for (int k = 9; k <= 100; ++k) {
            SCOPED_TRACE(k);
            const Output &e = outputs[k - 1];
            // Fraction of the correction already faded.
            const double f = c.faded ? std::min(1.0, (at(k) - at(8)) / 1.0) : 1.0;
            EXPECT_NEAR(e.pose.position.y(), c.jump * f, 1e-12);
            EXPECT_NEAR(e.pose.position.x(), 0.0, 1e-12);
            EXPECT_NEAR(frontEndAngleBetween(e.pose.orientation, turnedWxyz), yaw * (1.0 - f), 1e-9);
        }
        // Until the new output is applied the old prediction holds.
        EXPECT_EQ(outputs[7].pose.position.y(), 0.0);
    }
}

TEST(FrontEnd, OutputsHeldUntilTheImuIsTheDelayAhead) {
    odometry::Parameters parameters = imuRateParameters();
    parameters.odometry.outputDelaySeconds = 4 * IMU_STEP;
    auto frontEnd = FrontEnd::create(parameters);
    frontEnd->addOutput(backEndOutput(1.0, Eigen::Vector3d::Zero()));
    for (int k = 1; k <= 8; ++k) imuWithTrigger(*frontEnd, imu(at(k)));
    // Applied with the IMU sample beyond at(4); triggers before that were dropped.
    std::vector<double> times;
    for (const Output &o : drain(*frontEnd)) times.push_back(o.time);
    EXPECT_EQ(times, (std::vector<double>{at(5), at(6), at(7), at(8)}));
}

TEST(FrontEnd, TrackingLostLeavesOnlyTheLastOutputMarkedLost) {
    const odometry::Parameters parameters = imuRateParameters();
    auto frontEnd = FrontEnd::create(parameters);
    Output untouched;
    untouched.tag = 1234;
    EXPECT_FALSE(frontEnd->popOutput(untouched));
    EXPECT_EQ(untouched.tag, 1234);
    // Nothing emitted yet: nothing to mark lost.
    frontEnd->onTrackingLost();
    EXPECT_TRUE(drain(*frontEnd).empty());

    frontEnd->addOutput(backEndOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0, 0)));
    for (int k = 1; k <= 4; ++k) imuWithTrigger(*frontEnd, imu(at(k)));
    frontEnd->onTrackingLost();
    std::vector<Output> outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].status, Output::STATUS_LOST);
    EXPECT_EQ(outputs[0].time, at(4));
    EXPECT_NEAR(outputs[0].pose.position.x(), 4 * IMU_STEP, 1e-12);

    // Triggers are dropped until the next back-end output is applied.
    imuWithTrigger(*frontEnd, imu(at(5)));
    EXPECT_TRUE(drain(*frontEnd).empty());
    frontEnd->addOutput(backEndOutput(at(5), Eigen::Vector3d(7.0, 0, 0)));
    for (int k = 6; k <= 7; ++k) imuWithTrigger(*frontEnd, imu(at(k)));
    outputs = drain(*frontEnd);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].time, at(6));
    EXPECT_EQ(outputs[0].status, Output::STATUS_TRACKING);
    EXPECT_EQ(outputs[0].pose.position, Eigen::Vector3d(7.0, 0, 0));
}

namespace {

struct ControlWithFrontEnd {
    explicit ControlWithFrontEnd(const odometry::Parameters &p) : parameters(p) {
        parameters.odometry.vioThread = false;
        parameters.odometry.outputFrontEndEnabled = true;
        control = odometry::Control::create(parameters, log.callback(), nullptr,
                                            test::fakeComponents(script));
    }
    odometry::Parameters parameters;
    test::BackEndScript script;
    test::OutputLog log;
    std::unique_ptr<odometry::Control> control;
};

} // namespace

TEST(FrontEnd, ControlDeliversImuRateOutputsThroughTheFrontEnd) {
    odometry::Parameters parameters;
    parameters.odometry.outputOnImuSamples = true;
    parameters.odometry.outputOnFrames = false;
    ControlWithFrontEnd c(parameters);
    test::ControlDriver driver(*c.control);
    driver.frames(1.0, 2);

    ASSERT_FALSE(c.log.outputs.empty());
    double previous = 1.0;
    for (const Output &o : c.log.outputs) {
        EXPECT_EQ(o.tag, -1);
        EXPECT_GT(o.time, previous);
        EXPECT_EQ(std::fmod(o.time, IMU_STEP), 0.0);
        previous = o.time;
    }
    // Every IMU sample after the first applied output is answered.
    EXPECT_EQ(c.log.outputs.back().time, 1.25 + 4 * IMU_STEP);
    EXPECT_EQ(c.log.outputs.size(), 4u + 16u);
}

// The fake back end's frame n (0-based) is at x = n, moving at 4 m/s: a
// consistent motion x = 4 (t - 1) on the camera clock. Each output's pose is
// the one at its frame's stamp less the time shift (the IMU sample the
// synchroniser gave the frame), so every output, at a frame stamp or at an IMU
// time, must lie on that motion on its own clock: a frame's output at x =
// tag - 1, an IMU-rate output at time t at x = 4 (t + shift - 1).
TEST(FrontEnd, ControlFeedsTheTimeShiftAsFrameTriggerOffset) {
    // Without estimation the filter's estimate is 0 and the configured shift
    // alone holds.
    struct Case {
        bool estimateTimeShift;
        double estimate;
        double offset;
    };
    for (const Case &k :
         {Case{true, IMU_STEP, 2 * IMU_STEP}, Case{false, 0.0, IMU_STEP}}) {
        SCOPED_TRACE(k.estimateTimeShift);
        odometry::Parameters parameters;
        parameters.odometry.estimateTimeShift = k.estimateTimeShift;
        parameters.odometry.outputOnImuSamples = true;
        // The back end's estimate plus the configured shift.
        parameters.odometry.timeShiftSeconds = IMU_STEP;
        ControlWithFrontEnd c(parameters);
        c.script.timeShift = k.estimate;
        c.script.outputVelocity = Eigen::Vector3d(4.0, 0.0, 0.0);
        test::ControlDriver driver(*c.control);
        driver.frames(1.0, 4);

        // Frame 1 came before any output; each later frame is answered from
        // the previous frame's output.
        std::vector<int> frameTags;
        std::size_t imuRate = 0;
        for (const Output &o : c.log.outputs) {
            SCOPED_TRACE(o.time);
            if (o.tag < 0) {
                ++imuRate;
                EXPECT_NEAR(o.pose.position.x(), 4.0 * (o.time + k.offset - 1.0), 1e-12);
                continue;
            }
            frameTags.push_back(o.tag);
            EXPECT_EQ(o.time, 1.0 + (o.tag - 1) * 0.25);
            EXPECT_NEAR(o.pose.position.x(), o.tag - 1.0, 1e-12);
        }
        EXPECT_EQ(frameTags, (std::vector<int>{2, 3, 4}));
        EXPECT_GT(imuRate, 20u);
    }
}
