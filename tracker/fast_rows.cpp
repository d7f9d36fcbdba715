#include "tracker/fast_rows.hpp"

#include <algorithm>
#include <cstring>

namespace tracker {
namespace {

// The largest over the 16 arcs of 9 of the smallest difference: with r[j]
// the smallest of d[2j] to d[2j + 7], the arcs from 2j and from 2j - 1 are
// r[j] with d[2j + 8] and with d[2j - 1].
int bestArcOfPixel(const int (&d)[16]) {
    int pairs[8], quads[8];
    for (int j = 0; j < 8; ++j) pairs[j] = std::min(d[2 * j], d[2 * j + 1]);
    for (int j = 0; j < 8; ++j) quads[j] = std::min(pairs[j], pairs[(j + 1) & 7]);
    int best = 0;
    for (int j = 0; j < 8; ++j) {
        const int eight = std::min(quads[j], quads[(j + 2) & 7]);
        const int ends = std::max(d[(2 * j + 8) & 15], d[(2 * j + 15) & 15]);
        best = std::max(best, std::min(eight, ends));
    }
    return best;
}

// Whether the 16 bits of `circle` (bit k for circle pixel k) hold 9 set in a row.
bool nineInARow(std::uint32_t circle) {
    std::uint32_t run = circle | (circle << 16); // twice around
    run &= run >> 1;                             // 2 in a row
    run &= run >> 2;                             // 4
    run &= run >> 4;                             // 8
    run &= (circle | (circle << 16)) >> 8;       // 9
    return run != 0;
}

bool cornerAllowedAround(const FastPlane &plane, int y, int x) {
    for (int r = y - 1; r <= y + 1; ++r) {
        const std::uint8_t *m = plane.mask + r * plane.maskStep + x;
        if ((m[-1] | m[0] | m[1]) != 0) return true;
    }
    return false;
}

#if defined(__GNUC__)
#define TERVALO_FAST_LANES16 1
// 16 centres at a time in the compiler's generic vectors (SSE2 on any x86-64,
// NEON on ARM): the AVX2 kernel's steps at half its width.
using Lanes16 = std::uint8_t __attribute__((vector_size(16)));
constexpr int LANES16 = 16;

inline Lanes16 loadLanes16(const std::uint8_t *p) {
    Lanes16 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline Lanes16 minLanes16(Lanes16 a, Lanes16 b) { return a < b ? a : b; }
inline Lanes16 maxLanes16(Lanes16 a, Lanes16 b) { return a > b ? a : b; }
// a - b, 0 where b is larger.
inline Lanes16 subtractClipped16(Lanes16 a, Lanes16 b) { return a - minLanes16(a, b); }

inline bool anyLane16(Lanes16 v) {
    std::uint64_t halves[2];
    std::memcpy(halves, &v, sizeof(halves));
    return (halves[0] | halves[1]) != 0;
}

// Unrolled, so that the arrays live in registers.
Lanes16 bestArcOfLanes16(const Lanes16 (&d)[16]) {
    Lanes16 pairs[8], quads[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) pairs[j] = minLanes16(d[2 * j], d[2 * j + 1]);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) quads[j] = minLanes16(pairs[j], pairs[(j + 1) & 7]);
    Lanes16 best = {};
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const Lanes16 eight = minLanes16(quads[j], quads[(j + 2) & 7]);
        const Lanes16 ends = maxLanes16(d[(2 * j + 8) & 15], d[(2 * j + 15) & 15]);
        best = maxLanes16(best, minLanes16(eight, ends));
    }
    return best;
}

// The best arc of the differences from the centre v to the circle (above
// it when `above`, else below it), clipped at 0.
Lanes16 bestArcAround16(const std::uint8_t *centre, const std::ptrdiff_t (&offsets)[16], Lanes16 v,
                        bool above) {
    Lanes16 d[16];
    if (above) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) d[k] = subtractClipped16(loadLanes16(centre + offsets[k]), v);
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) d[k] = subtractClipped16(v, loadLanes16(centre + offsets[k]));
    }
    return bestArcOfLanes16(d);
}

bool cornerAllowedAroundLanes16(const FastPlane &plane, int y, int x) {
    Lanes16 any = {};
    for (int r = y - 1; r <= y + 1; ++r) {
        const std::uint8_t *m = plane.mask + r * plane.maskStep + x;
        any |= loadLanes16(m - 1) | loadLanes16(m) | loadLanes16(m + 1);
    }
    return anyLane16(any);
}

void fastScoreLanes16(const std::uint8_t *centre, const std::ptrdiff_t (&offsets)[16],
                      int threshold, std::uint8_t *out) {
    const Lanes16 v = loadLanes16(centre);
    const Lanes16 t = Lanes16{} + static_cast<std::uint8_t>(threshold);
    // v + t and v - t, clipped to 0-255: nothing lies beyond them.
    const Lanes16 high = minLanes16(v, Lanes16{} + static_cast<std::uint8_t>(255 - threshold)) + t;
    const Lanes16 low = subtractClipped16(v, t);
    Lanes16 bright[4], dark[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        const Lanes16 p = loadLanes16(centre + offsets[4 * c]);
        bright[c] = reinterpret_cast<Lanes16>(p > high);
        dark[c] = reinterpret_cast<Lanes16>(p < low);
    }
    // Any arc of 9 holds one of two opposite compass points and one of the other two.
    const bool anyBright = anyLane16((bright[0] | bright[2]) & (bright[1] | bright[3]));
    const bool anyDark = anyLane16((dark[0] | dark[2]) & (dark[1] | dark[3]));
    if (!anyBright && !anyDark) {
        std::memset(out, 0, LANES16);
        return;
    }
    // A side that no lane may be a corner of has its best arc at or below
    // the threshold in every lane: leaving it out (as 0) changes no score.
    const Lanes16 brightest = anyBright ? bestArcAround16(centre, offsets, v, true) : Lanes16{};
    const Lanes16 darkest = anyDark ? bestArcAround16(centre, offsets, v, false) : Lanes16{};
    const Lanes16 best = maxLanes16(brightest, darkest);
    const Lanes16 corner = reinterpret_cast<Lanes16>(best > t);
    const Lanes16 score = (best - 1) & corner;
    std::memcpy(out, &score, LANES16);
}
#else
#define TERVALO_FAST_LANES16 0
#endif

} // namespace

std::uint8_t fastCornerScore(const std::uint8_t *centre, std::ptrdiff_t step, int threshold) {
    const int v = centre[0];
    const auto at = [&](int k) { return centre[FAST_CIRCLE_Y[k] * step + FAST_CIRCLE_X[k]]; };
    // Any arc of 9 holds one of two opposite compass points and one of the
    // other two: most pixels are settled by these 4.
    const int north = at(0), east = at(4), south = at(8), west = at(12);
    const int high = v + threshold;
    const int low = v - threshold;
    const bool mayBeBright = (north > high || south > high) && (east > high || west > high);
    const bool mayBeDark = (north < low || south < low) && (east < low || west < low);
    if (!mayBeBright && !mayBeDark) return 0;
    int pixel[16];
    for (int k = 0; k < 16; ++k) pixel[k] = at(k);
    const auto brighter = [&](int k) { return pixel[k] > high; };
    const auto darker = [&](int k) { return pixel[k] < low; };
    std::uint32_t bright = 0, dark = 0;
    for (int k = 0; k < 16; ++k) {
        bright |= static_cast<std::uint32_t>(brighter(k)) << k;
        dark |= static_cast<std::uint32_t>(darker(k)) << k;
    }
    if (!nineInARow(bright) && !nineInARow(dark)) return 0;
    // Differences clipped at 0: an arc with a clipped one never beats the
    // threshold, so the clipping changes no corner's score.
    int above[16], below[16];
    for (int k = 0; k < 16; ++k) {
        above[k] = std::max(0, pixel[k] - v);
        below[k] = std::max(0, v - pixel[k]);
    }
    const int best = std::max(bestArcOfPixel(above), bestArcOfPixel(below));
    return best > threshold ? static_cast<std::uint8_t>(best - 1) : 0;
}

void fastScoreRow(const FastPlane &plane, int y) {
    const std::uint8_t *row = plane.image + y * plane.imageStep;
    std::uint8_t *scores = plane.scores + y * plane.scoresStep;
#if TERVALO_FAST_LANES16
    if (plane.cols - 6 >= LANES16) {
        std::ptrdiff_t offsets[16];
        for (int k = 0; k < 16; ++k) {
            offsets[k] = FAST_CIRCLE_Y[k] * plane.imageStep + FAST_CIRCLE_X[k];
        }
        // The last chunk ends at the row's last centre and may overlap the one before.
        const int last = plane.cols - 3 - LANES16;
        for (int x = 3;; x = std::min(x + LANES16, last)) {
            if (cornerAllowedAroundLanes16(plane, y, x)) {
                fastScoreLanes16(row + x, offsets, plane.threshold, scores + x);
            }
            if (x == last) break;
        }
        return;
    }
#endif
    for (int x = 3; x < plane.cols - 3; ++x) {
        if (!cornerAllowedAround(plane, y, x)) continue;
        scores[x] = fastCornerScore(row + x, plane.imageStep, plane.threshold);
    }
}

int fastSuppressRow(const FastPlane &plane, int y, int *xs) {
    const std::uint8_t *mask = plane.mask + y * plane.maskStep;
    const std::uint8_t *above = plane.scores + (y - 1) * plane.scoresStep;
    const std::uint8_t *here = above + plane.scoresStep;
    const std::uint8_t *below = here + plane.scoresStep;
    int count = 0;
    for (int x = 3; x < plane.cols - 3; ++x) {
        const int s = here[x];
        if (mask[x] == 0 || s == 0) continue;
        if (s > above[x - 1] && s > above[x] && s > above[x + 1] && s > here[x - 1] &&
            s > here[x + 1] && s > below[x - 1] && s > below[x] && s > below[x + 1]) {
            xs[count++] = x;
        }
    }
    return count;
}

} // namespace tracker
