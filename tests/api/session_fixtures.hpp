#ifndef TERVALO_TESTS_API_SESSION_FIXTURES_HPP
#define TERVALO_TESTS_API_SESSION_FIXTURES_HPP

// Live sessions for tests: small calibration texts, a fake odometry core that
// logs what the session hands it (and lets a test emit outputs through the
// session's output callback), a session factory that injects that core, and
// a reader of a recording's data.jsonl. Used from the test's thread only.

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/debug_parameters.hpp"
#include "api/internal_api.hpp"
#include "config/calibration_reader.hpp"
#include "config/command_line_parameters.hpp"
#include "odometry/control.hpp"
#include "odometry/visual_update/output.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"

namespace test {

// Pinhole cameras of width x height with the identity IMU-to-camera
// transform (the second one shifted 10 cm along x).
inline std::string calibrationText(int cameraCount, int width = 32, int height = 24,
                                   const std::string &extra = "") {
    std::ostringstream text;
    text << "{\"cameras\": [";
    for (int i = 0; i < cameraCount; ++i) {
        if (i > 0) text << ", ";
        text << "{\"focalLengthX\": 30, \"focalLengthY\": 31, \"principalPointX\": "
             << width / 2 << ", \"principalPointY\": " << height / 2
             << ", \"imageWidth\": " << width << ", \"imageHeight\": " << height
             << ", \"model\": \"pinhole\", \"imuToCamera\": [[1, 0, 0, " << (i == 0 ? 0 : 0.1)
             << "], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}";
    }
    text << "]" << extra << "}";
    return text.str();
}

// What a FakeControl was given, kept by the test.
struct ControlLog {
    // What the core keeps of each frame set (keeping objects keeps them out
    // of the session's pools).
    enum class Keep { FRAME_SETS, BITMAPS, COLOR_BITMAPS };
    Keep keep = Keep::FRAME_SETS;

    std::vector<std::string> calls;
    std::vector<slam::PoseSampleMaybeWgs> poses;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    std::vector<std::shared_ptr<util::Bitmap>> bitmaps;
    std::vector<std::pair<double, int>> triggers;
    std::vector<Optional<double>> temperatures;
    std::vector<std::shared_ptr<util::LidarSample>> lidars;
    int deliveries = 0;
    odometry::Control::OutputCallback outputCallback;
    // Outputs handed to the callback by the next deliverOutputs call.
    std::vector<odometry::Output> ready;

    std::size_t count(const std::string &call) const {
        std::size_t n = 0;
        for (const std::string &c : calls) n += c == call ? 1 : 0;
        return n;
    }
};

class FakeControl : public odometry::Control {
public:
    explicit FakeControl(std::shared_ptr<ControlLog> log) : log(std::move(log)) {}

    void connectDebugAPI(odometry::DebugAPI &) override { log->calls.push_back("connect"); }
    std::string statusString() override { return ""; }
    void resetBackEnd(bool) override {}
    void addGyro(double, const Eigen::Vector3d &) override { log->calls.push_back("gyro"); }
    void addAcc(double, const Eigen::Vector3d &) override { log->calls.push_back("acc"); }
    void addBarometer(double, double, Optional<double> temperature) override {
        log->calls.push_back("barometer");
        log->temperatures.push_back(temperature);
    }
    void addMagnetometer(double, const Eigen::Vector3d &) override {
        log->calls.push_back("magnetometer");
    }
    void setWorldMagneticField(double, const Eigen::Vector3d &) override {
        log->calls.push_back("worldMagneticField");
    }
    void addVelocity(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {
        log->calls.push_back("velocity");
    }
    void addSpeed(double, double, double) override { log->calls.push_back("speed"); }
    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        log->calls.push_back("lidar");
        log->lidars.push_back(std::move(sample));
    }
    void addAltitude(double, float) override { log->calls.push_back("altitude"); }
    void addHeading(double, float) override { log->calls.push_back("heading"); }
    void addFrameCameraRays(double, const std::vector<tervalo::CameraRayTo3DMatch> &,
                            const std::vector<tervalo::CameraRayToWgsMatch> &, int) override {
        log->calls.push_back("vps");
        util::throwError("VPS integration is not supported in this build");
    }
    void addPose(const slam::PoseSampleMaybeWgs &pose) override {
        log->calls.push_back("pose");
        log->poses.push_back(pose);
    }
    void deliverOutputs() override {
        ++log->deliveries;
        std::vector<odometry::Output> outputs;
        outputs.swap(log->ready);
        for (const odometry::Output &output : outputs) log->outputCallback(output);
    }
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        log->calls.push_back("frameSet");
        switch (log->keep) {
        case ControlLog::Keep::FRAME_SETS: log->frameSets.push_back(std::move(frameSet)); break;
        case ControlLog::Keep::BITMAPS:
            for (const auto &frame : frameSet->frames) log->bitmaps.push_back(frame->bitmap);
            break;
        case ControlLog::Keep::COLOR_BITMAPS:
            for (const auto &frame : frameSet->frames) log->bitmaps.push_back(frame->colorBitmap);
            break;
        }
    }
    void addTrigger(double time, std::int32_t tag) override {
        log->calls.push_back("trigger");
        log->triggers.emplace_back(time, tag);
    }

private:
    std::shared_ptr<ControlLog> log;
};

struct SessionOptions {
    std::string calibration = calibrationText(1);
    std::string yaml;
    std::string recordingFolder;
    bool recordingOnly = false;
    // Null: the session gets the real odometry core.
    std::shared_ptr<ControlLog> log = std::make_shared<ControlLog>();
};

// A session built as the builder builds one, with the fake core of
// options.log. The calling thread's working directory must hold no
// ../data/cmd.json.
inline std::unique_ptr<api::InternalAPI> makeSession(const SessionOptions &options) {
    CommandLineParameters record(0, nullptr);
    if (!options.yaml.empty()) {
        std::istringstream yaml(options.yaml);
        odometry::readParametersFromYaml(record.parameters, yaml);
    }
    std::istringstream calibration(options.calibration);
    readCalibrationJson(record, calibration);
    api::InternalAPI::DebugParameters debug;
    debug.parameters = record.parameters;
    debug.recordingFolder = options.recordingFolder;
    debug.recordingOnly = options.recordingOnly;
    debug.cameraScaleFactors.assign(record.cameras.size(), 1.0);
    if (std::shared_ptr<ControlLog> log = options.log) {
        debug.controlFactory = [log](const odometry::Parameters &,
                                     const odometry::Control::OutputCallback &callback,
                                     api::OutputProcessor *) {
            log->outputCallback = callback;
            return std::make_unique<FakeControl>(log);
        };
    }
    return api::InternalAPI::create(debug, nullptr, record.cameras);
}

// The lines of folder/data.jsonl after the header, parsed.
inline std::vector<nlohmann::json> readRecordedLines(const std::string &folder) {
    std::ifstream file(folder + "/data.jsonl");
    std::vector<nlohmann::json> lines;
    std::string text;
    bool header = true;
    while (std::getline(file, text)) {
        if (header) {
            header = false;
            continue;
        }
        lines.push_back(nlohmann::json::parse(text));
    }
    return lines;
}

} // namespace test

#endif
