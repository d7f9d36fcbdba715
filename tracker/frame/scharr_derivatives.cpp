/*
 * Computes the horizontal and vertical 3-10-3 Scharr responses of a grey image and stores them as
 * interleaved 16-bit pairs. The entry point checks formats and processor support, then hands each
 * row with its two neighbours to a row kernel, which takes 16 pixels a step and leaves the rest to
 * a scalar form of the same sums. Where the kernel is not compiled in, the availability query
 * answers false and the entry point ends in a failing check.
 */
#include "tracker/frame/scharr_derivatives.hpp"

#include <cstdint>

#include <opencv2/core.hpp>

#include "util/error.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_SCHARR_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_SCHARR_AVX2 0
#endif

namespace tracker {
namespace {

#if TERVALO_SCHARR_AVX2

// One pixel: above, here and below are the three rows at the pixel's column.
inline void scharrPixel(const std::uint8_t *above, const std::uint8_t *here,
                        const std::uint8_t *below, std::int16_t *out) {
    // The weights add up to 16, so a side sum is at most 16 * 255 = 4080 and both responses stay
    // within -4080 to 4080, which the 16-bit casts keep exactly.
    const int left = 3 * (above[-1] + below[-1]) + 10 * here[-1];
    const int right = 3 * (above[1] + below[1]) + 10 * here[1];
    const int down = 3 * (below[-1] - above[-1] + below[1] - above[1]) + 10 * (below[0] - above[0]);
    out[0] = static_cast<std::int16_t>(right - left);
    out[1] = static_cast<std::int16_t>(down);
}

__attribute__((target("avx2"))) inline __m256i widen(const std::uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 3 a + 10 b in 16 bits (at most 4080 for 8-bit inputs).
__attribute__((target("avx2"))) inline __m256i weigh(__m256i a, __m256i b) {
    const __m256i a3 = _mm256_add_epi16(a, _mm256_add_epi16(a, a));
    // 10 b is formed as 2 b + 8 b, the latter being 2 b shifted left by two. Two's complement
    // makes this hold for the negative differences passed in for dy as well.
    const __m256i b2 = _mm256_add_epi16(b, b);
    return _mm256_add_epi16(a3, _mm256_add_epi16(b2, _mm256_slli_epi16(b2, 2)));
}

__attribute__((target("avx2"))) void scharrRow(const std::uint8_t *above,
                                                const std::uint8_t *here,
                                                const std::uint8_t *below, std::int16_t *out,
                                                int width) {
    int x = 0;
    // 16 pixels a step; each step reads 17 bytes beyond its first pixel.
    for (; x + 16 < width + 1; x += 16) {
        const __m256i leftVertical = _mm256_add_epi16(widen(above + x - 1), widen(below + x - 1));
        const __m256i rightVertical = _mm256_add_epi16(widen(above + x + 1), widen(below + x + 1));
        const __m256i dx = _mm256_sub_epi16(weigh(rightVertical, widen(here + x + 1)),
                                            weigh(leftVertical, widen(here + x - 1)));
        const __m256i sides =
            _mm256_add_epi16(_mm256_sub_epi16(widen(below + x - 1), widen(above + x - 1)),
                             _mm256_sub_epi16(widen(below + x + 1), widen(above + x + 1)));
        const __m256i dy = weigh(sides, _mm256_sub_epi16(widen(below + x), widen(above + x)));
        // Pairs (dx, dy) in pixel order: the unpacks work within 128-bit lanes.
        const __m256i low = _mm256_unpacklo_epi16(dx, dy);
        const __m256i high = _mm256_unpackhi_epi16(dx, dy);
        // The low lanes hold pixels x to x + 7 and go out first; the high lanes, x + 8 to x + 15,
        // follow 16 values later.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x),
                            _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x + 16),
                            _mm256_permute2x128_si256(low, high, 0x31));
    }
    // For a width of 40 the vector loop covers pixels 0 to 31 and this one 32 to 39; rows narrower
    // than 16 are done entirely here.
    for (; x < width; ++x) scharrPixel(above + x, here + x, below + x, out + 2 * x);
}

bool processorHasAvx2() {
    // The caller is a static initialiser, which may run before the runtime has probed the
    // processor, so the probe is requested explicitly.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool AVX2_AVAILABLE = processorHasAvx2();

#endif

} // namespace

bool avx2ScharrDerivativesAvailable() {
#if TERVALO_SCHARR_AVX2
    return AVX2_AVAILABLE;
#else
    return false;
#endif
}

void avx2ScharrDerivatives(const cv::Mat &image, cv::Mat &derivatives) {
    TERVALO_CHECK(image.type() == CV_8UC1 && derivatives.type() == CV_16SC2);
    TERVALO_CHECK(image.size() == derivatives.size());
#if TERVALO_SCHARR_AVX2
    TERVALO_CHECK(AVX2_AVAILABLE);
    // Signed, so that stepping back from row 0 reaches the padding row above the area; the last
    // row likewise reads one row below it.
    const auto step = static_cast<std::ptrdiff_t>(image.step[0]);
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t *here = image.ptr<std::uint8_t>(y);
        scharrRow(here - step, here, here + step, derivatives.ptr<std::int16_t>(y), image.cols);
    }
#else
    TERVALO_CHECK(false);
#endif
}

} // namespace tracker
