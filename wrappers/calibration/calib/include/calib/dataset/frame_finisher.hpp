#ifndef TERVALO_CALIB_DATASET_FRAME_FINISHER_HPP
#define TERVALO_CALIB_DATASET_FRAME_FINISHER_HPP

// calib::FrameFinisher turns one decoded 8-bit camera frame into the 16-bit
// grey image that the calibration works on: colour frames (red, green, blue
// bytes, as the decoder delivers them) become grey, a frame equal to the
// camera's last kept frame is blacked out when the duplicate check is on, and
// every value v becomes v * 256. Owned by one dataset and used from the
// thread that decodes its frames.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "calib/dataset/vio_dataset.hpp"

namespace calib {

class FrameFinisher {
public:
    // `duplicateTolerance` < 0 switches the duplicate check off.
    explicit FrameFinisher(double duplicateTolerance) : tolerance_(duplicateTolerance) {}

    // `frame` is CV_8UC3 or CV_8UC1 and may be changed in place. Each camera
    // keeps its own last kept frame, empty at the start.
    std::shared_ptr<GreyImage16> finish(cv::Mat &frame, std::size_t camera);

private:
    double tolerance_;
    std::vector<cv::Mat> lastKept_;
};

} // namespace calib

#endif
