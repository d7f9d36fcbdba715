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
    if (calibration.is_object() && !calibration.contains("cameras")) return;
    // Not an object, or "cameras" not an array: the library's type error.
    const json &cameras = calibration["cameras"];
    if (cameraIndex < 0 || cameraIndex >= static_cast<int>(cameras.size())) return;
    const json &camera = cameras[static_cast<std::size_t>(cameraIndex)];
    if (camera.is_object() && camera.contains("imageWidth") && camera.contains("imageHeight")) {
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
        double fps = -1.0;
        if (!reader.estimateFps(fps)) first->second->getFps(fps);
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
    const json &auxiliary = calibration["auxiliary"].get_ref<const json::array_t &>();
    if (auxiliary.empty()) return false;
    const json &rgb = auxiliary.front();

    const auto rows = rgb.at("rgbToPrimary").get<std::vector<std::vector<double>>>();
    TERVALO_CHECK(rows.size() == 3 || rows.size() == 4);
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TERVALO_CHECK(rows[i].size() == rows.size());
        for (std::size_t j = 0; j < rows.size(); ++j)
            matrix(static_cast<int>(i), static_cast<int>(j)) = rows[i][j];
    }

    const double givenWidth = rgb.at("imageWidth").get<double>();
    const double givenHeight = rgb.at("imageHeight").get<double>();
    if (!(givenWidth >= 1.0 && givenWidth <= MAX_RGB_SIDE && givenHeight >= 1.0 &&
          givenHeight <= MAX_RGB_SIDE)) {
        util::throwError("calibration.json: the RGB camera's image size %gx%g: each side must lie "
                         "in [1, %d] pixels.",
                         givenWidth, givenHeight, MAX_RGB_SIDE);
    }
    const int width = static_cast<int>(givenWidth);
    const int height = static_cast<int>(givenHeight);
    tracker::Camera::Parameters model;
    model.focalLengthX = rgb.at("focalLengthX").get<double>();
    model.focalLengthY = rgb.at("focalLengthY").get<double>();
    model.principalPointX = rgb.at("principalPointX").get<double>();
    model.principalPointY = rgb.at("principalPointY").get<double>();
    model.model = 0;
    if (rgb.contains("distortionCoefficients")) {
        model.model = 2;
        model.distortionCoefficients =
            rgb["distortionCoefficients"].get<std::vector<double>>();
    }
    std::shared_ptr<tracker::Camera> created = tracker::Camera::create(model, width, height);
    camera = std::make_shared<api::InternalAPI::CameraImpl>(std::move(created));
    rgbToPrimary = matrix;
    return true;
}

} // namespace odometry
