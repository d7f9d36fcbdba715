#ifndef TERVALO_TRACKER_FAST_ROWS_HPP
#define TERVALO_TRACKER_FAST_ROWS_HPP

// Row kernels of the masked FAST-9 detector (9 contiguous of the 16 pixels
// on a circle of radius 3 all brighter than the centre plus the threshold, or
// all darker than it minus the threshold). A corner's score is the largest
// threshold at which it is still a corner; other pixels score 0. A corner is
// kept when its score beats all 8 neighbours' and the mask allows it.
// Portable code in fast_rows.cpp, AVX2 code in fast_rows_avx2.cpp: both write
// the same bytes. Plain functions without state; any thread may call them,
// each with its own score plane.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The circle of radius 3 in order around its centre; 0, 4, 8 and 12 are its compass points.
inline constexpr int FAST_CIRCLE_X[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
inline constexpr int FAST_CIRCLE_Y[16] = {-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3};

// One image, its mask and the score plane, all of the same size. The plane's
// outer 3 pixels must stay 0: the kernels never write them.
struct FastPlane {
    const std::uint8_t *image = nullptr;
    std::ptrdiff_t imageStep = 0;
    const std::uint8_t *mask = nullptr;
    std::ptrdiff_t maskStep = 0;
    std::uint8_t *scores = nullptr;
    std::ptrdiff_t scoresStep = 0;
    int cols = 0;
    int rows = 0;
    // 0 to 255.
    int threshold = 0;
};

// The corner score of the pixel at `centre` (at least 3 pixels from every
// border), 0 if it is no corner.
std::uint8_t fastCornerScore(const std::uint8_t *centre, std::ptrdiff_t step, int threshold);

// Row y (3 to rows - 4): writes the scores of at least the pixels whose 3x3
// neighbourhood holds an allowed mask pixel.
void fastScoreRow(const FastPlane &plane, int y);
// Row y (3 to rows - 4), once rows y - 1 to y + 1 are scored: writes the
// columns of the kept corners to xs (room for cols) in increasing order and
// returns their count.
int fastSuppressRow(const FastPlane &plane, int y, int *xs);

// The same with AVX2, which the processor must have.
bool fastAvx2Available();
void fastScoreRowAvx2(const FastPlane &plane, int y);
int fastSuppressRowAvx2(const FastPlane &plane, int y, int *xs);

} // namespace tracker

#endif
