/*
 * Routes camera images to one video per camera index and decides which frames are accepted. The
 * multi-image operations split their input into single calls of recordFrame, giving each image a
 * fixed camera index. In the ffmpeg implementation the first accepted frame of a camera opens its
 * pipe, with settings from ffmpegPipeParametersFor, and fixes the shape that later frames must
 * match. Frames that do not fit, or that arrive while a write buffer is too full, are dropped with
 * a false result, while unsupported formats throw.
 */
#include "recorder/video_recorder.hpp"

#include <algorithm>
#include <map>

#include "util/error.hpp"

namespace recorder {

using tervalo::ColorFormat;

bool VideoRecorder::recordMonoFrame(int width, int height, const std::uint8_t *data,
                                    ColorFormat format, double fps) {
    return recordFrame(width, height, data, format, false, fps, 0, 0);
}

// Both images are attempted whatever the first one returns, so one refused image does not cost the
// other. An exception from the first does skip the second.
std::array<bool, 2> VideoRecorder::recordStereoFrames(int width, int height, const std::uint8_t *first,
                                                      const std::uint8_t *second, ColorFormat format,
                                                      double fps) {
    bool firstResult = recordFrame(width, height, first, format, false, fps, 0, 0);
    bool secondResult = recordFrame(width, height, second, format, false, fps, 1, 0);
    return {firstResult, secondResult};
}

// Results are indexed by camera: depth 0, colour 1 and 2. They start as true, so an image that was
// never attempted does not count as a failure.
std::array<bool, 3> VideoRecorder::recordDepthWithColorFrames(
    int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *depth,
    ColorFormat depthFormat, const std::uint8_t *color, const std::uint8_t *secondColor,
    ColorFormat colorFormat, double fps) {
    std::array<bool, 3> results = {true, true, true};
    if (depth) results[0] = recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 0, fps);
    // NONE means that no colour was supplied at all and leaves both colour results true. With any
    // other format the first colour image is expected: a null one reaches recordFrame and comes
    // back false, whereas a null second image is skipped and stays true.
    if (colorFormat != ColorFormat::NONE) {
        results[1] = recordFrame(colorWidth, colorHeight, color, colorFormat, false, fps, 1, 0);
        if (secondColor) {
            results[2] = recordFrame(colorWidth, colorHeight, secondColor, colorFormat, false, fps, 2, 0);
        }
    }
    return results;
}

// The results do not follow the camera indices: depth comes first although it is camera 1, and
// colour second although it is camera 0. A caller that indexes the array by camera would swap the
// two.
std::array<bool, 2> VideoRecorder::recordColorWithDepthFrames(
    int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *color,
    const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat, double fps) {
    // Each image that is there is recorded, so that a pair with one image
    // missing still keeps the other; the missing one reports false.
    bool depthResult = depth && recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 1, fps);
    // Evaluated on its own and not chained to depthResult, so a refused depth image does not stop
    // the colour image.
    bool colorResult = color && recordFrame(colorWidth, colorHeight, color, colorFormat, false, fps, 0, 0);
    return {depthResult, colorResult};
}

// Passes isDepth as true, which selects the depth codec for GRAY, becomes part of the shape
// compared between frames, and lets the image through when only depth is recorded.
bool VideoRecorder::recordDepthFrame(int width, int height, const std::uint8_t *data,
                                     ColorFormat format, int cameraIndex, double fps) {
    return recordFrame(width, height, data, format, true, fps, cameraIndex, 0);
}

// Two groups of three cameras: depth 0 with colours 1 and 2, then depth 3 with colours 4 and 5.
// Each result sits at its camera's index. As in recordDepthWithColorFrames, a missing depth or
// second colour image stays true, but a missing first colour image of either group gives false
// unless the colour format is NONE.
std::array<bool, 6> VideoRecorder::recordStereoDepthWithColorFrames(
    int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *firstDepth,
    const std::uint8_t *secondDepth, ColorFormat depthFormat, const std::uint8_t *color1,
    const std::uint8_t *color2, const std::uint8_t *color3, const std::uint8_t *color4,
    ColorFormat colorFormat, double fps) {
    std::array<bool, 6> results = {true, true, true, true, true, true};
    if (firstDepth) results[0] = recordDepthFrame(depthWidth, depthHeight, firstDepth, depthFormat, 0, fps);
    if (colorFormat != ColorFormat::NONE) {
        results[1] = recordFrame(colorWidth, colorHeight, color1, colorFormat, false, fps, 1, 0);
        if (color2) results[2] = recordFrame(colorWidth, colorHeight, color2, colorFormat, false, fps, 2, 0);
    }
    if (secondDepth) results[3] = recordDepthFrame(depthWidth, depthHeight, secondDepth, depthFormat, 3, fps);
    if (colorFormat != ColorFormat::NONE) {
        results[4] = recordFrame(colorWidth, colorHeight, color3, colorFormat, false, fps, 4, 0);
        if (color4) results[5] = recordFrame(colorWidth, colorHeight, color4, colorFormat, false, fps, 5, 0);
    }
    return results;
}

// Translates a frame's shape and the options into the settings of one ffmpeg process. The colour
// defaults are set first, the format switch then replaces them where depth needs it, and the
// configured output pixel format is applied last.
FfmpegPipeParameters ffmpegPipeParametersFor(const std::string &folder,
                                             const VideoRecordingOptions &options, int width,
                                             int height, int stride, ColorFormat format, bool isDepth,
                                             double fps, int cameraIndex) {
    FfmpegPipeParameters p;
    p.fps = fps;
    p.width = width;
    p.height = height;
    p.stride = stride;
    p.inputFormat = "rawvideo";
    p.outputPixelFormat = "yuv420p";
    p.codec = options.videoCodec;
    switch (format) {
    case ColorFormat::GRAY:
        p.inputPixelFormat = "gray";
        p.bytesPerPixel = 1;
        // Only the flag tells 8-bit depth from a gray camera image. Depth stays single-channel and
        // uses the depth codec; a gray camera image keeps yuv420p and the video codec.
        if (isDepth) {
            p.outputPixelFormat = "gray";
            p.codec = options.depthVideoCodec;
        }
        break;
    case ColorFormat::RGB:
        p.inputPixelFormat = "rgb24";
        p.bytesPerPixel = 3;
        break;
    // ffmpeg's rgb32/bgr32 are native-endian words; rgba/bgra name the byte order.
    case ColorFormat::RGBA:
        p.inputPixelFormat = "rgba";
        p.bytesPerPixel = 4;
        break;
    case ColorFormat::BGR:
        p.inputPixelFormat = "bgr24";
        p.bytesPerPixel = 3;
        break;
    case ColorFormat::BGRA:
        p.inputPixelFormat = "bgra";
        p.bytesPerPixel = 4;
        break;
    // 16-bit data uses the depth codec and a 16-bit output whatever isDepth says, since yuv420p
    // has 8 bits per sample and would lose the low ones.
    case ColorFormat::GRAY16:
        p.inputPixelFormat = "gray16le";
        p.bytesPerPixel = 2;
        p.outputPixelFormat = "gray16le";
        p.codec = options.depthVideoCodec;
        break;
    case ColorFormat::TWO_CHANNEL:
        p.inputPixelFormat = "yuyv422";
        p.bytesPerPixel = 2;
        break;
    default: util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
    }
    // Must follow the switch, because it overrides the choice made for any format, depth included.
    if (!options.outputPixelFormat.empty()) p.outputPixelFormat = options.outputPixelFormat;

    static const std::map<std::string, std::string> outputFormats = {
        {"ts", "mpegts"}, {"mkv", "matroska"}, {"h264", "h264"}, {"mp4", "mp4"}};
    // An unknown container only warns: outputFormat keeps its initial value, and the container
    // name is still passed on for the file path.
    auto known = outputFormats.find(options.container);
    if (known != outputFormats.end()) {
        p.outputFormat = known->second;
    } else {
        util::warn("Unregonized video container '%s', video may not be recorded correctly",
                   options.container.c_str());
    }
    p.outputPath = videoFilePath(videoFilePrefix(folder), cameraIndex, options.container);
    p.previewInterval = options.previewInterval;
    p.previewScale = options.previewScale;
    p.verbose = options.verbose;
    p.useWriteBuffer = options.useWriteBuffer;
    p.writeBufferBytes = options.writeBufferBytes;
    p.dropWhenFull = options.dropWhenFull;
    return p;
}

// Returns the reason a frame cannot be recorded, or an empty text when it can. `opened` is null
// until the camera has a video, and then only the size limits apply.
std::string videoFrameProblem(const VideoFrameShape *opened, const VideoFrameShape &frame,
                              int cameraIndex) {
    constexpr int MAX_SIDE = 65536;
    // Both ends are included: a side of 1 or 65536 passes, 0 or 65537 does not. Checking this
    // before a pipe exists keeps an impossible size from opening a video.
    if (frame.width < 1 || frame.height < 1 || frame.width > MAX_SIDE || frame.height > MAX_SIDE) {
        return util::formatMessage("Camera %d frame of %dx%d pixels cannot be recorded: each side "
                                   "must lie in [1, %d].",
                                   cameraIndex, frame.width, frame.height, MAX_SIDE);
    }
    // A raw video stream carries no size or format per frame, so ffmpeg would cut a frame of
    // another shape at the wrong byte positions and garble what follows. Hence all four properties
    // must match.
    if (!opened || (opened->width == frame.width && opened->height == frame.height &&
                    opened->format == frame.format && opened->isDepth == frame.isDepth)) {
        return "";
    }
    return util::formatMessage(
        "Camera %d frame of %dx%d pixels in colour format %d%s differs from the camera's video, "
        "recorded at %dx%d in colour format %d%s: frame not recorded.",
        cameraIndex, frame.width, frame.height, static_cast<int>(frame.format),
        frame.isDepth ? " (depth)" : "", opened->width, opened->height,
        static_cast<int>(opened->format), opened->isDepth ? " (depth)" : "");
}

// Returns true when the frame must be dropped. The counter goes up on each refusal, also on those
// that isLogarithmicReport keeps out of the log, so the number printed is the running total and
// the message describes the latest case.
bool refuseVideoFrame(const std::string &problem, std::uint64_t &refusals) {
    if (problem.empty()) return false;
    if (util::isLogarithmicReport(++refusals)) {
        util::warn("%s (%llu frames refused)", problem.c_str(),
                   static_cast<unsigned long long>(refusals));
    }
    return true;
}

// Accepts fewer formats than ffmpegPipeParametersFor: GRAY for depth and colour alike, GRAY16 for
// depth only, RGB and RGBA for colour only. BGR, for example, throws here. No return follows the
// last throwError, so that function must not return.
RawPixelFormat rawPixelFormatFor(ColorFormat format, bool isDepth) {
    if (format == ColorFormat::GRAY) return {"gray", 1};
    if (isDepth) {
        if (format == ColorFormat::GRAY16) return {"gray16le", 2};
        util::throwError("Unsupported recorder depth format %d", static_cast<int>(format));
    }
    if (format == ColorFormat::RGB) return {"rgb24", 3};
    if (format == ColorFormat::RGBA) return {"rgba", 4};
    util::throwError("Unsupported recorder color format %d", static_cast<int>(format));
}

namespace {

// Keeps one pipe and one shape per camera index, and the two maps must hold the same keys. Nothing
// here is locked, so calls must not overlap. The pipes are owned by the map and go away with the
// recorder.
class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string &folder, const VideoRecordingOptions &options,
                       bool recordDepthVideoOnly)
        : folder(folder), options(options), recordDepthVideoOnly(recordDepthVideoOnly) {}

    bool recordFrame(int width, int height, const std::uint8_t *data, ColorFormat format,
                     bool isDepth, double fps, int cameraIndex, int stride) override {
        // Comes before the depth-only test, so a missing image is false in either mode.
        if (!data) return false;
        // A colour image left out on purpose counts as handled, so callers do not take it for a
        // lost frame.
        if (recordDepthVideoOnly && !isDepth) return true;
        const VideoFrameShape shape{width, height, format, isDepth};
        auto pipe = pipes.find(cameraIndex);
        const VideoFrameShape *opened = pipe == pipes.end() ? nullptr : &shapes.at(cameraIndex);
        if (refuseVideoFrame(videoFrameProblem(opened, shape, cameraIndex), refusals)) {
            return false;
        }
        if (pipe == pipes.end()) {
            FfmpegPipeParameters parameters = ffmpegPipeParametersFor(
                folder, options, width, height, stride, format, isDepth, fps, cameraIndex);
            // If creating the pipe throws, neither map has changed and the camera's next frame
            // tries again. The fps and stride of this first frame hold for the whole video, as
            // later calls do not pass theirs on.
            pipe = pipes.emplace(cameraIndex, FfmpegRecordingPipe::create(parameters)).first;
            shapes[cameraIndex] = shape;
        }
        // The fullest buffer of all cameras decides, not just this camera's. With usages of 0.1
        // and 0.95 and a threshold of 0.9, frames of both cameras are dropped until the second
        // buffer drains. A usage equal to the threshold still passes.
        double usage = 0;
        for (const auto &entry : pipes) usage = std::max(usage, entry.second->bufferUsage());
        if (usage > options.writeBufferFullThreshold) {
            util::warn("ffmpegWriteBuffer is full, camera frame will not be recorded. For "
                       "troubleshooting steps, refer to the user manual.");
            return false;
        }
        // True means the frame was handed to the pipe; with a write buffer in use, ffmpeg may not
        // have received it yet.
        pipe->second->writeFrame(data);
        return true;
    }

private:
    const std::string folder;
    const VideoRecordingOptions options;
    const bool recordDepthVideoOnly;
    std::map<int, std::unique_ptr<FfmpegRecordingPipe>> pipes;
    std::map<int, VideoFrameShape> shapes;
    std::uint64_t refusals = 0;
};

} // namespace

// No pipe is created here. Problems with a format therefore surface at a camera's first frame and
// not at construction.
std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string &folder,
                                                         const VideoRecordingOptions &options,
                                                         bool recordDepthVideoOnly) {
    return std::make_unique<FfmpegRecorderImpl>(folder, options, recordDepthVideoOnly);
}

// The binary recorder receives only the folder and the depth-only flag, so codec, container and
// buffer options have no effect when it is chosen.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string &folder,
                                                   const VideoRecordingOptions &options,
                                                   bool useBinaryVideoRecorder,
                                                   bool recordDepthVideoOnly) {
    if (useBinaryVideoRecorder) return createBinaryVideoRecorder(folder, recordDepthVideoOnly);
    return createFfmpegVideoRecorder(folder, options, recordDepthVideoOnly);
}

} // namespace recorder
