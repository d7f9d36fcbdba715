/*
 * Computes the two blur passes with AVX2, sixteen outputs per step, giving the same integers as
 * the portable loops. Where the compiler or target does not allow this code, the same functions
 * forward to those loops, so callers need no conditional code. The vector functions do not check
 * the processor themselves: callers must ask orbBlurAvx2Available first, as orbBlur does.
 */
#include "tracker/descriptors/orb_blur.hpp"

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_BLUR_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_BLUR_AVX2 0
#endif

namespace slam {
namespace internal {

#if TERVALO_BLUR_AVX2
namespace {

// Asked once, during static initialization. Until then the flag reads false, so an earlier blur
// takes the portable code.
const bool BLUR_AVX2_AVAILABLE = util::processorHasAvx2();

// 16 outputs at a time; the last chunk of a row overlaps the one before it
// (the same outputs written twice), and shorter rows take the portable code.
constexpr int LANES = 16;

// The target attribute enables AVX2 for single functions, so the rest of the file still runs on
// processors without it. Each function that uses the intrinsics needs it.
__attribute__((target("avx2"))) inline __m256i widenBytes(const unsigned char *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("avx2"))) inline __m256i widenHalf(const unsigned short *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Eight outputs of the vertical pass in 32 bits, before the rounding shift.
__attribute__((target("avx2"))) inline __m256i columnSums(const unsigned short *const (&rows)[7], int x) {
    // The row sums reach 65280, so the products need 32 bits; the weighted total is at most 65280
    // x 256 = 16711680.
    const __m256i centre = _mm256_mullo_epi32(widenHalf(rows[3] + x), _mm256_set1_epi32(56));
    const __m256i one = _mm256_mullo_epi32(_mm256_add_epi32(widenHalf(rows[2] + x), widenHalf(rows[4] + x)),
                                           _mm256_set1_epi32(48));
    const __m256i two = _mm256_mullo_epi32(_mm256_add_epi32(widenHalf(rows[1] + x), widenHalf(rows[5] + x)),
                                           _mm256_set1_epi32(34));
    const __m256i three = _mm256_mullo_epi32(_mm256_add_epi32(widenHalf(rows[0] + x), widenHalf(rows[6] + x)),
                                             _mm256_set1_epi32(18));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(centre, one), _mm256_add_epi32(two, three));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

} // namespace

bool orbBlurAvx2Available() { return BLUR_AVX2_AVAILABLE; }

__attribute__((target("avx2"))) void orbBlurRowAvx2(const unsigned char *padded, unsigned short *sums,
                                                    int count) {
    // With fewer than 16 outputs, count - LANES is negative and the last chunk would start before
    // the buffers.
    if (count < LANES) {
        orbBlurRow(padded, sums, count);
        return;
    }
    // Every sum fits 16 bits (at most 255 x 256), so 16-bit products wrap nowhere.
    const __m256i k0 = _mm256_set1_epi16(56), k1 = _mm256_set1_epi16(48);
    const __m256i k2 = _mm256_set1_epi16(34), k3 = _mm256_set1_epi16(18);
    // For 40 outputs x takes 0, 16 and 24: the step to 32 would run past the end, so the last
    // chunk is pulled back to cover 24 to 39.
    for (int x = 0;; x = x + LANES > count - LANES ? count - LANES : x + LANES) {
        const unsigned char *p = padded + x;
        // The load at p + 6 reaches furthest. In the last chunk it ends at padded[count + 5],
        // exactly the last margin sample.
        const __m256i outer = _mm256_add_epi16(widenBytes(p), widenBytes(p + 6));
        const __m256i second = _mm256_add_epi16(widenBytes(p + 1), widenBytes(p + 5));
        const __m256i first = _mm256_add_epi16(widenBytes(p + 2), widenBytes(p + 4));
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(widenBytes(p + 3), k0), _mm256_mullo_epi16(first, k1)),
            _mm256_add_epi16(_mm256_mullo_epi16(second, k2), _mm256_mullo_epi16(outer, k3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(sums + x), sum);
        if (x == count - LANES) break;
    }
}

__attribute__((target("avx2"))) void orbBlurColumnsAvx2(const unsigned short *const (&rows)[7],
                                                        unsigned char *out, int count) {
    if (count < LANES) {
        orbBlurColumns(rows, out, count);
        return;
    }
    for (int x = 0;; x = x + LANES > count - LANES ? count - LANES : x + LANES) {
        // Eight and eight outputs (each at most 255) into 16 bytes in order.
        const __m256i low = columnSums(rows, x);
        const __m256i high = columnSums(rows, x + 8);
        // The pack works within 128-bit halves and yields low 0-3, high 0-3, low 4-7, high 4-7;
        // 0xD8 swaps the middle two quarters to restore the order.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
        // Taking the two halves as separate 128-bit operands keeps the order, so no second permute
        // is needed.
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), bytes);
        if (x == count - LANES) break;
    }
}

#else

// With this answer orbBlur stays on the portable loops; the forwards below serve direct callers.
bool orbBlurAvx2Available() { return false; }
void orbBlurRowAvx2(const unsigned char *padded, unsigned short *sums, int count) {
    orbBlurRow(padded, sums, count);
}
void orbBlurColumnsAvx2(const unsigned short *const (&rows)[7], unsigned char *out, int count) {
    orbBlurColumns(rows, out, count);
}

#endif

} // namespace internal
} // namespace slam
