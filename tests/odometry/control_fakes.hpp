#ifndef TERVALO_TESTS_ODOMETRY_CONTROL_FAKES_HPP
#define TERVALO_TESTS_ODOMETRY_CONTROL_FAKES_HPP

// Test doubles for the control object: a back end that reports scripted
// tracking statuses and records what it is given, a recording barometer, the
// component factories that create them, and a driver that feeds frame sets
// and IMU samples at exact binary times. Everything here is used from the
// test's thread with `vioThread` off, where the per-sample step runs inside
// the IMU input calls.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/control.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "slam/pose_sample.hpp"
#include "tracker/frame/frame_set.hpp"

namespace test {

// IMU rate of the driver: exact in binary, so frame and IMU times compare exactly.
constexpr double IMU_STEP = 1.0 / 64.0;
constexpr double GRAVITY = 9.819;

// Shared by every back end the factories create, so it survives rebuilds.
struct BackEndScript {
    // Status of the n-th output produced (across rebuilds); the last one
    // repeats. Empty: always 2.
    std::vector<int> statuses;
    // false: buildOutput leaves the record untouched.
    bool fillTriggerOutputs = true;
    double timeShift = 0.0;
    bool ignoresPoseInputs = false;
    // World-frame velocity of every produced output.
    Eigen::Vector3d outputVelocity = Eigen::Vector3d::Zero();

    // "ekf" or "aft", per creation.
    std::vector<std::string> created;
    // carryOver of each EKF rebuild (AFT rebuilds record true).
    std::vector<bool> rebuilds;
    // Frame time of the sample processed last when each rebuild happened.
    std::vector<double> rebuildFrameTimes;
    std::size_t produced = 0;
    double lastFrameTime = -1.0;
    // Per process call: the back-end instance and what it was given.
    std::vector<int> processInstances;
    std::vector<std::vector<slam::PoseSample>> poses;
    std::vector<Optional<util::GnssConverter>> converters;
    std::vector<Optional<odometry::AltitudeSample>> altitudes;
    std::vector<double> sampleTimes;
    std::vector<Eigen::Vector3d> gyroscopes;
    std::vector<odometry::DebugAPI *> connectedDebugApis;
};

class FakeBackEnd : public odometry::EkfBackEnd {
public:
    FakeBackEnd(BackEndScript &script, int instance) : script(script), instance(instance) {}

    void connectDebugAPI(odometry::DebugAPI *debugApi) override {
        script.connectedDebugApis.push_back(debugApi);
    }
    std::string statusString() const override {
        return "fake back end " + std::to_string(instance);
    }

    ProcessResult process(const odometry::SyncedSample &sample,
                          const std::vector<slam::PoseSample> &poses,
                          const odometry::AhrsOutput *,
                          const Optional<util::GnssConverter> &converter,
                          std::shared_ptr<const vps::AltitudeService>,
                          odometry::Output &output) override {
        script.processInstances.push_back(instance);
        script.poses.push_back(poses);
        script.converters.push_back(converter);
        script.altitudes.push_back(sample.altitude);
        script.sampleTimes.push_back(sample.imu.time);
        script.gyroscopes.push_back(sample.imu.gyroscope);
        if (!sample.frameSet) return NO_OUTPUT;
        script.lastFrameTime = sample.frameSet->inputTime;
        const std::size_t n = script.produced++;
        output.status = script.statuses.empty()
                            ? odometry::Output::STATUS_TRACKING
                            : script.statuses[std::min(n, script.statuses.size() - 1)];
        output.tag = sample.frameSet->frameNumber;
        output.pose.position = Eigen::Vector3d(static_cast<double>(n), 0.0, 0.0);
        output.pose.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
        output.velocity = script.outputVelocity;
        return OUTPUT;
    }

    bool needsInitialPose() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}

    void buildOutput(double time, odometry::Output &output, bool) override {
        if (!script.fillTriggerOutputs) return;
        output.status = odometry::Output::STATUS_TRACKING;
        output.pose.position = Eigen::Vector3d(time, 1.0, 0.0);
        output.pose.orientation = Eigen::Vector4d(0.0, 1.0, 0.0, 0.0);
    }

    void restartFromPose(const Eigen::Vector3d &, const Eigen::Vector4d &, bool) override {}
    double timeShift() const override { return script.timeShift; }
    int outputReliability() const override { return 0; }
    bool hasGlobalAlignment() const override { return false; }
    bool ignoresPoseInputs() const override { return script.ignoresPoseInputs; }
    Eigen::Vector3d lastGoodPosition() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d currentOrientation() const override {
        return Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    }

private:
    BackEndScript &script;
    const int instance;
};

struct BarometerLog {
    bool hasReference = false;
    // (altitude, time, variance scale, kind) per reference.
    std::vector<Eigen::Vector4d> references;
    int processed = 0;
    int resets = 0;
};

class FakeBarometer : public odometry::Barometer {
public:
    explicit FakeBarometer(BarometerLog &log) : log(log) {}
    void reset() override { ++log.resets; }
    void addAltitudeReference(double altitude, double time, double varianceScale,
                              int kind) override {
        log.references.emplace_back(altitude, time, varianceScale, kind);
    }
    bool hasAltitudeReference() const override { return log.hasReference; }
    void process(odometry::SyncedSample &) override { ++log.processed; }
    Optional<odometry::AltitudeSample> latestCalibratedAltitude() const override { return {}; }
    void setDebugPublisher(odometry::DebugPublisher *) override {}

private:
    BarometerLog &log;
};

// Factories of fake back ends (EKF and AFT) sharing one script.
inline odometry::ControlComponents fakeComponents(BackEndScript &script) {
    odometry::ControlComponents c;
    c.ekfSession = [&script](const odometry::Parameters &, api::OutputProcessor *,
                             odometry::Barometer *) {
        script.created.push_back("ekf");
        return std::make_unique<FakeBackEnd>(script, static_cast<int>(script.created.size()));
    };
    c.rebuildEkfSession = [&script](std::unique_ptr<odometry::EkfBackEnd> previous,
                                    odometry::Barometer *, bool carryOver) {
        previous.reset();
        script.rebuilds.push_back(carryOver);
        script.rebuildFrameTimes.push_back(script.lastFrameTime);
        script.created.push_back("ekf");
        return std::make_unique<FakeBackEnd>(script, static_cast<int>(script.created.size()));
    };
    c.aftSession = [&script](const odometry::Parameters &, api::OutputProcessor *) {
        script.created.push_back("aft");
        return std::make_unique<FakeBackEnd>(script, static_cast<int>(script.created.size()));
    };
    c.rebuildAftSession = [&script](std::unique_ptr<odometry::BackEnd> previous) {
        previous.reset();
        script.rebuilds.push_back(true);
        script.rebuildFrameTimes.push_back(script.lastFrameTime);
        script.created.push_back("aft");
        return std::make_unique<FakeBackEnd>(script, static_cast<int>(script.created.size()));
    };
    return c;
}

// Settings for deterministic control tests: synchronous processing.
inline odometry::Parameters synchronousParameters() {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    return parameters;
}

struct OutputLog {
    std::vector<odometry::Output> outputs;

    odometry::Control::OutputCallback callback() {
        return [this](const odometry::Output &output) { outputs.push_back(output); };
    }

    std::vector<int> statuses() const {
        std::vector<int> result;
        for (const auto &o : outputs) result.push_back(o.status);
        return result;
    }

    std::vector<int> tags() const {
        std::vector<int> result;
        for (const auto &o : outputs) result.push_back(o.tag);
        return result;
    }
};

// Feeds a control object: frame sets at given times, each followed by the
// IMU samples (a device at rest, level) that make it due.
class ControlDriver {
public:
    explicit ControlDriver(odometry::Control &control) : control(control) {}

    void imuUntil(double last) {
        while (nextImu <= last) {
            control.addAcc(nextImu, Eigen::Vector3d(0.0, 0.0, GRAVITY));
            control.addGyro(nextImu, Eigen::Vector3d::Zero());
            control.deliverOutputs();
            nextImu += IMU_STEP;
        }
    }

    void frame(double time, int frameNumber) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->time = time;
        frameSet->inputTime = time;
        frameSet->frameNumber = frameNumber;
        control.addFrameSet(frameSet);
        control.deliverOutputs();
        imuUntil(time + 4 * IMU_STEP);
    }

    // Frame sets numbered 1, 2, ... at first, first + interval, ...
    void frames(double first, int count, double interval = 0.25) {
        for (int i = 0; i < count; ++i) frame(first + i * interval, ++frameNumber);
    }

    odometry::Control &control;
    double nextImu = 0.5;
    int frameNumber = 0;
};

} // namespace test

#endif
