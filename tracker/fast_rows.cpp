#include "tracker/fast_rows.hpp"

#include <algorithm>

namespace tracker {
namespace {

// The largest over the 16 arcs of 9 of the smallest difference on the arc.
int bestArcOfPixel(const int (&d)[16]) {
    int pairs[16], quads[16];
    for (int k = 0; k < 16; ++k) pairs[k] = std::min(d[k], d[(k + 1) & 15]);
    for (int k = 0; k < 16; ++k) quads[k] = std::min(pairs[k], pairs[(k + 2) & 15]);
    int best = 0;
    for (int k = 0; k < 16; ++k) {
        const int eight = std::min(quads[k], quads[(k + 4) & 15]);
        best = std::max(best, std::min(eight, d[(k + 8) & 15]));
    }
    return best;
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
    int pixel[16];
    for (int k = 0; k < 16; ++k) pixel[k] = centre[FAST_CIRCLE_Y[k] * step + FAST_CIRCLE_X[k]];
    // Any arc of 9 holds one of two opposite compass points and one of the
    // other two.
    const auto brighter = [&](int k) { return pixel[k] > v + threshold; };
    const auto darker = [&](int k) { return pixel[k] < v - threshold; };
    const bool mayBeBright = (brighter(0) || brighter(8)) && (brighter(4) || brighter(12));
    const bool mayBeDark = (darker(0) || darker(8)) && (darker(4) || darker(12));
    if (!mayBeBright && !mayBeDark) return 0;
    // Differences clipped at 0: an arc with a clipped one never beats the
    // threshold, so the clipping changes no corner's score.
    int bright[16], dark[16];
    for (int k = 0; k < 16; ++k) {
        bright[k] = std::max(0, pixel[k] - v);
        dark[k] = std::max(0, v - pixel[k]);
    }
    const int best = std::max(bestArcOfPixel(bright), bestArcOfPixel(dark));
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
