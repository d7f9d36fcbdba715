/*
 * Checks how a Control is built from its settings and component factories, and how its inputs
 * reach the back end. Most tests give Control::create fake factories sharing one BackEndScript,
 * feed frame sets and IMU samples, and read back what the fakes and the output callback recorded.
 * The factories and the callback hold references to the script and the log, so both are declared
 * before the control and outlive it. Apart from the refused settings and the last test, vioThread
 * is off and results can be read without locking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "tervalo/inputs.hpp"
#include "tests/odometry/control_fakes.hpp"
#include "tests/support/exception_text.hpp"

using odometry::Control;
using test::BackEndScript;
using test::ControlDriver;
using test::OutputLog;

namespace {

struct BackEndChoiceCase {
    bool useAft;
    bool useEkfSession;
    std::vector<std::string> created;
    std::string status;
};

} // namespace

// AFT wins when both switches are on. Comparing the whole creation list also catches a second back
// end that is created and then not used.
TEST(ControlConstruction, ExactlyOneBackEndAftFirst) {
    const std::vector<BackEndChoiceCase> cases = {
        {false, true, {"ekf"}, "fake back end 1"},
        {true, true, {"aft"}, "fake back end 1"},
        {true, false, {"aft"}, "fake back end 1"},
        {false, false, {}, ""},
    };
    for (const BackEndChoiceCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.useAft) + " " + std::to_string(c.useEkfSession));
        odometry::Parameters parameters = test::synchronousParameters();
        parameters.slam.useAft = c.useAft;
        parameters.odometry.useEkfSession = c.useEkfSession;
        // The fake numbers itself by the length of the creation list, so a script shared between
        // cases would give "fake back end 2" in the second one.
        BackEndScript script;
        OutputLog log;
        auto control =
            Control::create(parameters, log.callback(), nullptr, test::fakeComponents(script));
        EXPECT_EQ(script.created, c.created);
        EXPECT_EQ(control->statusString(), c.status);

        ControlDriver driver(*control);
        driver.frames(1.0, 3);
        // Without a back end samples are synchronised and dropped.
        EXPECT_EQ(log.outputs.size(), c.created.empty() ? 0u : 3u);
        EXPECT_EQ(script.processInstances.empty(), c.created.empty());
    }
}

// With no AFT factory, asking for AFT leaves the control without a back end instead of falling
// back to EKF. It must still accept frames, IMU samples and triggers.
TEST(ControlConstruction, WithoutComponentFactoriesNothingIsProduced) {
    odometry::Parameters parameters = test::synchronousParameters();
    OutputLog log;
    // This build has the EKF session but no AFT session.
    EXPECT_NE(Control::create(parameters, log.callback(), nullptr)->statusString(), "");
    parameters.slam.useAft = true;
    auto control = Control::create(parameters, log.callback(), nullptr);
    EXPECT_EQ(control->statusString(), "");
    ControlDriver driver(*control);
    driver.frames(1.0, 3);
    control->addTrigger(1.5, 7);
    driver.frames(1.75, 2);
    EXPECT_TRUE(log.outputs.empty());
}

// Each unsupported setting makes create throw before it calls a factory, as the empty creation
// list and the zero barometer count show.
TEST(ControlConstruction, UnsupportedSettingsRefusedBeforeAnythingIsCreated) {
    struct Case {
        void (*configure)(odometry::Parameters &);
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](odometry::Parameters &p) { p.odometry.useAhrs = true; },
         "Tervalo error: `useAhrs` requires build with VPS support."},
        {[](odometry::Parameters &p) { p.odometry.vpsText3 = "x"; },
         "Tervalo error: `useAhrs` requires build with VPS support."},
        {[](odometry::Parameters &p) { p.odometry.useAerialVioInit = true; },
         "Tervalo error: `useAerialVioInit` requires build with VPS support."},
        {[](odometry::Parameters &p) { p.odometry.vpsMapPath = "map.bin"; },
         "Tervalo error: `vpsMapPath` requires build with VPS support."},
        // The checks come in this order.
        {[](odometry::Parameters &p) {
             // Assigned in another order than the checks: with all three on, the message must
             // still name useAhrs.
             p.odometry.useAerialVioInit = true;
             p.odometry.vpsMapPath = "map.bin";
             p.odometry.useAhrs = true;
         },
         "Tervalo error: `useAhrs` requires build with VPS support."},
        {[](odometry::Parameters &p) {
             p.odometry.useAerialVioInit = true;
             p.odometry.vpsMapPath = "map.bin";
         },
         "Tervalo error: `useAerialVioInit` requires build with VPS support."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        odometry::Parameters parameters;
        c.configure(parameters);
        BackEndScript script;
        int barometers = 0;
        odometry::ControlComponents components = test::fakeComponents(script);
        // fakeComponents leaves the barometer factory unset, so a counting one is added. Returning
        // null is enough, as it is expected not to be called.
        components.barometer = [&barometers](const odometry::Parameters &, bool) {
            ++barometers;
            return std::unique_ptr<odometry::Barometer>();
        };
        OutputLog log;
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      Control::create(parameters, log.callback(), nullptr, components);
                  }),
                  c.message);
        EXPECT_TRUE(script.created.empty());
        EXPECT_EQ(barometers, 0);
    }
}

TEST(ControlConstruction, CameraRayInputsRefused) {
    const odometry::Parameters parameters = test::synchronousParameters();
    BackEndScript script;
    OutputLog log;
    auto control =
        Control::create(parameters, log.callback(), nullptr, test::fakeComponents(script));
    // One match and an empty list here, two empty lists in the second call: the refusal must not
    // depend on the contents or on the last argument.
    std::vector<tervalo::CameraRayTo3DMatch> points(1);
    std::vector<tervalo::CameraRayToWgsMatch> coordinates;
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { control->addFrameCameraRays(1.0, points, coordinates, 0); }),
              "Tervalo error: VPS integration is not supported in this build");
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { control->addFrameCameraRays(1.0, {}, {}, 1); }),
              "Tervalo error: VPS integration is not supported in this build");
}

TEST(ControlConstruction, AltitudeInputsCarryTheOffset) {
    odometry::Parameters parameters = test::synchronousParameters();
    parameters.odometry.altitudeOffset = 12.5f;
    BackEndScript script;
    OutputLog log;
    auto control =
        Control::create(parameters, log.callback(), nullptr, test::fakeComponents(script));
    ControlDriver driver(*control);
    control->addAltitude(0.9, 100.0f);
    driver.frames(1.0, 1);
    std::vector<float> altitudes;
    // The fake records an optional altitude for each processed sample. Expecting one value, 100 +
    // 12.5, also shows that the input is attached to a single sample.
    for (const auto &a : script.altitudes) {
        if (a) altitudes.push_back(a->altitude);
    }
    EXPECT_EQ(altitudes, std::vector<float>{112.5f});
}

TEST(ControlConstruction, GyroSpikeHeldByAnomalyFilterNeverReachesTheBackEnd) {
    odometry::Parameters parameters = test::synchronousParameters();
    parameters.odometry.gyroAnomalyFilter = true;
    BackEndScript script;
    OutputLog log;
    auto control =
        Control::create(parameters, log.callback(), nullptr, test::fakeComponents(script));
    // One spike in a quiet stream is discarded when the stream returns.
    for (int k = 0; k < 40; ++k) {
        const double t = 1.0 + k * test::IMU_STEP;
        // The frame set is added at 1.125, ahead of its own time 1.25, which the samples reach at
        // k = 16.
        if (k == 8) {
            auto frameSet = std::make_shared<tracker::FrameSet>();
            frameSet->time = frameSet->inputTime = 1.25;
            control->addFrameSet(frameSet);
        }
        control->addAcc(t, Eigen::Vector3d(0.0, 0.0, test::GRAVITY));
        control->addGyro(t, k == 10 ? Eigen::Vector3d(5.0, 0.0, 0.0) : Eigen::Vector3d::Zero());
    }
    const double spike = 1.0 + 10 * test::IMU_STEP;
    const auto &times = script.sampleTimes;
    // The neighbours must arrive exactly once: the filter may neither drop nor repeat the good
    // samples around the spike.
    EXPECT_EQ(std::count(times.begin(), times.end(), spike - test::IMU_STEP), 1);
    EXPECT_EQ(std::count(times.begin(), times.end(), spike), 0);
    EXPECT_EQ(std::count(times.begin(), times.end(), spike + test::IMU_STEP), 1);
    // Catches a filter that removes the spike's sample but lets part of its value leak into
    // another.
    for (const Eigen::Vector3d &gyroscope : script.gyroscopes) {
        EXPECT_EQ(gyroscope, Eigen::Vector3d::Zero());
    }
}

namespace {

// Records what the control object publishes; used from the processing thread.
class RecordingPublisher : public odometry::DebugPublisher {
public:
    // The callback fills a local record at once, so what it refers to need only live for this
    // call. Records without a status are ignored.
    void publish(const std::function<void(Output &)> &fill) override {
        Output out;
        fill(out);
        if (out.trackingStatus) statuses.push_back(*out.trackingStatus);
    }
    void publishPose(double time, const Eigen::Vector3d &, const Eigen::Vector4d &) override {
        poseTimes.push_back(time);
    }
    std::vector<int> statuses;
    std::vector<double> poseTimes;
};

} // namespace

TEST(ControlConstruction, DebugInterfaceConnectedOnTheProcessingThread) {
    const odometry::Parameters parameters = test::synchronousParameters();
    BackEndScript script;
    // Two entries for three frames: the last one repeats, giving 0, 2, 2.
    script.statuses = {0, 2};
    OutputLog log;
    auto control =
        Control::create(parameters, log.callback(), nullptr, test::fakeComponents(script));
    RecordingPublisher publisher;
    odometry::DebugAPI debugApi;
    debugApi.publisher = &publisher;
    control->connectDebugAPI(debugApi);
    ControlDriver driver(*control);
    driver.frames(1.0, 2);
    control->addTrigger(1.5, 3);
    driver.frames(1.5, 1);

    // Handed over exactly once, and as the address of the caller's own object, not of a copy.
    EXPECT_EQ(script.connectedDebugApis, std::vector<odometry::DebugAPI *>{&debugApi});
    EXPECT_EQ(publisher.statuses, (std::vector<int>{0, 2, 2}));
    // The frames at 1.0 and 1.25 left no pose, so the single entry is the trigger's, which in turn
    // adds no fourth status.
    EXPECT_EQ(publisher.poseTimes, std::vector<double>{1.5});
}

TEST(ControlConstruction, VioThreadDeliversAndStopsOnDestruction) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = true;
    BackEndScript script;
    // Declared before the control, so the mutex, condition variable and tags are still alive while
    // its destructor runs, even if the ASSERT below returns early.
    std::mutex mutex;
    std::condition_variable delivered;
    std::vector<int> tags;
    auto callback = [&](const odometry::Output &output) {
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(output.tag);
        delivered.notify_all();
    };
    auto control = Control::create(parameters, callback, nullptr, test::fakeComponents(script));
    ControlDriver driver(*control);
    driver.frames(1.0, 3);
    {
        // The scope releases the lock before more input is fed. If it were still held, a callback
        // could block on it and the join in the destructor would not finish.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(delivered.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return tags.size() == 3; }));
    }
    // Queued input is released unprocessed; the "vio" thread is joined.
    driver.frames(1.75, 5);
    control.reset();
    std::lock_guard<std::mutex> lock(mutex);
    // Some of the five later frames may have been delivered before the thread stopped, so only the
    // first three tags are compared.
    EXPECT_EQ(std::vector<int>(tags.begin(), tags.begin() + 3), (std::vector<int>{1, 2, 3}));
}
