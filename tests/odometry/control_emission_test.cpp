/*
 * Checks which outputs a Control delivers, and when it replaces its back end, for a scripted
 * series of tracking statuses. A Session ties a fake back end, an output log and a driver to one
 * control. Each frame set takes the next scripted status, the control combines it with the status
 * it keeps, and the gate settings decide whether the output reaches the log. Losses and timeouts
 * lead to rebuilds, which the script records across back ends. Triggers are not held back by the
 * gate and are answered through buildOutput.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odometry/control.hpp"
#include "tests/odometry/control_fakes.hpp"

using odometry::Control;
using test::BackEndScript;
using test::ControlDriver;
using test::OutputLog;

namespace {

// The fakes and the callback refer to members of this object, so a Session must stay where it was
// built. Destruction runs in reverse order: the driver, then the control, then the log and script
// it uses.
struct Session {
    explicit Session(const odometry::Parameters &parameters, std::vector<int> statuses)
        : parameters(parameters) {
        script.statuses = std::move(statuses);
        control = Control::create(this->parameters, log.callback(), nullptr,
                                  test::fakeComponents(script));
        driver = std::make_unique<ControlDriver>(*control);
    }

    odometry::Parameters parameters;
    BackEndScript script;
    OutputLog log;
    std::unique_ptr<Control> control;
    std::unique_ptr<ControlDriver> driver;
};

enum Gate { DEFAULT, DURING_INIT, WHEN_LOST, ANY_STATUS };

// All three switches are assigned, so at most one is on whatever their defaults are.
odometry::Parameters withGate(Gate gate) {
    odometry::Parameters parameters = test::synchronousParameters();
    parameters.odometry.outputDuringInit = gate == DURING_INIT;
    parameters.odometry.outputWhenLost = gate == WHEN_LOST;
    parameters.odometry.outputInAnyStatus = gate == ANY_STATUS;
    return parameters;
}

struct GateCase {
    Gate gate;
    std::vector<int> reported;
    // Tags (frame numbers) and statuses of the delivered outputs.
    std::vector<int> tags;
    std::vector<int> statuses;
};

} // namespace

TEST(ControlEmission, DeliveredStatusesFollowTheGateSettings) {
    // In the last case reports of 1, 0, 0, 2 are delivered as 1, 1, 1, 2: outputs carry the kept
    // status, not the reported one.
    const std::vector<GateCase> cases = {
        // Only outputs whose kept status is TRACKING by default.
        {DEFAULT, {0, 1, 1, 2, 2}, {4, 5}, {2, 2}},
        {DURING_INIT, {0, 1, 1, 2, 2}, {1, 2, 3, 4, 5}, {0, 1, 1, 2, 2}},
        {ANY_STATUS, {0, 1, 1, 2, 2}, {1, 2, 3, 4, 5}, {0, 1, 1, 2, 2}},
        {WHEN_LOST, {0, 1, 1, 2, 2}, {4, 5}, {2, 2}},
        // A reported 0 never replaces a kept non-zero status.
        {DURING_INIT, {1, 0, 0, 2}, {1, 2, 3, 4}, {1, 1, 1, 2}},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "gate " << c.gate << ", case " << (&c - &cases[0]));
        Session session(withGate(c.gate), c.reported);
        session.driver->frames(1.0, static_cast<int>(c.reported.size()));
        EXPECT_EQ(session.log.tags(), c.tags);
        EXPECT_EQ(session.log.statuses(), c.statuses);
        // The output time is the frame set's input time.
        for (const odometry::Output &o : session.log.outputs) {
            // Frames are numbered from 1 in steps of 0.25 s, so tag 4 belongs to 1.0 + 3 * 0.25 =
            // 1.75, which is exact in binary.
            EXPECT_EQ(o.time, 1.0 + (o.tag - 1) * 0.25);
        }
        // The frames end at 2.0 at the latest, 1 s after the first output, too early for a timeout
        // restart.
        EXPECT_TRUE(session.script.rebuilds.empty());
    }
}

TEST(ControlEmission, LossRedeliversTheLastOutputOnceAndRebuildsTheBackEnd) {
    struct Case {
        Gate gate;
        bool restartOnLost;
        std::vector<int> tags;
        std::vector<int> statuses;
        std::vector<bool> rebuilds;
    };
    const std::vector<Case> cases = {
        // Frame 2's output again, marked lost; then nothing until tracking resumes.
        {DEFAULT, true, {1, 2, 2, 7}, {2, 2, 3, 2}, {true, true}},
        {DEFAULT, false, {1, 2, 2, 7}, {2, 2, 3, 2}, {}},
        // Lost outputs are delivered themselves; the kept status 3 stays
        // while the new back end reports 0.
        {WHEN_LOST, true, {1, 2, 3, 4, 7}, {2, 2, 3, 3, 2}, {true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
        odometry::Parameters parameters = withGate(c.gate);
        parameters.odometry.restartOnLostTracking = c.restartOnLost;
        // Script entries are counted across rebuilds, so entry n belongs to frame n whichever back
        // end is in use: frames 3 and 4 report the loss and frame 7, at 2.5, tracks again.
        Session session(parameters, {2, 2, 3, 3, 0, 0, 2});
        testing::internal::CaptureStderr();
        session.driver->frames(1.0, 7);
        const std::string warnings = testing::internal::GetCapturedStderr();
        // A restart is reported (the first, tenth, hundredth, ...).
        EXPECT_EQ(warnings, c.restartOnLost
                                ? "Tervalo WARN: Tracking lost at 1.500 s; restarting the odometry "
                                  "(restart 1).\n"
                                : "");
        EXPECT_EQ(session.log.tags(), c.tags);
        EXPECT_EQ(session.log.statuses(), c.statuses);
        EXPECT_EQ(session.script.rebuilds, c.rebuilds);
        if (c.restartOnLost) {
            // Rebuilt in the steps of frames 3 and 4; the next frames go to
            // the newest back end.
            EXPECT_EQ(session.script.rebuildFrameTimes, (std::vector<double>{1.5, 1.75}));
            // The instance number counts the back ends created: the first one plus two rebuilds.
            EXPECT_EQ(session.script.processInstances.back(), 3);
        }
    }
}

TEST(ControlEmission, BackEndRebuiltThreeSecondsAfterItsFirstOutputOrLastRebuild) {
    struct Case {
        std::vector<int> reported;
        bool restartOnInitTimeout;
        std::vector<bool> rebuilds;
    };
    const std::vector<Case> cases = {
        // Never left the initial status: rebuilt without carry-over.
        {{0}, true, {false, false}},
        {{0}, false, {}},
        // Back to 0 after reporting 1: rebuilt with carry-over, also without
        // restartOnInitTimeout.
        {{1, 0}, true, {true, true}},
        {{1, 0}, false, {true, true}},
        // Tracking throughout: never rebuilt.
        {{2}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
        odometry::Parameters parameters = test::synchronousParameters();
        parameters.odometry.restartOnInitTimeout = c.restartOnInitTimeout;
        // The last status repeats, so the script 1, 0 means 1 for the first frame and 0 for the
        // other 27. Its second rebuild still carries over, although the back end being replaced
        // has reported nothing but 0.
        Session session(parameters, c.reported);
        // Frames from 1.0 to 7.75; the first output is at 1.0.
        testing::internal::CaptureStderr();
        session.driver->frames(1.0, 28);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(session.script.rebuilds, c.rebuilds);
        // The first restart is reported.
        if (c.rebuilds.empty()) {
            EXPECT_EQ(warnings, "");
        } else if (c.reported.size() == 1) {
            // A single scripted status can only be the constant 0 here; the tracking case also has
            // one entry but took the branch above.
            EXPECT_EQ(warnings, "Tervalo WARN: The odometry has not started tracking within 3.0 s "
                                "(at 4.250 s); restarting it (restart 1).\n");
        } else {
            EXPECT_EQ(warnings, "Tervalo WARN: The odometry has not resumed tracking within 3.0 s "
                                "(at 4.250 s); restarting it (restart 1).\n");
        }
        // The frame at 4.0 is exactly 3 s after the first output and does not trigger a rebuild;
        // 4.25 does. The timer then starts again, so 7.25 is passed over and 7.5 rebuilds.
        if (!c.rebuilds.empty()) {
            // Strictly later than 1.0 + 3, then 3 s after the rebuild.
            EXPECT_EQ(session.script.rebuildFrameTimes, (std::vector<double>{4.25, 7.5}));
        }
    }
}

TEST(ControlEmission, InitTimeoutSettingChangesTheTimer) {
    odometry::Parameters parameters = test::synchronousParameters();
    // With a limit of 1 s the frames at 2.0 and 3.25 fall exactly on it, and the ones after them
    // rebuild. The eleventh and last frame is the one at 3.5.
    parameters.odometry.initTimeoutSeconds = 1.0;
    Session session(parameters, {0});
    session.driver->frames(1.0, 11);
    EXPECT_EQ(session.script.rebuildFrameTimes, (std::vector<double>{2.25, 3.5}));
}

TEST(ControlEmission, TriggersAnsweredFromTheBackEndWhateverTheStatus) {
    for (const bool filled : {true, false}) {
        SCOPED_TRACE(filled);
        Session session(test::synchronousParameters(), {0});
        session.script.fillTriggerOutputs = filled;
        // Held by the synchroniser until the back end produced its first output.
        session.control->addTrigger(1.1, 42);
        session.driver->frames(1.0, 2);
        // IMU samples up to 1.3125 have already been fed, so this trigger comes late; it must
        // still be answered, with its own time.
        session.control->addTrigger(1.3, 43);
        session.driver->frames(1.5, 1);

        // The default gate holds back the frame outputs with status 0, which leaves the two
        // trigger tags alone in the log.
        ASSERT_EQ(session.log.tags(), (std::vector<int>{42, 43}));
        const odometry::Output &first = session.log.outputs[0];
        EXPECT_EQ(first.time, 1.1);
        EXPECT_EQ(session.log.outputs[1].time, 1.3);
        if (filled) {
            // The fake puts the time it is asked for into x, so 1.1 shows that buildOutput got the
            // trigger's own time, which is not a multiple of the IMU step.
            EXPECT_EQ(first.pose.position, Eigen::Vector3d(1.1, 1.0, 0.0));
            EXPECT_EQ(first.pose.orientation, Eigen::Vector4d(0.0, 1.0, 0.0, 0.0));
            EXPECT_EQ(first.status, odometry::Output::STATUS_TRACKING);
        } else {
            // Left at construction values, but never an all-zero quaternion.
            EXPECT_EQ(first.pose.position, Eigen::Vector3d::Zero());
            EXPECT_EQ(first.pose.orientation, Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
            EXPECT_EQ(first.status, odometry::Output::STATUS_INITIALIZING);
        }
        EXPECT_FALSE(first.gnssConverter.present);
    }
}

TEST(ControlEmission, StatusOutsideTheKnownRangeFailsTheStep) {
    Session session(test::synchronousParameters(), {7});
    // Added by hand, outside EXPECT_THROW, because the step that meets the bad status runs inside
    // the IMU calls and not in addFrameSet.
    session.control->addFrameSet([] {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->time = frameSet->inputTime = 1.0;
        return frameSet;
    }());
    EXPECT_THROW(session.driver->imuUntil(1.25), std::runtime_error);
}

TEST(ControlEmission, WithoutOutputOnFramesNothingIsDeliveredDirectly) {
    odometry::Parameters parameters = test::synchronousParameters();
    parameters.odometry.outputOnFrames = false;
    Session session(parameters, {2});
    session.driver->frames(1.0, 3);
    EXPECT_TRUE(session.log.outputs.empty());
    // The back end still handled all three frame sets: the setting stops delivery, not processing.
    EXPECT_EQ(session.script.produced, 3u);
}
