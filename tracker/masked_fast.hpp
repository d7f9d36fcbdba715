#ifndef TERVALO_TRACKER_MASKED_FAST_HPP
#define TERVALO_TRACKER_MASKED_FAST_HPP

// FAST corners (9 of 16, non-maximum suppression) of an 8-bit grey image
// where a mask allows them: exactly the keypoints, in the same order, that
// OpenCV's FAST detector gives on the whole image followed by its mask
// filter, but computed only on the parts of the image whose mask is not
// blank. A tracker's mask blanks everything around its existing tracks, so
// most of a frame usually needs no corner test. A pure function; any thread.

#include <vector>

namespace cv {
class KeyPoint;
class Mat;
}

namespace tracker {

// `mask`: 8-bit, the image's size, non-zero where corners are allowed.
// `keypoints` is refilled.
void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold,
                      std::vector<cv::KeyPoint> &keypoints);

} // namespace tracker

#endif
