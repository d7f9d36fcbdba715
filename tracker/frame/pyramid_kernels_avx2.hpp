#ifndef TERVALO_TRACKER_PYRAMID_KERNELS_AVX2_HPP
#define TERVALO_TRACKER_PYRAMID_KERNELS_AVX2_HPP

// The two image kernels of the flow pyramids, with AVX2: halving a grey
// image (the 1-4-6-4-1 Gaussian of each second pixel, rounded) and the
// 3-10-3 Scharr derivatives (x, y) of every pixel as pairs of 16-bit
// integers. Integer arithmetic throughout, so the results are exactly
// OpenCV's (cv::pyrDown, cv::Scharr of the padded level); only the speed
// differs. Free functions without state: any thread may call.

namespace cv {
class Mat;
}

namespace tracker {

// Whether this processor runs the kernels (AVX2); decided once per process.
bool avx2PyramidKernelsAvailable();

// Both read a ring of pixels outside the CV_8UC1 image's area: a region of a
// level padded by reflection without repeating the edge (BORDER_REFLECT_101),
// two pixels wide for halving and one for the derivatives. Only call when
// available.

// `half` (CV_8UC1, ((cols + 1) / 2) x ((rows + 1) / 2)) from `image`.
void avx2HalveImage(const cv::Mat &image, cv::Mat &half);

// `derivatives` (CV_16SC2, the size of `image`).
void avx2ScharrDerivatives(const cv::Mat &image, cv::Mat &derivatives);

// The same derivatives for the columns [begin, end) of one row only.
void avx2ScharrDerivativeSpan(const cv::Mat &image, cv::Mat &derivatives, int row, int begin,
                              int end);

} // namespace tracker

#endif
