#ifndef TERVALO_RECORDER_VIDEO_RECORDER_HPP
#define TERVALO_RECORDER_VIDEO_RECORDER_HPP

// The per-camera video writers of a recording: one video file per camera
// index, created at that camera's first frame, written through ffmpeg
// (data.mkv, data2.mkv, ...) or raw with a JSON sidecar (data.bin,
// data2.bin, ...). Owned by the recorder and called on the thread of the
// input calls, one call at a time. A camera index keeps one kind of frame,
// size and format for the whole recording: a frame of another size or format
// is refused with an error, never read at the first frame's size.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/video_recording_options.hpp"
#include "tervalo/bitmap.hpp"

namespace recorder {

class VideoRecorder {
public:
    // Closes every camera's video (ends the ffmpeg processes, writes the sidecars).
    virtual ~VideoRecorder() = default;

    // Records one frame of a camera. False only when the frame was refused
    // (no data, a size or format the camera's video cannot take, or an ffmpeg
    // write buffer above its threshold); frames skipped
    // by the depth-only setting give true. stride: bytes per row, 0 or below
    // for packed rows. Unsupported formats and a missing ffmpeg throw
    // std::runtime_error at the camera's first frame (and again at the next).
    virtual bool recordFrame(int width, int height, const std::uint8_t *data,
                             tervalo::ColorFormat format, bool isDepth, double fps, int cameraIndex,
                             int stride) = 0;

    // Camera 0, not depth.
    virtual bool recordMonoFrame(int width, int height, const std::uint8_t *data,
                                 tervalo::ColorFormat format, double fps);
    // first at camera 0, second at camera 1.
    virtual std::array<bool, 2> recordStereoFrames(int width, int height, const std::uint8_t *first,
                                                   const std::uint8_t *second,
                                                   tervalo::ColorFormat format, double fps);
    // {depth, color, secondColor}: depth at camera 0 when given; with a colour
    // format other than NONE, color at camera 1 (missing: false) and
    // secondColor at camera 2 when given. Parts not attempted give true.
    virtual std::array<bool, 3> recordDepthWithColorFrames(
        int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *depth,
        tervalo::ColorFormat depthFormat, const std::uint8_t *color, const std::uint8_t *secondColor,
        tervalo::ColorFormat colorFormat, double fps);
    // {depth, color}: depth at camera 1, color at camera 0. Each image that is
    // given is recorded; a missing one gives false.
    virtual std::array<bool, 2> recordColorWithDepthFrames(
        int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *color,
        const std::uint8_t *depth, tervalo::ColorFormat colorFormat,
        tervalo::ColorFormat depthFormat, double fps);
    virtual bool recordDepthFrame(int width, int height, const std::uint8_t *data,
                                  tervalo::ColorFormat format, int cameraIndex, double fps);
    // Cameras 0 to 5: firstDepth, color1, color2, secondDepth, color3, color4,
    // each group as in recordDepthWithColorFrames.
    virtual std::array<bool, 6> recordStereoDepthWithColorFrames(
        int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *firstDepth, const std::uint8_t *secondDepth,
        tervalo::ColorFormat depthFormat, const std::uint8_t *color1, const std::uint8_t *color2,
        const std::uint8_t *color3, const std::uint8_t *color4, tervalo::ColorFormat colorFormat,
        double fps);
};

// The size and layout a camera's video was opened with. Every later frame of
// that camera must match: the pipes read width x height pixels of the first
// frame's format from every frame they are given.
struct VideoFrameShape {
    int width = 0;
    int height = 0;
    tervalo::ColorFormat format = tervalo::ColorFormat::NONE;
    bool isDepth = false;
};

// Why a frame cannot go into its camera's video, or "" when it can: a size
// outside [1, 65536] pixels a side, or, once the video is open (`opened` not
// null), another size or format than the video's. Such a frame is refused:
// the recorder warns and records it as dropped.
std::string videoFrameProblem(const VideoFrameShape *opened, const VideoFrameShape &frame,
                              int cameraIndex);
// True (after a warning on the 1st, 10th, 100th, ... refusal) when there is a problem.
bool refuseVideoFrame(const std::string &problem, std::uint64_t &refusals);

// Raw files with sidecars when useBinaryVideoRecorder is set, else ffmpeg
// videos. Starts no process and opens no file.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string &folder,
                                                   const VideoRecordingOptions &options,
                                                   bool useBinaryVideoRecorder,
                                                   bool recordDepthVideoOnly);

// The two implementations behind createVideoRecorder.
std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string &folder,
                                                         const VideoRecordingOptions &options,
                                                         bool recordDepthVideoOnly);
std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder,
                                                         bool recordDepthVideoOnly);

// The ffmpeg pipe description of a camera's video, as the ffmpeg video
// recorder builds it at the camera's first frame: pixel formats and codec by
// colour format and depth flag, output format by container (unknown
// containers warn). Throws std::runtime_error for unsupported formats.
FfmpegPipeParameters ffmpegPipeParametersFor(const std::string &folder,
                                             const VideoRecordingOptions &options, int width,
                                             int height, int stride, tervalo::ColorFormat format,
                                             bool isDepth, double fps, int cameraIndex);

// The raw-video pixel format name and bytes per pixel of a format; throws
// std::runtime_error for formats raw videos do not carry.
struct RawPixelFormat {
    std::string name;
    std::size_t bytesPerPixel;
};
RawPixelFormat rawPixelFormatFor(tervalo::ColorFormat format, bool isDepth);

} // namespace recorder

#endif
