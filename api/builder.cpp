// tervalo::Vio::builder, the builder's setters and build(): configuration and
// calibration texts into a parameter record, per-camera image scale factors,
// copies of the texts in the recording folder, and the live session.

#include <sstream>
#include <utility>

#include "api/builder_data.hpp"
#include "api/debug_parameters.hpp"
#include "config/calibration_reader.hpp"
#include "recorder/recorder.hpp"
#include "util/error.hpp"

namespace tervalo {

Vio::~Vio() = default;

Vio::Builder::Data::~Data() = default;

Vio::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

// Creates the derived record that builderData() casts to; a builder around another kind of Data
// fails the check there.
Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

// The setters only store their argument; parsing and its errors wait for build(). The returned
// builder is a copy sharing the same record, so chained calls and calls on the original have the
// same effect.
Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &text) {
    api::builderData(*this).configurationYaml = text;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &text) {
    api::builderData(*this).configurationJson = text;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &text) {
    api::builderData(*this).calibrationJson = text;
    return *this;
}

// Only the width counts: build() divides it by the calibrated width of camera 0 and uses the one
// ratio for both image axes. A width below 1 requests no scaling.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &text, int width,
                                                    int height) {
    (void)height;
    api::BuilderData &d = api::builderData(*this);
    d.calibrationJson = text;
    d.scaledImageWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

// Ownership passes to the shared record until build() takes it out, so a second build() needs a
// new front end set first.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback &callback) {
    api::builderData(*this).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback &callback) {
    api::builderData(*this).autoExposureCallback = callback;
    return *this;
}

// The order matters: configuration, then calibration, go into one parameter record, which is
// range-checked and copied for the session. Scale factors and recorded texts follow, and the
// mapper's overrides come last, so they reach the session but not the record.
std::unique_ptr<Vio> Vio::Builder::build() {
    api::BuilderData &d = api::builderData(*this);
    // From here on the record holds no front end, whatever happens below.
    std::unique_ptr<Frontend> frontend = std::move(d.frontend);
    const std::string yaml = d.configurationYaml;
    const std::string json = d.configurationJson;

    // A prepared record is used in place, not copied, so the calibration read below is written
    // into the caller's object. Its configuration texts are not parsed, yet they still reach the
    // front end and the recording.
    std::shared_ptr<CommandLineParameters> record = d.parameters;
    if (!record) {
        record = std::make_shared<CommandLineParameters>(0, nullptr);
        if (!yaml.empty()) {
            std::istringstream stream(yaml);
            odometry::readParametersFromYaml(record->parameters, stream);
            if (!json.empty()) util::throwError("must have either calibration YAML or JSON");
        } else if (!json.empty()) {
            std::istringstream stream(json);
            odometry::readParametersFromJson(record->parameters, stream);
        }
    }

    // A front end takes its settings as YAML only. With neither text it is passed on unconfigured;
    // JSON alone is an error.
    if (frontend) {
        if (!yaml.empty()) {
            frontend->configure(yaml);
        } else if (!json.empty()) {
            util::throwError("must use YAML config with frontend");
        }
    }

    const std::string calibration = d.calibrationJson;
    if (calibration.empty()) util::throwError("no calibration JSON data");
    {
        std::istringstream stream(calibration);
        readCalibrationJson(*record, stream);
    }
    // Must precede the copy into debug.parameters, or the session would not receive the
    // calibration text.
    record->parameters.calibrationJson = calibration;
    odometry::checkParameterRanges(record->parameters);

    api::InternalAPI::DebugParameters debug;
    debug.parameters = record->parameters;
    debug.recordInputs = true;

    // Refers into the record, which the local shared pointer keeps alive until the session has
    // been created.
    const api::CameraCalibrations &cameras = record->cameras;
    if (cameras.empty()) util::throwError("No cameras defined in calibration file.");
    // A replay of two videos pairs the first two cameras.
    if (d.cameraImageWidths.size() >= 2 && record->parameters.tracker.useStereo &&
        !d.secondVideoIsDepth) {
        checkStereoBaseline(cameras);
    }

    // Negative means no common factor, which the loop below tests for.
    double commonFactor = -1.0;
    if (d.scaledImageWidth >= 1) {
        if (cameras[0].imageWidth < 1) {
            util::throwError("setCalibrationJSONScaled() requires image dimensions to be "
                             "specified in the calibration JSON.\n  In all camera objects, use "
                             "syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        }
        // A requested width of 960 against a calibrated 1920 gives 0.5.
        commonFactor = static_cast<double>(d.scaledImageWidth) / cameras[0].imageWidth;
    }

    debug.cameraScaleFactors.assign(cameras.size(), 1.0);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int target = i < d.cameraImageWidths.size() ? d.cameraImageWidths[i] : -1;
        const int calibrated = cameras[i].imageWidth;
        double &factor = debug.cameraScaleFactors[i];
        // Known actual and calibrated widths win over the other sources: 640 against 1280 gives
        // 0.5, and equal widths keep 1.0 even if a common factor is set. Next comes the camera's
        // own factor, where a negative entry means unset, then the common factor, else 1.0.
        if (target >= 1 && calibrated >= 1) {
            if (target != calibrated) factor = static_cast<double>(target) / calibrated;
        } else if (i < d.cameraScaleFactors.size() && d.cameraScaleFactors[i] >= 0.0) {
            factor = d.cameraScaleFactors[i];
        } else if (commonFactor >= 0.0) {
            factor = commonFactor;
        }
    }

    debug.recordingOnly = d.recordingOnly;
    debug.recordingFolder = d.recordingFolder;

    if (!debug.recordingFolder.empty()) {
        // A temporary recorder only for the copies of the texts; the session
        // opens its own on the same folder.
        std::unique_ptr<recorder::Recorder> copies =
            recorder::Recorder::build(debug.recordingFolder, debug.parameters, "data.jsonl");
        copies->recordCalibration(calibration);
        // The calibration is known to be non-empty by now, whereas either configuration text may
        // be missing.
        if (!yaml.empty()) copies->recordConfigurationYaml(yaml);
        if (!json.empty()) copies->recordConfigurationJson(json);
    }

    debug.mapperCallback = d.mapperCallback;
    // These settings override the configuration, but only in the session's copy; the recorder
    // above was given the parameters without them.
    if (debug.mapperCallback) {
        // Mapping needs SLAM and colour frames, and must not be reset by the odometry.
        debug.parameters.slam.useSlam = true;
        debug.keepColorFrames = true;
        debug.parameters.odometry.restartOnLostTracking = false;
    }
    debug.autoExposureCallback = d.autoExposureCallback;
    debug.controlFactory = d.controlFactory;

    return api::InternalAPI::create(debug, std::move(frontend), cameras);
}

} // namespace tervalo

namespace api {

// The cast yields null for a record of another type, which the second check catches. The reference
// stays valid only while something still holds the shared record.
BuilderData &builderData(tervalo::Vio::Builder &builder) {
    TERVALO_CHECK(builder.data);
    auto *data = dynamic_cast<BuilderData *>(builder.data.get());
    TERVALO_CHECK(data);
    return *data;
}

} // namespace api
