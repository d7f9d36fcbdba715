#include "replay/replay_video_setup.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "api/camera_impl.hpp"
#include "config/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "tracker/camera/camera.hpp"
#include "util/error.hpp"
#include "util/recording_file.hpp"

namespace odometry {

namespace {

using json = nlohmann::json;

// The camera's entry of a per-camera list: its own, else the first, else -1.
int perCameraValue(const std::vector<int> &list, int cameraIndex) {
    if (cameraIndex >= 0 && static_cast<std::size_t>(cameraIndex) < list.size())
        return list[static_cast<std::size_t>(cameraIndex)];
    return list.empty() ? -1 : list.front();
}

// Beyond this an image side describes no real camera.
constexpr int MAX_RGB_SIDE = 65536;

// The calibration's image size of a camera; -1 x -1 when it gives none.
void calibratedSize(const json &calibration, int cameraIndex, int &width, int &height) {
    width = height = -1;
    // The calibration reader names what is malformed; here it only gives no size.
    if (!calibration.is_object() || !calibration.contains("cameras")) return;
    const json &cameras = calibration["cameras"];
    if (!cameras.is_array()) return;
    if (cameraIndex < 0 || cameraIndex >= static_cast<int>(cameras.size())) return;
    const json &camera = cameras[static_cast<std::size_t>(cameraIndex)];
    if (camera.is_object() && camera.contains("imageWidth") && camera.contains("imageHeight") &&
        camera["imageWidth"].is_number() && camera["imageHeight"].is_number()) {
        // The calibration check refuses a huge size later; it must not be
        // converted before. A fraction is truncated, as that check does.
        const double w = camera["imageWidth"].get<double>();
        const double h = camera["imageHeight"].get<double>();
        if (w >= 1.0 && w <= INT_MAX && h >= 1.0 && h <= INT_MAX) {
            width = static_cast<int>(w);
            height = static_cast<int>(h);
        }
    }
}

// A video with more or fewer frames than data.jsonl names (by the numbers of
// its frames lines) pairs some lines with no image or with the wrong one.
void warnOnFrameCountMismatch(const InputI &reader, const VideoInput &input, int camera) {
    std::int64_t first = 0, last = 0;
    long long videoFrames = 0;
    if (!reader.frameNumberSpan(first, last) || last < first) return;
    if (!input.countFrames(videoFrames)) return;
    const long long named = static_cast<long long>(last - first) + 1;
    if (videoFrames == named) return;
    util::warn("The video of camera %d holds %lld frames, data.jsonl names %lld (frames #%lld to "
               "#%lld): frames are matched by number, and lines without a frame of their own "
               "get no image.",
               camera, videoFrames, named, static_cast<long long>(first),
               static_cast<long long>(last));
}

// The intrinsics are scaled from the calibrated size to the video's; only a
// whole-number binning (or its inverse) of both sides is a real camera mode.
void warnOnOddRescale(int camera, int calibratedWidth, int calibratedHeight, int videoWidth,
                      int videoHeight) {
    if (calibratedWidth < 1 || calibratedHeight < 1 || videoWidth < 1 || videoHeight < 1) return;
    if (calibratedWidth == videoWidth && calibratedHeight == videoHeight) return;
    const auto wholeRatio = [](int a, int b) {
        return (a >= b && a % b == 0) || (b > a && b % a == 0);
    };
    const bool binning = wholeRatio(videoWidth, calibratedWidth) &&
                         wholeRatio(videoHeight, calibratedHeight) &&
                         static_cast<long long>(videoWidth) * calibratedHeight ==
                             static_cast<long long>(videoHeight) * calibratedWidth;
    if (binning) return;
    util::warn("Camera %d: the video is %dx%d pixels, calibration.json's `imageWidth` x "
               "`imageHeight` is %dx%d; the intrinsics are scaled by %g, which is no whole-number "
               "binning of both sides: check the calibration.",
               camera, videoWidth, videoHeight, calibratedWidth, calibratedHeight,
               static_cast<double>(videoWidth) / calibratedWidth);
}

// The RGB camera of the calibration's "auxiliary" list: malformed fields are
// named, never left to the JSON library's texts or an internal check.
[[noreturn]] void auxiliaryFieldError(const char *key, const json &value) {
    util::throwError("calibration.json: `auxiliary`[0] (the RGB camera): `%s` is %.60s, which "
                     "is not of the expected kind.",
                     key, value.dump().c_str());
}

double auxiliaryNumber(const json &rgb, const char *key) {
    if (!rgb.contains(key)) {
        util::throwError("calibration.json: `auxiliary`[0] (the RGB camera) has no `%s`.", key);
    }
    const json &value = rgb[key];
    if (!value.is_number() || !std::isfinite(value.get<double>())) auxiliaryFieldError(key, value);
    return value.get<double>();
}

double auxiliaryFocalLength(const json &rgb, const char *key) {
    // As for the cameras: no lens has a focal length outside these.
    constexpr double MIN_FOCAL_LENGTH = 1.0;
    constexpr double MAX_FOCAL_LENGTH = 1e7;
    const double value = auxiliaryNumber(rgb, key);
    if (!(value >= MIN_FOCAL_LENGTH && value <= MAX_FOCAL_LENGTH)) {
        util::throwError("calibration.json: `auxiliary`[0] (the RGB camera): `%s` is %g; a focal "
                         "length must lie in [%g, %g] pixels.",
                         key, value, MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH);
    }
    return value;
}

// `rgbToPrimary`: 3 rows of 3 numbers (a rotation) or 4 rows of 4.
Eigen::Matrix4d auxiliaryTransform(const json &rgb) {
    if (!rgb.contains("rgbToPrimary")) {
        util::throwError(
            "calibration.json: `auxiliary`[0] (the RGB camera) has no `rgbToPrimary`.");
    }
    const json &rows = rgb["rgbToPrimary"];
    const std::size_t size = rows.is_array() ? rows.size() : 0;
    bool valid = size == 3 || size == 4;
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    for (std::size_t i = 0; valid && i < size; ++i) {
        valid = rows[i].is_array() && rows[i].size() == size;
        for (std::size_t j = 0; valid && j < size; ++j) {
            valid = rows[i][j].is_number() && std::isfinite(rows[i][j].get<double>());
            if (valid) matrix(static_cast<int>(i), static_cast<int>(j)) = rows[i][j].get<double>();
        }
    }
    if (!valid) {
        util::throwError("calibration.json: `auxiliary`[0] (the RGB camera): `rgbToPrimary` must "
                         "be 3 rows of 3 numbers or 4 rows of 4.");
    }
    return matrix;
}

// With the default `frameToCameraInd`, frame k of a frame set is calibration
// camera k: every replayed video needs its camera in the calibration, which
// the session would otherwise miss only at the first frame, naming neither.
void checkCalibratedCameras(const json &calibration, const Parameters &p, std::size_t videos) {
    const std::vector<int> &map = p.odometry.frameToCameraInd;
    if (!(map.size() == 1 && map[0] == 0) || !calibration.contains("cameras")) return;
    const json &cameras = calibration["cameras"];
    if (!cameras.is_array() || cameras.size() >= videos) return;
    util::throwError("calibration.json describes %zu camera(s), but the videos of %zu cameras are "
                     "replayed (`useStereo` is %s): add the missing cameras to calibration.json, "
                     "or set `useStereo: false`.",
                     cameras.size(), videos, p.tracker.useStereo ? "true" : "false");
}

// A stereo calibration whose second video is missing would otherwise replay
// as mono without a word: the user asked for stereo and gets another run.
void warnOnMissingCameraVideos(const json &calibration, const Parameters &p, std::size_t videos) {
    if (!p.tracker.useStereo || videos == 0 || !calibration.contains("cameras")) return;
    const json &cameras = calibration["cameras"];
    if (!cameras.is_array() || cameras.size() < 2 || videos >= 2) return;
    util::warn("calibration.json describes %zu cameras and `useStereo` is true, but the recording "
               "has the video of camera 0 only (no data2 video or frames2 folder): replaying it "
               "as mono.",
               cameras.size());
}

VideoInputOptions baseOptions(const Parameters &p, bool allowFfmpeg) {
    VideoInputOptions options;
    options.color = p.slam.replayColorVideo;
    options.parallel = p.tracker.videoReadAhead;
    options.ffmpegFilter = p.tracker.videoFilter;
    options.verbose = p.odometry.ffmpegVerbose;
    options.preloaded = p.odometry.preloadVideo;
    options.allowFfmpeg = allowFfmpeg;
    return options;
}

} // namespace

std::unique_ptr<ReplayVideoSetup> setUpReplayVideo(const std::string &dataFolder,
                                                   bool allowFfmpeg,
                                                   const CommandLineParameters &parameters,
                                                   InputI &reader,
                                                   const nlohmann::json &calibration,
                                                   std::vector<int> &videoCameras,
                                                   std::unique_ptr<VideoInput> &rgbVideo) {
    const Parameters &p = parameters.parameters;
    auto setup = std::make_unique<ReplayVideoSetup>();

    int frameLimit = parameters.toolOptions.maxFrames;
    if (frameLimit > 0 && p.tracker.replayFrameStep > 0) frameLimit *= p.tracker.replayFrameStep;

    videoCameras = videoCameraIndices(p, reader.videoCount());
    checkCalibratedCameras(calibration, p, videoCameras.size());
    warnOnMissingCameraVideos(calibration, p, videoCameras.size());
    // Also reads the frame numbers of data.jsonl.
    double fps = -1.0;
    const bool fpsFromData = !videoCameras.empty() && reader.estimateFps(fps);
    // Preloading decodes no frame after the last that data.jsonl names: a
    // video far longer than its data (a huge sparse file) must not fill the
    // memory for nothing.
    std::int64_t largestNumber = 0;
    if (p.odometry.preloadVideo && reader.largestFrameNumber(largestNumber) &&
        largestNumber >= 1 && largestNumber < INT_MAX &&
        (frameLimit < 1 || largestNumber < frameLimit)) {
        frameLimit = static_cast<int>(largestNumber);
    }
    for (int camera : videoCameras) {
        int width = -1, height = -1;
        calibratedSize(calibration, camera, width, height);
        VideoInputOptions options = baseOptions(p, allowFfmpeg);
        options.path = reader.videoPath(camera, options.isImageFolder);
        options.maxFrames = frameLimit;
        options.width = width;
        options.height = height;
        setup->videoInputs[camera] = createVideoInput(options);
        setup->cameraImages[camera] = ReplayCameraImage{};
    }

    const auto first = setup->videoInputs.find(0);
    if (first != setup->videoInputs.end()) {
        if (!fpsFromData) first->second->getFps(fps);
        if (p.tracker.replayFrameStep > 1) {
            setup->frameStride = p.tracker.replayFrameStep;
        } else if (p.tracker.cameraFps > 0.0 && fps > 0.0) {
            setup->frameStride =
                std::max(1, static_cast<int>(std::lround(fps / p.tracker.cameraFps)));
        }
        for (const auto &[camera, input] : setup->videoInputs)
            warnOnFrameCountMismatch(reader, *input, camera);
    }

    for (auto &[camera, image] : setup->cameraImages) {
        VideoInput &input = *setup->videoInputs.at(camera);
        input.getResolution(image.videoWidth, image.videoHeight);
        int calibratedWidth = -1, calibratedHeight = -1;
        calibratedSize(calibration, camera, calibratedWidth, calibratedHeight);
        warnOnOddRescale(camera, calibratedWidth, calibratedHeight, image.videoWidth,
                         image.videoHeight);
        image.width = image.videoWidth;
        image.height = image.videoHeight;
        const int upsampleTarget =
            perCameraValue(parameters.toolOptions.targetFrameWidthUpsample, camera);
        const int target = perCameraValue(p.tracker.targetFrameWidth, camera);
        double scale = 1.0;
        bool scaled = false;
        if (upsampleTarget > 0 && image.videoWidth > 0) {
            scale = static_cast<double>(upsampleTarget) / image.videoWidth;
            scaled = true;
            if (scale > 1.0) util::warn("Upsampling algorithm frame input.");
        } else if (target > 0 && image.videoWidth > 0) {
            scale = std::min(1.0, static_cast<double>(target) / image.videoWidth);
            scaled = true;
        }
        if (scaled && scale != 1.0) {
            image.width = static_cast<int>(std::lround(image.videoWidth * scale));
            image.height = static_cast<int>(std::lround(image.videoHeight * scale));
            image.scale = scale;
            input.setOutputResolution(image.width, image.height);
        }
        input.preload();
    }

    const std::string rgbPath = util::recordingFilePath(dataFolder, "rgb_video.mp4");
    if (!rgbPath.empty()) {
        VideoInputOptions options = baseOptions(p, allowFfmpeg);
        options.path = rgbPath;
        options.parallel = false;
        options.ffmpegFilter.clear();
        options.isImageFolder = false;
        options.maxFrames = parameters.toolOptions.maxFrames;
        // Output handling reads the RGB frames one by one in video order,
        // which a preloaded input that is never preloaded could not serve.
        options.preloaded = false;
        rgbVideo = createVideoInput(options);
    }
    return setup;
}

bool readAuxiliaryCamera(const nlohmann::json &calibration, Eigen::Matrix4d &rgbToPrimary,
                         std::shared_ptr<api::InternalAPI::CameraImpl> &camera) {
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return false;
    const json &auxiliary = calibration["auxiliary"];
    if (!auxiliary.is_array()) {
        util::throwError("calibration.json: Field `auxiliary` must be an array.");
    }
    if (auxiliary.empty()) return false;
    const json &rgb = auxiliary.front();
    if (!rgb.is_object()) {
        util::throwError("calibration.json: `auxiliary`[0] (the RGB camera) must be an object.");
    }
    const Eigen::Matrix4d matrix = auxiliaryTransform(rgb);

    const double givenWidth = auxiliaryNumber(rgb, "imageWidth");
    const double givenHeight = auxiliaryNumber(rgb, "imageHeight");
    if (!(givenWidth >= 1.0 && givenWidth <= MAX_RGB_SIDE && givenHeight >= 1.0 &&
          givenHeight <= MAX_RGB_SIDE)) {
        util::throwError("calibration.json: the RGB camera's image size %gx%g: each side must lie "
                         "in [1, %d] pixels.",
                         givenWidth, givenHeight, MAX_RGB_SIDE);
    }
    const int width = static_cast<int>(givenWidth);
    const int height = static_cast<int>(givenHeight);
    tracker::Camera::Parameters model;
    model.focalLengthX = auxiliaryFocalLength(rgb, "focalLengthX");
    model.focalLengthY = auxiliaryFocalLength(rgb, "focalLengthY");
    model.principalPointX = auxiliaryNumber(rgb, "principalPointX");
    model.principalPointY = auxiliaryNumber(rgb, "principalPointY");
    model.model = 0;
    if (rgb.contains("distortionCoefficients")) {
        model.model = 2;
        const json &coefficients = rgb["distortionCoefficients"];
        if (!coefficients.is_array()) auxiliaryFieldError("distortionCoefficients", coefficients);
        for (const json &coefficient : coefficients) {
            if (!coefficient.is_number() || !std::isfinite(coefficient.get<double>()))
                auxiliaryFieldError("distortionCoefficients", coefficients);
            model.distortionCoefficients.push_back(coefficient.get<double>());
        }
    }
    std::shared_ptr<tracker::Camera> created = tracker::Camera::create(model, width, height);
    camera = std::make_shared<api::InternalAPI::CameraImpl>(std::move(created));
    rgbToPrimary = matrix;
    return true;
}

} // namespace odometry
