/*
 * Tests the start-up stage that watches frames and IMU samples until the device has taken off,
 * then gives a dead-reckoned starting state. The fixture puts a script in place of the visual
 * tracker, so a test dictates for each frame whether the images move, while synthetic 100 Hz
 * samples supply gravity and motion. The helper for frames first sends the IMU samples up to the
 * frame's stamp, and both clocks only run forward. Tests that need other parameters or an anchored
 * start build the object again with create().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/take_off_init.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

// A tracker control that reports a scripted stationarity result.
struct ControlScript {
    int calls = 0;
    int stationarity = odometry::TrackerControl::STATIONARITY_STATIC;
    double angleDegrees = 0.0;
    float stillFraction = 0.0f;
};

class ScriptedTrackerControl : public odometry::TrackerControl {
public:
    // Keeps a reference only, so the fixture can change the verdict and read the counter after
    // TakeOffInit has taken ownership of the control.
    explicit ScriptedTrackerControl(ControlScript &script) : script(script) {}
    void apply(const odometry::OpticalFlowPredictorCallbacks &callbacks,
               std::shared_ptr<tracker::FrameSet>, const Input &input, Output &output) override {
        ++script.calls;
        // Tracking before take-off has to run without motion prediction: neither ready predictor
        // callbacks nor a prediction distance may be passed in.
        EXPECT_FALSE(callbacks.isReady());
        EXPECT_FALSE(input.predictionDistance.present);
        output.visualStationarity = script.stationarity;
    }
    void removeTrack(int) override {}
    void resetStationarityReference() override {}
    void setDebugPublisher(odometry::DebugPublisher *) override {}

private:
    ControlScript &script;
};

// Keeps the adapter of the last published frame set.
class FramePublisher : public odometry::DebugPublisher {
public:
    void publishFrameSet(const tracker::FrameSet &, const odometry::VioAdapter &vio) override {
        adapter = &vio;
    }
    const odometry::VioAdapter *adapter = nullptr;
};

// The resting reading has to cancel in the dead reckoning, since the tests allow only 1e-9 of
// leftover velocity or height.
constexpr double GRAVITY = 9.819;

class TakeOffInit : public ::testing::Test {
protected:
    void create(bool anchored = false) {
        init = odometry::TakeOffInit::create(
            parameters, anchored, [this](const odometry::Parameters &copy) {
                // The factory receives the parameters meant for the tracker; its two thresholds
                // are kept here because the scripted control itself ignores them.
                script.angleDegrees = copy.tracker.visualStationarityAngleDegrees;
                script.stillFraction = copy.tracker.visualStationarityStillFraction;
                return std::make_unique<ScriptedTrackerControl>(script);
            });
    }

    void SetUp() override { create(); }

    // 100 Hz IMU samples up to `until` with a body-frame specific force and rate.
    void imuUntil(double until,
                  const Eigen::Vector3d &acceleration = Eigen::Vector3d(0, 0, GRAVITY),
                  const Eigen::Vector3d &rate = Eigen::Vector3d::Zero()) {
        // The half-step margin absorbs rounding in the summed times. For a limit of 0.1, the
        // sample at 0.09 is followed by one at 0.10, and then 0.105 < 0.1 ends the loop: ten
        // samples per frame.
        while (imuTime + 0.005 < until) {
            imuTime += 0.01;
            init->addImu(imuTime, acceleration, rate);
        }
    }

    // The next frame set, 0.1 s after the previous one, after its IMU samples.
    void frame(int stationarity) {
        frameTime += 0.1;
        imuUntil(frameTime);
        auto frameSet = std::make_shared<tracker::FrameSet>();
        // Counts from 1 while frameNumber counts from 1001, so a test can tell which of the two is
        // reported.
        frameSet->sequenceNumber = ++sequence;
        frameSet->frameNumber = 1000 + sequence;
        // Must be set before addFrame, which runs the tracker and reads the verdict during the
        // call.
        script.stationarity = stationarity;
        init->addFrame(frameTime, frameSet);
    }

    static constexpr int MOVING = odometry::TrackerControl::STATIONARITY_MOVING;
    static constexpr int STATIC = odometry::TrackerControl::STATIONARITY_STATIC;

    odometry::Parameters parameters;
    // Declared before init and therefore destroyed after it, because the control owned by init
    // refers to it.
    ControlScript script;
    std::unique_ptr<odometry::TakeOffInit> init;
    double imuTime = 0.0;
    double frameTime = 0.0;
    int sequence = 0;
};

TEST_F(TakeOffInit, OwnTrackerUsesTakeOffThresholds) {
    EXPECT_DOUBLE_EQ(script.angleDegrees, 1.0);
    EXPECT_FLOAT_EQ(script.stillFraction, 0.7f);
    // Before the first accelerometer sample frames are ignored.
    init->addFrame(0.0, std::make_shared<tracker::FrameSet>());
    EXPECT_EQ(script.calls, 0);
    // The helper sends ten IMU samples first, so this frame set does reach the tracker.
    frame(STATIC);
    EXPECT_EQ(script.calls, 1);
}

TEST_F(TakeOffInit, TakesOffAfterFourMovingFrames) {
    frame(STATIC);
    for (int k = 0; k < 4; ++k) frame(MOVING);
    EXPECT_FALSE(init->hasTakenOff());
    odometry::TakeOffInit::Result result;
    // Asking before take-off is allowed and gives a result marked invalid.
    init->result(result);
    EXPECT_FALSE(result.valid);
    // The frame after the fourth moving one decides, with 6 frames seen.
    frame(STATIC);
    EXPECT_TRUE(init->hasTakenOff());
    init->result(result);
    EXPECT_TRUE(result.valid);
    EXPECT_FALSE(result.orientationKnown);
    EXPECT_FALSE(result.positionKnown);
    // Resting IMU: no motion, a level orientation.
    EXPECT_LT(result.velocity.norm(), 1e-9);
    EXPECT_LT(result.position.norm(), 1e-9);
    EXPECT_LT((result.orientation - Eigen::Vector4d(1, 0, 0, 0)).norm(), 1e-9);
    // There is no way back.
    for (int k = 0; k < 12; ++k) frame(STATIC);
    EXPECT_TRUE(init->hasTakenOff());
}

TEST_F(TakeOffInit, AnchoredWaitsForPositionAndOrientation) {
    create(true);
    // Six moving frames are enough without an anchor, as DeadReckonsFromTheWindow shows, so only
    // the missing references hold this one back.
    for (int k = 0; k < 6; ++k) frame(MOVING);
    EXPECT_FALSE(init->hasTakenOff());
    init->addPosition(0.0, Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity());
    frame(MOVING);
    EXPECT_FALSE(init->hasTakenOff());
    // Quaternion with w first: half angle 0.3, so a turn of 0.6 rad about the vertical. The
    // comparison below takes the absolute dot product because q and -q are the same rotation.
    const Eigen::Vector4d heading(std::cos(0.3), 0.0, 0.0, std::sin(0.3));
    init->addPose(0.0, Eigen::Vector3d(1, 2, 3), heading, Eigen::Matrix3d::Identity());
    frame(MOVING);
    ASSERT_TRUE(init->hasTakenOff());
    odometry::TakeOffInit::Result result;
    init->result(result);
    EXPECT_TRUE(result.orientationKnown);
    EXPECT_TRUE(result.positionKnown);
    EXPECT_TRUE(result.position.isApprox(Eigen::Vector3d(1, 2, 3), 1e-9));
    // The window's tilt with the reference heading.
    EXPECT_LT(std::abs(std::abs(result.orientation.dot(heading)) - 1.0), 1e-9);
}

TEST_F(TakeOffInit, Preview) {
    parameters.odometry.takeOffWindowFrames = 3;
    create();
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d covariance;
    EXPECT_FALSE(init->preview(position, orientation, covariance));
    init->addPosition(0.0, Eigen::Vector3d(1, 0, 0), 2.0 * Eigen::Matrix3d::Identity());
    // Still false without an orientation, yet the position is already filled in.
    EXPECT_FALSE(init->preview(position, orientation, covariance));
    EXPECT_TRUE(position.isApprox(Eigen::Vector3d(1, 0, 0)));
    init->addPose(0.0, Eigen::Vector3d(2, 0, 0), Eigen::Vector4d(0, 0, 0, 1),
                  3.0 * Eigen::Matrix3d::Identity());
    ASSERT_TRUE(init->preview(position, orientation, covariance));
    // The first position received, with its covariance.
    EXPECT_TRUE(position.isApprox(Eigen::Vector3d(1, 0, 0)));
    EXPECT_EQ(covariance(0, 0), 2.0);
    EXPECT_EQ(orientation, Eigen::Vector4d(0, 0, 0, 1));
    // Later the position of the oldest frame of the window replaces it.
    frame(STATIC);
    // Comes after the first frame, which therefore keeps (2, 0, 0), while the second frame gets
    // (5, 0, 0). In a window of three the first frame stays the oldest until the fourth pushes it
    // out.
    init->addPosition(0.0, Eigen::Vector3d(5, 0, 0), Eigen::Matrix3d::Identity());
    frame(STATIC);
    frame(STATIC);
    ASSERT_TRUE(init->preview(position, orientation, covariance));
    EXPECT_TRUE(position.isApprox(Eigen::Vector3d(2, 0, 0)));
    frame(STATIC);
    ASSERT_TRUE(init->preview(position, orientation, covariance));
    EXPECT_TRUE(position.isApprox(Eigen::Vector3d(5, 0, 0)));
}

TEST_F(TakeOffInit, DeadReckonsFromTheWindow) {
    for (int k = 0; k < 5; ++k) frame(MOVING);
    frame(MOVING);
    ASSERT_TRUE(init->hasTakenOff());
    // 0.5 s of 1 m/s^2 forward while yawing at 1 rad/s: the body-frame
    // specific force turns against the yaw, the world acceleration does not.
    const double start = imuTime;
    // Stopping half a step early gives exactly 50 samples despite rounding: the one at 0.49 s
    // still lets another in, the one at 0.50 s does not.
    while (imuTime < start + 0.495) {
        imuTime += 0.01;
        const double yaw = imuTime - start;
        // The force belongs to the yaw at the end of the step, so the orientation has to be turned
        // before the force is rotated into the world. Turning it afterwards would lag by 0.01 rad
        // and leave about 0.005 m/s of sideways velocity.
        const Eigen::Vector3d force =
            Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d(1.0, 0.0, GRAVITY);
        init->addImu(imuTime, force, Eigen::Vector3d(0.0, 0.0, 1.0));
    }
    odometry::TakeOffInit::Result result;
    init->result(result);
    ASSERT_TRUE(result.valid);
    EXPECT_TRUE(result.velocity.isApprox(Eigen::Vector3d(0.5, 0.0, 0.0), 1e-6));
    // Sum of 0.01 s steps of the velocity before each step: 0.01^2 x (0 + ... + 49).
    EXPECT_NEAR(result.position.x(), 0.1225, 1e-9);
    EXPECT_NEAR(result.position.y(), 0.0, 1e-9);
    EXPECT_NEAR(result.position.z(), 0.0, 1e-9);
    // The body turned by 0.5 rad: its world-to-IMU rotation is Rz(-0.5).
    const Eigen::Quaterniond q(result.orientation(0), result.orientation(1), result.orientation(2),
                               result.orientation(3));
    EXPECT_TRUE(q.toRotationMatrix().isApprox(
        Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 1e-6));
}

TEST_F(TakeOffInit, TrajectoryView) {
    FramePublisher publisher;
    init->setDebugPublisher(&publisher);
    frame(STATIC);
    ASSERT_NE(publisher.adapter, nullptr);
    // Bound once, at the first frame, and read again after two more: the published adapter has to
    // follow the window as it grows.
    const odometry::VioAdapter &view = *publisher.adapter;
    EXPECT_TRUE(view.isReady());
    EXPECT_EQ(view.poseCount(), 0);
    frame(STATIC);
    frame(STATIC);
    // One less than the three frames held, because the oldest is reached as pose -1: indices -1, 0
    // and 1 stand for 0.1, 0.2 and 0.3 s.
    EXPECT_EQ(view.poseCount(), 2);
    // Pose -1 is the oldest entry of the window; frames carry their sequence index.
    EXPECT_NEAR(view.poseTime(-1), 0.1, 1e-12);
    EXPECT_NEAR(view.poseTime(1), 0.3, 1e-12);
    EXPECT_EQ(view.frameNumber(1), 3);
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { view.position(2); }),
              "invalid vector subscript");
    EXPECT_THROW(view.orientation(-2), std::out_of_range);
    Eigen::Vector3d point;
    // Queries this view does not support have to throw even for a valid pose index, rather than
    // return made-up values.
    EXPECT_THROW(view.trackPoint(1, false, 0.0, 0.0, 0.0, point), std::runtime_error);
    EXPECT_THROW(view.poseSecondTime(0), std::runtime_error);
}

TEST_F(TakeOffInit, WindowsMustHoldSomething) {
    parameters.odometry.takeOffWindowFrames = 0;
    EXPECT_THROW(create(), std::invalid_argument);
    // Restored to a usable size, so that the next exception can only come from the history length.
    parameters.odometry.takeOffWindowFrames = 10;
    parameters.odometry.takeOffHistoryLength = 0;
    EXPECT_THROW(create(), std::invalid_argument);
}

} // namespace
