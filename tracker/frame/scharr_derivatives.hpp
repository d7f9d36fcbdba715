#ifndef TERVALO_TRACKER_SCHARR_DERIVATIVES_HPP
#define TERVALO_TRACKER_SCHARR_DERIVATIVES_HPP

// The image derivatives of pyramidal Lucas-Kanade flow, with AVX2: the
// 3-10-3 Scharr responses (x, y) of every pixel of a grey image, as pairs of
// 16-bit integers. Integer arithmetic throughout, so the result is exactly
// OpenCV's (cv::Scharr of the padded level); only the speed differs. Free
// functions without state: any thread may call.

namespace cv {
class Mat;
}

namespace tracker {

// Whether this processor runs the kernel (AVX2); decided once per process.
bool avx2ScharrDerivativesAvailable();

// Fills `derivatives` (CV_16SC2, the size of `image`) from a CV_8UC1 image
// whose one-pixel ring outside its area is readable (a region of a padded
// level, as the flow pyramids are). Only call when available.
void avx2ScharrDerivatives(const cv::Mat &image, cv::Mat &derivatives);

} // namespace tracker

#endif
