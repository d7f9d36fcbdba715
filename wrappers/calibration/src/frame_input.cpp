/*
 * Opens calibration footage as a FrameInput, picking the decoder from the path and the folder
 * flag. Video files are decoded by ffmpeg, the only route that can apply a filter; PNG folders and
 * other paths go to the replay reader. That reader's pixel types are mapped here to the 8-bit
 * types that read accepts, so the caller needs no knowledge of the source.
 */
#include "tervalo/calibration/frame_input.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/video_input.hpp"
#include "replay/video_reader.hpp"
#include "tervalo/calibration/util.hpp"
#include "tervalo/calibration/video_input_ffmpeg.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

// Raw video and PNG folders through the replay's reader, which knows the
// recorder's sidecar and pixel formats; frames come out as 8-bit grey.
class RecordedFrameInput : public FrameInput {
public:
    explicit RecordedFrameInput(const odometry::VideoInputOptions &options)
        : reader_(odometry::createReader(options)) {
        // Asked once, so width() and height() answer before any frame has been read.
        reader_->getResolution(width_, height_);
    }

    bool read(cv::Mat &frame) override {
        cv::Mat image;
        if (!reader_->read(image) || image.empty()) return false;
        if (image.type() == CV_8UC4) {
            cv::cvtColor(image, frame, cv::COLOR_RGBA2GRAY);
        } else if (image.type() == CV_16UC1) {
            // Keeps the high byte's range: 32768 becomes 128, and 65535 gives 255.996, which
            // rounds to 256 and saturates to 255.
            image.convertTo(frame, CV_8UC1, 1.0 / 256.0);
        } else {
            // Shares the pixels with the local header; nothing is copied.
            frame = image;
        }
        // A frame of another type, such as float, returns false just as the end of input does.
        return frame.type() == CV_8UC1 || frame.type() == CV_8UC3;
    }

    int width() const override { return width_; }
    int height() const override { return height_; }

private:
    std::unique_ptr<odometry::Reader> reader_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace

std::unique_ptr<FrameInput> openFrameInput(const std::string &path, bool pngFolder,
                                           const std::string &videoFilter) {
    if (!pngFolder && isVideoFile(path)) return FfmpegVideoInput::create(path, videoFilter);
    if (!videoFilter.empty()) {
        util::throwReportedError("A video filter applies to video files only, not to %s.",
                                 path.c_str());
    }
    odometry::VideoInputOptions options;
    options.path = path;
    options.isImageFolder = pngFolder;
    options.allowFfmpeg = true;
    return std::make_unique<RecordedFrameInput>(options);
}

} // namespace tervalo::calibration
