/*
 * Turns a camera frame into a 16-bit grey image and blacks out frames that match the last kept one
 * of the same camera. The work is done in the caller's frame, which ends up grey and possibly
 * zeroed. lastKept_ carries the comparison state from call to call.
 */
#include "calib/dataset/frame_finisher.hpp"

#include <opencv2/imgproc.hpp>

#include "tracker/frame/image_comparison.hpp"
#include "util/error.hpp"

namespace calib {

std::shared_ptr<GreyImage16> FrameFinisher::finish(cv::Mat &frame, std::size_t camera) {
    if (frame.type() == CV_8UC3) cv::cvtColor(frame, frame, cv::COLOR_RGB2GRAY);
    TERVALO_CHECK(frame.type() == CV_8UC1);

    if (tolerance_ >= 0.0) {
        if (lastKept_.size() <= camera) lastKept_.resize(camera + 1);
        cv::Mat &kept = lastKept_[camera];
        if (tracker::imagesEqual(frame, kept, tolerance_)) {
            // Still returned, so the frame keeps its place, but nothing is found in it.
            frame.setTo(0);
        } else {
            // A deep copy, since assigning a cv::Mat would share pixels with the caller's frame.
            // Matching frames do not replace it, so slow drift is measured from the last kept
            // frame.
            kept = frame.clone();
        }
    }

    auto image = std::make_shared<GreyImage16>(static_cast<std::size_t>(frame.cols),
                                               static_cast<std::size_t>(frame.rows));
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint8_t *in = frame.ptr<std::uint8_t>(y);
        std::uint16_t *out = image->ptr + static_cast<std::size_t>(y) * image->width;
        // Puts the 8 bits in the high byte: 255 becomes 65280.
        for (int x = 0; x < frame.cols; ++x) out[x] = static_cast<std::uint16_t>(in[x] << 8);
    }
    return image;
}

} // namespace calib
