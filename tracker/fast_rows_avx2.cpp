#include "tracker/fast_rows.hpp"

#include <algorithm>

#include "util/cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TERVALO_FAST_AVX2 1
#include <immintrin.h>
#else
#define TERVALO_FAST_AVX2 0
#endif

namespace tracker {

#if TERVALO_FAST_AVX2
namespace {

// 32 centres at a time; narrower rows take the portable code.
constexpr int FAST_LANES = 32;

const bool FAST_AVX2_AVAILABLE = util::processorHasAvx2();

__attribute__((target("avx2"))) inline __m256i loadLanes(const std::uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline bool allLanesZero(__m256i v) {
    return _mm256_testz_si256(v, v) != 0;
}

// Per lane, the largest over the 16 arcs of 9 of the smallest difference:
// with r[j] the smallest of d[2j] to d[2j + 7], the arcs from 2j and from
// 2j - 1 are r[j] with d[2j + 8] and with d[2j - 1]. The loops are unrolled
// so that the arrays live in registers: rolled, every step went through the
// stack with its own index arithmetic.
__attribute__((target("avx2"))) inline __m256i bestArcOfLanes(const __m256i (&d)[16]) {
    __m256i pairs[8], quads[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) pairs[j] = _mm256_min_epu8(d[2 * j], d[2 * j + 1]);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) quads[j] = _mm256_min_epu8(pairs[j], pairs[(j + 1) & 7]);
    __m256i best = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m256i eight = _mm256_min_epu8(quads[j], quads[(j + 2) & 7]);
        const __m256i ends = _mm256_max_epu8(d[(2 * j + 8) & 15], d[(2 * j + 15) & 15]);
        best = _mm256_max_epu8(best, _mm256_min_epu8(eight, ends));
    }
    return best;
}

// The best arc of the differences from the centre v to the circle (above
// it when `above`, else below it), clipped at 0.
__attribute__((target("avx2"))) inline __m256i bestArcAround(const std::uint8_t *centre,
                                                             const std::ptrdiff_t (&offsets)[16],
                                                             __m256i v, bool above) {
    __m256i d[16];
    if (above) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) d[k] = _mm256_subs_epu8(loadLanes(centre + offsets[k]), v);
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) d[k] = _mm256_subs_epu8(v, loadLanes(centre + offsets[k]));
    }
    return bestArcOfLanes(d);
}

// Whether some pixel of the 32 columns from x, or of their neighbours, is allowed.
__attribute__((target("avx2"))) inline bool cornerAllowedAroundLanes(const FastPlane &plane, int y,
                                                                     int x) {
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 3
    for (int r = y - 1; r <= y + 1; ++r) {
        const std::uint8_t *m = plane.mask + r * plane.maskStep + x;
        any =
            _mm256_or_si256(any, _mm256_or_si256(loadLanes(m - 1),
                                                 _mm256_or_si256(loadLanes(m), loadLanes(m + 1))));
    }
    return !allLanesZero(any);
}

__attribute__((target("avx2"))) void fastScoreLanes(const std::uint8_t *centre,
                                                    const std::ptrdiff_t (&offsets)[16], __m256i t,
                                                    std::uint8_t *out) {
    const __m256i v = loadLanes(centre);
    // Unsigned order through signed compares.
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i high = _mm256_xor_si256(_mm256_adds_epu8(v, t), flip);
    const __m256i low = _mm256_xor_si256(_mm256_subs_epu8(v, t), flip);
    __m256i bright[4], dark[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        const __m256i p = _mm256_xor_si256(loadLanes(centre + offsets[4 * c]), flip);
        bright[c] = _mm256_cmpgt_epi8(p, high);
        dark[c] = _mm256_cmpgt_epi8(low, p);
    }
    // Any arc of 9 holds one of two opposite compass points and one of the other two.
    const __m256i mayBeBright = _mm256_and_si256(_mm256_or_si256(bright[0], bright[2]),
                                                 _mm256_or_si256(bright[1], bright[3]));
    const __m256i mayBeDark =
        _mm256_and_si256(_mm256_or_si256(dark[0], dark[2]), _mm256_or_si256(dark[1], dark[3]));
    const bool anyBright = !allLanesZero(mayBeBright);
    const bool anyDark = !allLanesZero(mayBeDark);
    if (!anyBright && !anyDark) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_setzero_si256());
        return;
    }
    // Saturated differences: an arc with a clipped one never beats the
    // threshold. A side that no lane may be a corner of has its best arc at
    // or below the threshold in every lane, so leaving it out (as 0) changes
    // no score: no pixel is a corner of both sides.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i brightest = anyBright ? bestArcAround(centre, offsets, v, true) : zero;
    const __m256i darkest = anyDark ? bestArcAround(centre, offsets, v, false) : zero;
    const __m256i best = _mm256_max_epu8(brightest, darkest);
    const __m256i notCorner = _mm256_cmpeq_epi8(_mm256_subs_epu8(best, t), zero);
    const __m256i score = _mm256_subs_epu8(best, _mm256_set1_epi8(1));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_andnot_si256(notCorner, score));
}

// The start of the chunk after the one at x; the last one ends at the row's last centre.
inline int nextFastChunk(int x, int cols) {
    const int last = cols - 3 - FAST_LANES;
    return x == last ? cols : std::min(x + FAST_LANES, last);
}

} // namespace

bool fastAvx2Available() { return FAST_AVX2_AVAILABLE; }

__attribute__((target("avx2"))) void fastScoreRowAvx2(const FastPlane &plane, int y) {
    if (plane.cols - 6 < FAST_LANES) {
        fastScoreRow(plane, y);
        return;
    }
    std::ptrdiff_t offsets[16];
    for (int k = 0; k < 16; ++k) offsets[k] = FAST_CIRCLE_Y[k] * plane.imageStep + FAST_CIRCLE_X[k];
    const __m256i t = _mm256_set1_epi8(static_cast<char>(plane.threshold));
    const std::uint8_t *row = plane.image + y * plane.imageStep;
    std::uint8_t *scores = plane.scores + y * plane.scoresStep;
    for (int x = 3; x < plane.cols; x = nextFastChunk(x, plane.cols)) {
        if (cornerAllowedAroundLanes(plane, y, x)) fastScoreLanes(row + x, offsets, t, scores + x);
    }
}

__attribute__((target("avx2"))) int fastSuppressRowAvx2(const FastPlane &plane, int y, int *xs) {
    if (plane.cols - 6 < FAST_LANES) return fastSuppressRow(plane, y, xs);
    const std::uint8_t *mask = plane.mask + y * plane.maskStep;
    const std::uint8_t *above = plane.scores + (y - 1) * plane.scoresStep;
    const std::uint8_t *here = above + plane.scoresStep;
    const std::uint8_t *below = here + plane.scoresStep;
    const __m256i zero = _mm256_setzero_si256();
    int count = 0;
    int done = 3;
    for (int x = 3; x < plane.cols; x = nextFastChunk(x, plane.cols)) {
        const __m256i m = loadLanes(mask + x);
        if (allLanesZero(m)) {
            done = x + FAST_LANES;
            continue;
        }
        __m256i around = _mm256_max_epu8(loadLanes(here + x - 1), loadLanes(here + x + 1));
        around = _mm256_max_epu8(around,
                                 _mm256_max_epu8(loadLanes(above + x - 1), loadLanes(above + x)));
        around = _mm256_max_epu8(
            around, _mm256_max_epu8(loadLanes(above + x + 1), loadLanes(below + x - 1)));
        around = _mm256_max_epu8(around,
                                 _mm256_max_epu8(loadLanes(below + x), loadLanes(below + x + 1)));
        const __m256i notAbove =
            _mm256_cmpeq_epi8(_mm256_subs_epu8(loadLanes(here + x), around), zero);
        const __m256i blocked = _mm256_or_si256(notAbove, _mm256_cmpeq_epi8(m, zero));
        std::uint32_t kept = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(blocked));
        // The last chunk overlaps the one before it.
        if (done > x) kept &= ~((1u << (done - x)) - 1u);
        while (kept != 0) {
            xs[count++] = x + __builtin_ctz(kept);
            kept &= kept - 1;
        }
        done = x + FAST_LANES;
    }
    return count;
}

#else

bool fastAvx2Available() { return false; }
void fastScoreRowAvx2(const FastPlane &plane, int y) { fastScoreRow(plane, y); }
int fastSuppressRowAvx2(const FastPlane &plane, int y, int *xs) {
    return fastSuppressRow(plane, y, xs);
}

#endif

} // namespace tracker
