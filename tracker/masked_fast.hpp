#ifndef TERVALO_TRACKER_MASKED_FAST_HPP
#define TERVALO_TRACKER_MASKED_FAST_HPP

// FAST corners (9 of 16, non-maximum suppression) of an 8-bit grey image
// where a mask allows them: exactly the keypoints, in the same order, that
// OpenCV's FAST detector gives on the whole image followed by its mask
// filter, but scored only where the mask allows a corner or a neighbour of
// one. A tracker's mask blanks everything around its existing tracks, so
// most of a frame usually needs no corner test. Runs AVX2 code where the
// processor has it. A function with a score buffer per thread; any thread.

#include <vector>

namespace cv {
class KeyPoint;
class Mat;
} // namespace cv

namespace tracker {

// BEST picks AVX2 where the processor has it; PORTABLE never does.
enum class FastCode { BEST, PORTABLE };

// `mask`: 8-bit, the image's size, non-zero where corners are allowed.
// `keypoints` is refilled.
void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold,
                      std::vector<cv::KeyPoint> &keypoints, FastCode code = FastCode::BEST);

// Strongest response first, equal responses in their given order: exactly a
// stable sort by descending response. FAST scores are whole numbers 0-255,
// which one counting pass puts in order; other responses take the stable sort.
void sortStrongestFirst(std::vector<cv::KeyPoint> &keypoints);

} // namespace tracker

#endif
