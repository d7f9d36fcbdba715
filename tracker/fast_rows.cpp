#include "tracker/fast_rows.hpp"

#include <algorithm>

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
