#ifndef TERVALO_TRACKER_ORB_BLUR_HPP
#define TERVALO_TRACKER_ORB_BLUR_HPP

// The smoothing of a pyramid level before the ORB tests: the separable 7-tap
// Gaussian of sigma 2 in fixed point (taps 18, 34, 48, 56, 48, 34, 18 of 256
// each way, the sum of both passes rounded half up), borders mirrored
// without repeating the edge pixel. These are exactly the bytes of
// cv::GaussianBlur(image, out, 7x7, 2, 2, BORDER_REFLECT_101) on a matrix
// that owns its pixels, at a fraction of its cost. Runs AVX2 code where the
// processor has it. A function with scratch buffers per thread; any thread.

namespace cv {
class Mat;
}

namespace slam {

// BEST picks AVX2 where the processor has it; PORTABLE never does.
enum class BlurCode { BEST, PORTABLE };

// `image`: 8-bit grey, not empty. `out` is (re)allocated to its size; it must
// not share pixels with `image`. Pixels outside `image` are never read, also
// when it is a view into a larger matrix.
void orbBlur(const cv::Mat &image, cv::Mat &out, BlurCode code = BlurCode::BEST);

namespace internal {

// One pass of the blur over `count` outputs: from 8-bit samples with 3 of
// margin on each side into 16-bit sums (horizontal), and from seven 16-bit
// rows into bytes (vertical). AVX2 variants need the processor to have it.
void orbBlurRow(const unsigned char *padded, unsigned short *sums, int count);
void orbBlurColumns(const unsigned short *const (&rows)[7], unsigned char *out, int count);
bool orbBlurAvx2Available();
void orbBlurRowAvx2(const unsigned char *padded, unsigned short *sums, int count);
void orbBlurColumnsAvx2(const unsigned short *const (&rows)[7], unsigned char *out, int count);

} // namespace internal

} // namespace slam

#endif
