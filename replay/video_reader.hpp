#ifndef TERVALO_REPLAY_VIDEO_READER_HPP
#define TERVALO_REPLAY_VIDEO_READER_HPP

// Reader: the frames of one replayed camera in order, decoded by an ffmpeg
// child process (video files, raw video with a JSON sidecar) or from numbered
// PNG files. Owned by one video input and used by one thread at a time.
// ffmpeg and ffprobe are always started with an argument vector, never through
// a shell, so paths and filters reach them literally.

#include <memory>
#include <string>
#include <vector>

#include "tervalo/bitmap.hpp"

namespace cv {
class Mat;
}

namespace odometry {

struct VideoInputOptions;

class Reader {
public:
    virtual ~Reader() = default;
    // The next frame into the image; false at the end or on a read error.
    virtual bool read(cv::Mat &image) = 0;
    virtual bool isOpen() const = 0;
    virtual void getResolution(int &width, int &height) const = 0;
    // False when the frame rate is unknown.
    virtual bool getFps(double &fps) const = 0;
    virtual bool getColorFormat(tervalo::ColorFormat &format) const = 0;
    // The number of frames in the video; false when it cannot be told.
    virtual bool countFrames(long long &count) const {
        (void)count;
        return false;
    }
};

// An image reader for a PNG folder, else an ffmpeg reader. Throws "Only
// ImageReader is supported in this build." when ffmpeg is not allowed and
// "Could not open video: <path>" when the reader does not open.
std::unique_ptr<Reader> createReader(const VideoInputOptions &options);

std::unique_ptr<Reader> createFfmpegReader(const VideoInputOptions &options);
std::unique_ptr<Reader> createImageReader(const VideoInputOptions &options);

// A file path as an input of ffmpeg and ffprobe: through the `file:` protocol,
// so that a folder named "a:b" or "-x" is a file name, not a protocol or an
// option.
std::string ffmpegInputPath(const std::string &path);

// Only filters that neither read nor write files and keep the frame size and
// rate may come from a recording's own configuration: the chain's filter
// names, each from the allow-list (hflip, vflip, rotate by an angle, format,
// setsar), in a text without labels, quotes, escapes or chain separators.
// Returns the chain when it qualifies; otherwise warns naming what was
// ignored and returns "".
std::string allowedRecordingVideoFilter(const std::string &filter);

// Whether a frame of width x height can be a camera's: each side in [1,
// 65536] pixels, and at most 8192 x 8192 pixels in all. checkFrameSize throws
// naming the file and the size when not; `kind` names the frames ("video").
bool isCameraFrameSize(long long width, long long height);
void checkFrameSize(const std::string &path, const char *kind, long long width, long long height);

// The ffmpeg decoding arguments for the video at options.path. A non-empty
// rawPixelFormat describes raw video of the given size; otherwise the input is
// a container file.
std::vector<std::string> ffmpegDecodeArguments(const VideoInputOptions &options,
                                               const std::string &rawPixelFormat, int width,
                                               int height, const std::string &outputPixelFormat);

// Runs ffprobe with the arguments and the path last (as a `file:` input), and gives what it prints
// on standard output (its error output is dropped), whatever its exit status.
// False when ffprobe cannot be started.
bool runVideoProbe(std::vector<std::string> arguments, const std::string &path,
                   std::string &output);
// ffprobe's text for the first video stream's size, "<width>x<height>"; false
// when ffprobe cannot be started.
bool queryVideoResolution(const std::string &path, std::string &text);

// ffprobe queries of a video file. The frame rate is 0 when unknown (no
// stream, or a rate of n/0).
double probeVideoFps(const std::string &path);
bool probeVideoPixelFormat(const std::string &path, std::string &pixelFormat);
bool probeVideoResolution(const std::string &path, int &width, int &height);

} // namespace odometry

#endif
