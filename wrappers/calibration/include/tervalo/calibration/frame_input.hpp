#ifndef TERVALO_CALIBRATION_FRAME_INPUT_HPP
#define TERVALO_CALIBRATION_FRAME_INPUT_HPP

// FrameInput: the frames of one camera of a calibration dataset, read in
// order, from any of the forms a recording folder holds them in: a video
// file (data.mkv, data.mp4, ...), raw video as the recorder writes it
// (data.bin with its data.bin.json sidecar) or a PNG folder (frames1/
// 00000000.png, ...). Owned by the dataset that opened it and read by one
// thread at a time. Errors follow the tool's convention ("Tervalo ERROR: ..."
// on standard error, std::runtime_error "Tervalo ...").

#include <memory>
#include <string>

namespace cv {
class Mat;
}

namespace tervalo::calibration {

class FrameInput {
public:
    virtual ~FrameInput() = default;

    // The next frame, as an 8-bit grey or red-green-blue image; false at the
    // end or on a short read.
    virtual bool read(cv::Mat &frame) = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
};

// Opens the input at `path` (`pngFolder`: a folder of numbered PNG files).
// A video filter applies to video files only; with any other form it is
// refused, since the frames are read at their recorded size.
std::unique_ptr<FrameInput> openFrameInput(const std::string &path, bool pngFolder,
                                           const std::string &videoFilter);

} // namespace tervalo::calibration

#endif
