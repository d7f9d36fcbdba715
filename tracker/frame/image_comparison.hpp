#ifndef TERVALO_TRACKER_IMAGE_COMPARISON_HPP
#define TERVALO_TRACKER_IMAGE_COMPARISON_HPP

// Comparison of images and of image pyramids within a tolerance, for the
// duplicate-frame check. Pure functions over OpenCV images; they change
// neither argument and may be called from any thread.

#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// False for different sizes or element types; true for the same pixel buffer;
// with tolerance <= 0 true only when no element differs; otherwise true when
// the sum of absolute element differences is below rows * cols * tolerance.
bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Whether `current` shows a different image than `previous`. Both are
// optical-flow pyramids (image levels interleaved with their derivative
// images, at least one level): false when their coarsest image levels and
// their full-resolution levels are equal by imagesEqual; otherwise true,
// except that with checkGradient a current image whose coarsest level has a
// mean |dx| + |dy| below gradientThreshold counts as unchanged (blank).
bool pyramidsDiffer(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current,
                    double tolerance, double gradientThreshold, bool checkGradient);

} // namespace tracker

#endif
