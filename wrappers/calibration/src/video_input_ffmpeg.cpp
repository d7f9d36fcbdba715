/*
 * Decodes video files by running ffmpeg as a child process and reading raw RGB frames from its
 * output pipe. ffprobe supplies the frame size first, because the byte stream carries no frame
 * boundaries and is cut up purely by width times height times three. A filter is therefore tried
 * on a single frame before the real decoder starts. The same probing also serves callers that need
 * only the resolution or the frame count.
 */
#include "tervalo/calibration/video_input_ffmpeg.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/video_input.hpp"
#include "replay/video_reader.hpp"
#include "util/error.hpp"
#include "util/subprocess.hpp"

namespace tervalo::calibration {
namespace {

// ffmpeg reads a bare name with a colon as a protocol and one with a leading
// dash as an option; the file protocol takes any local path as it is.
std::string ffmpegInputName(const std::string &path) { return "file:" + path; }

// Takes the result of a probe launch; unusable probe text is handled separately by the callers'
// parsing.
void requireFfprobe(bool started) {
    if (!started) util::throwReportedError("`ffmpeg` must be installed (looking for `ffprobe`).");
}

// The trial run and the real decode both build their command here, so the filter is checked with
// the arguments that will be used.
std::vector<std::string> decodeArguments(const std::string &path, const std::string &videoFilter) {
    odometry::VideoInputOptions options;
    options.path = ffmpegInputName(path);
    options.ffmpegFilter = videoFilter;
    return odometry::ffmpegDecodeArguments(options, "", 0, 0, "rgb24");
}

std::unique_ptr<util::Subprocess> startFfmpeg(const std::vector<std::string> &arguments) {
    util::Subprocess::Options options;
    // ffmpeg reads keyboard commands from its input; give it none.
    options.input = util::Subprocess::Stream::Discard;
    options.output = util::Subprocess::Stream::Pipe;
    try {
        return util::Subprocess::start(arguments, options);
    } catch (const std::runtime_error &) {
        // Turns a failed launch into a message that tells the user what to install.
        util::throwReportedError("`ffmpeg` must be installed.");
    }
}

// Frames are read at the unfiltered size, so a filter must keep it: decode
// one filtered frame and compare its byte count.
void checkFilterKeepsSize(const std::string &path, const std::string &videoFilter, int width,
                          int height) {
    std::vector<std::string> arguments = decodeArguments(path, videoFilter);
    // ffmpeg applies an output option to the file named after it, so the frame limit goes in
    // before the last argument.
    arguments.insert(arguments.end() - 1, {"-frames:v", "1"});
    std::unique_ptr<util::Subprocess> process = startFfmpeg(arguments);
    // The output is drained before waiting; a child blocked on a full pipe would never exit.
    const std::string frame = process->readAll();
    if (process->wait() != 0) {
        util::throwReportedError("ffmpeg could not decode the video with the filter `%s`.",
                                 videoFilter.c_str());
    }
    // The cast makes the product std::size_t rather than int. At 1920x1080 the expected size is
    // 6220800 bytes.
    const std::size_t expected = static_cast<std::size_t>(width) * height * 3;
    // No output with a zero exit status is accepted, so a video without frames does not count as a
    // size change.
    if (!frame.empty() && frame.size() != expected) {
        util::throwReportedError(
            "The video filter `%s` changes the frame size; it must keep %dx%d.",
            videoFilter.c_str(), width, height);
    }
}

class FfmpegVideoInputImpl : public FfmpegVideoInput {
public:
    FfmpegVideoInputImpl(const std::string &path, const std::string &videoFilter) {
        // The order matters: the size is needed to check the filter, and the long-running decoder
        // starts only after both have succeeded, so a throw here leaves no decoder behind.
        if (!getVideoResolution(path, width_, height_) || width_ <= 0 || height_ <= 0) {
            util::throwReportedError("Failed to determine video resolution.");
        }
        if (!videoFilter.empty()) checkFilterKeepsSize(path, videoFilter, width_, height_);
        process_ = startFfmpeg(decodeArguments(path, videoFilter));
    }

    // Closing our end first ends an ffmpeg that still writes frames.
    ~FfmpegVideoInputImpl() override { process_->wait(); }

    bool read(cv::Mat &frame) override {
        // A fresh matrix for each call keeps frames that the caller still holds from being
        // overwritten. Channels are in RGB order, not OpenCV's usual BGR.
        frame = cv::Mat(height_, width_, CV_8UC3);
        // The pipe is read into one block, which is right only if the rows have no padding.
        TERVALO_CHECK(frame.isContinuous());
        return process_->readExactly(frame.data, frame.total() * frame.elemSize());
    }

    int width() const override { return width_; }
    int height() const override { return height_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<util::Subprocess> process_;
};

} // namespace

bool getVideoResolution(const std::string &path, int &width, int &height) {
    std::string text;
    requireFfprobe(odometry::queryVideoResolution(ffmpegInputName(path), text));
    // "1920x1080" yields two conversions. With text such as "1920" the result is false although
    // width has already been written, so callers should use the sizes only on success.
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2) return true;
    std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n",
                text.c_str());
    std::fflush(stdout);
    return false;
}

// Counts the packets of the first video stream, which spares decoding it; the result equals the
// frame count where each packet holds one frame.
bool getVideoFrameCount(const std::string &path, std::size_t &count) {
    std::string text;
    requireFfprobe(odometry::runVideoProbe({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                            "-count_packets", "-show_entries",
                                            "stream=nb_read_packets", "-of", "csv=p=0"},
                                           ffmpegInputName(path), text));
    if (std::sscanf(text.c_str(), "%zu", &count) == 1) return true;
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n",
                text.c_str());
    std::fflush(stdout);
    return false;
}

std::unique_ptr<FfmpegVideoInput> FfmpegVideoInput::create(const std::string &path,
                                                           const std::string &videoFilter) {
    return std::make_unique<FfmpegVideoInputImpl>(path, videoFilter);
}

} // namespace tervalo::calibration
