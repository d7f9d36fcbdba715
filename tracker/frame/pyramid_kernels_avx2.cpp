#include "tracker/frame/pyramid_kernels_avx2.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "util/cpu_features.hpp"
#include "util/error.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_PYRAMID_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_PYRAMID_AVX2 0
#endif

namespace tracker {
namespace {

#if TERVALO_PYRAMID_AVX2

__attribute__((target("avx2"))) inline __m256i widen(const std::uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("avx2"))) inline __m256i load16(const std::int16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// 3 a + 10 b in 16 bits (at most 4080 for 8-bit inputs).
__attribute__((target("avx2"))) inline __m256i weigh(__m256i a, __m256i b) {
    return _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_set1_epi16(3)),
                            _mm256_mullo_epi16(b, _mm256_set1_epi16(10)));
}

// The vertical sums of columns c to c + 15 (see scharrRow).
__attribute__((target("avx2"))) inline void verticalScharrSums(const std::uint8_t *above,
                                                              const std::uint8_t *here,
                                                              const std::uint8_t *below, int c,
                                                              std::int16_t *smooth,
                                                              std::int16_t *difference) {
    const __m256i up = widen(above + c);
    const __m256i down = widen(below + c);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(smooth + c + 1),
                        weigh(_mm256_add_epi16(up, down), widen(here + c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(difference + c + 1),
                        _mm256_sub_epi16(down, up));
}

// The responses of pixels x to x + 15 from the vertical sums.
__attribute__((target("avx2"))) inline void scharrResponses(const std::int16_t *smooth,
                                                           const std::int16_t *difference, int x,
                                                           std::int16_t *out) {
    const __m256i dx = _mm256_sub_epi16(load16(smooth + x + 2), load16(smooth + x));
    const __m256i dy = weigh(_mm256_add_epi16(load16(difference + x), load16(difference + x + 2)),
                             load16(difference + x + 1));
    // Pairs (dx, dy) in pixel order: the unpacks work within 128-bit lanes.
    const __m256i low = _mm256_unpacklo_epi16(dx, dy);
    const __m256i high = _mm256_unpackhi_epi16(dx, dy);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x + 16),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

// Each column's two vertical sums is formed once, for the columns -1 to
// width: smooth[c + 1] = 3 (above + below) + 10 here and
// difference[c + 1] = below - above at column c. Then
// dx = smooth[x + 1] - smooth[x - 1] and
// dy = 3 (difference[x - 1] + difference[x + 1]) + 10 difference[x].
__attribute__((target("avx2"))) void scharrRow(const std::uint8_t *above,
                                                const std::uint8_t *here,
                                                const std::uint8_t *below, std::int16_t *out,
                                                int width, std::int16_t *smooth,
                                                std::int16_t *difference) {
    int c = -1;
    for (; c + 16 <= width + 1; c += 16) {
        verticalScharrSums(above, here, below, c, smooth, difference);
    }
    // The last 16 columns once more rather than one by one: the same sums.
    if (c <= width && width >= 14) {
        verticalScharrSums(above, here, below, width - 15, smooth, difference);
        c = width + 1;
    }
    for (; c <= width; ++c) {
        smooth[c + 1] = static_cast<std::int16_t>(3 * (above[c] + below[c]) + 10 * here[c]);
        difference[c + 1] = static_cast<std::int16_t>(below[c] - above[c]);
    }
    int x = 0;
    for (; x + 16 <= width; x += 16) scharrResponses(smooth, difference, x, out);
    if (x < width && width >= 16) {
        scharrResponses(smooth, difference, width - 16, out);
        x = width;
    }
    for (; x < width; ++x) {
        out[2 * x] = static_cast<std::int16_t>(smooth[x + 2] - smooth[x]);
        out[2 * x + 1] = static_cast<std::int16_t>(
            3 * (difference[x] + difference[x + 2]) + 10 * difference[x + 1]);
    }
}

// 16 pixels of 1 a + 4 b + 6 c + 4 d + 1 e (at most 4080 for 8-bit inputs,
// 65280 for such sums, so unsigned 16 bits hold it).
__attribute__((target("avx2"))) inline __m256i gauss(__m256i a, __m256i b, __m256i c,
                                                     __m256i d, __m256i e) {
    const __m256i bd = _mm256_add_epi16(b, d);
    const __m256i c2 = _mm256_add_epi16(c, c);
    return _mm256_add_epi16(_mm256_add_epi16(a, e),
                            _mm256_add_epi16(_mm256_slli_epi16(_mm256_add_epi16(bd, c), 2), c2));
}

__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The vertical sums of the five rows, split by column parity: even[k] for
// column 2 k - 2 and odd[k] for column 2 k - 1, k < count (even one more).
__attribute__((target("avx2"))) void verticalSums(const std::uint8_t *const rows[5],
                                                   int count, std::uint16_t *even,
                                                   std::uint16_t *odd) {
    const __m256i lowBytes = _mm256_set1_epi16(0x00ff);
    int k = 0;
    // 32 source columns a step, from column 2 k - 2; the rows are padded by
    // at least two columns, so a step may end at column 2 count.
    for (; k + 16 <= count; k += 16) {
        __m256i evens[5];
        __m256i odds[5];
#pragma GCC unroll 5
        for (int r = 0; r < 5; ++r) {
            const __m256i bytes = load32(rows[r] + 2 * k - 2);
            evens[r] = _mm256_and_si256(bytes, lowBytes);
            odds[r] = _mm256_srli_epi16(bytes, 8);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(even + k),
                            gauss(evens[0], evens[1], evens[2], evens[3], evens[4]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(odd + k),
                            gauss(odds[0], odds[1], odds[2], odds[3], odds[4]));
    }
    const auto sum = [&](int column) {
        return static_cast<std::uint16_t>(rows[0][column] + 4 * rows[1][column] +
                                          6 * rows[2][column] + 4 * rows[3][column] +
                                          rows[4][column]);
    };
    for (; k < count; ++k) {
        even[k] = sum(2 * k - 2);
        odd[k] = sum(2 * k - 1);
    }
    even[count] = sum(2 * count - 2);
}

__attribute__((target("avx2"))) inline __m256i load16(const std::uint16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// out[x] = (even[x] + 4 odd[x] + 6 even[x + 1] + 4 odd[x + 1] + even[x + 2] + 128) / 256.
__attribute__((target("avx2"))) void horizontalSums(const std::uint16_t *even,
                                                     const std::uint16_t *odd,
                                                     std::uint8_t *out, int width) {
    const __m256i half = _mm256_set1_epi16(128);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i total = _mm256_add_epi16(
            gauss(load16(even + x), load16(odd + x), load16(even + x + 1), load16(odd + x + 1),
                  load16(even + x + 2)),
            half);
        const __m256i shifted = _mm256_srli_epi16(total, 8);
        // Pack to bytes; the pack works within 128-bit lanes.
        const __m256i packed =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(shifted, shifted), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(packed));
    }
    for (; x < width; ++x) {
        const unsigned total = even[x] + 4u * odd[x] + 6u * even[x + 1] + 4u * odd[x + 1] +
                               even[x + 2] + 128u;
        out[x] = static_cast<std::uint8_t>(total >> 8);
    }
}

const bool AVX2_AVAILABLE = util::processorHasAvx2();

#endif

} // namespace

bool avx2PyramidKernelsAvailable() {
#if TERVALO_PYRAMID_AVX2
    return AVX2_AVAILABLE;
#else
    return false;
#endif
}

void avx2HalveImage(const cv::Mat &image, cv::Mat &half) {
    TERVALO_CHECK(image.type() == CV_8UC1 && half.type() == CV_8UC1);
    TERVALO_CHECK(half.cols == (image.cols + 1) / 2 && half.rows == (image.rows + 1) / 2);
#if TERVALO_PYRAMID_AVX2
    TERVALO_CHECK(AVX2_AVAILABLE);
    thread_local std::vector<std::uint16_t> even;
    thread_local std::vector<std::uint16_t> odd;
    // The entries read, and room for a 16-wide load past the last of them.
    even.resize(static_cast<std::size_t>(half.cols) + 3 + 16);
    odd.resize(static_cast<std::size_t>(half.cols) + 2 + 16);
    for (int y = 0; y < half.rows; ++y) {
        const std::uint8_t *rows[5];
        for (int r = 0; r < 5; ++r) {
            rows[r] = image.ptr<std::uint8_t>(0) + static_cast<std::ptrdiff_t>(2 * y + r - 2) *
                                                       static_cast<std::ptrdiff_t>(image.step[0]);
        }
        verticalSums(rows, half.cols + 1, even.data(), odd.data());
        horizontalSums(even.data(), odd.data(), half.ptr<std::uint8_t>(y), half.cols);
    }
#else
    TERVALO_CHECK(false);
#endif
}

void avx2ScharrDerivatives(const cv::Mat &image, cv::Mat &derivatives) {
    TERVALO_CHECK(image.type() == CV_8UC1 && derivatives.type() == CV_16SC2);
    TERVALO_CHECK(image.size() == derivatives.size());
#if TERVALO_PYRAMID_AVX2
    TERVALO_CHECK(AVX2_AVAILABLE);
    const auto step = static_cast<std::ptrdiff_t>(image.step[0]);
    thread_local std::vector<std::int16_t> smooth;
    thread_local std::vector<std::int16_t> difference;
    // Columns -1 to width, and room for a 16-wide store past the last of them.
    smooth.resize(static_cast<std::size_t>(image.cols) + 2 + 16);
    difference.resize(static_cast<std::size_t>(image.cols) + 2 + 16);
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t *here = image.ptr<std::uint8_t>(y);
        scharrRow(here - step, here, here + step, derivatives.ptr<std::int16_t>(y), image.cols,
                  smooth.data(), difference.data());
    }
#else
    TERVALO_CHECK(false);
#endif
}

void avx2ScharrDerivativeSpan(const cv::Mat &image, cv::Mat &derivatives, int row, int begin,
                              int end) {
    TERVALO_CHECK(image.type() == CV_8UC1 && derivatives.type() == CV_16SC2);
    TERVALO_CHECK(image.size() == derivatives.size());
    TERVALO_CHECK(0 <= row && row < image.rows && 0 <= begin && begin <= end &&
                  end <= image.cols);
#if TERVALO_PYRAMID_AVX2
    TERVALO_CHECK(AVX2_AVAILABLE);
    if (begin == end) return;
    const auto step = static_cast<std::ptrdiff_t>(image.step[0]);
    thread_local std::vector<std::int16_t> smooth;
    thread_local std::vector<std::int16_t> difference;
    const auto width = static_cast<std::size_t>(end - begin);
    if (smooth.size() < width + 2 + 16) {
        smooth.resize(width + 2 + 16);
        difference.resize(width + 2 + 16);
    }
    // Each response depends on its 3 x 3 neighbourhood only, so a span is a
    // narrower row read from the span's first column.
    const std::uint8_t *here = image.ptr<std::uint8_t>(row) + begin;
    scharrRow(here - step, here, here + step, derivatives.ptr<std::int16_t>(row) + 2 * begin,
              end - begin, smooth.data(), difference.data());
#else
    (void)row;
    (void)begin;
    (void)end;
    TERVALO_CHECK(false);
#endif
}

} // namespace tracker
