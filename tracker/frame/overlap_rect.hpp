#ifndef TERVALO_TRACKER_OVERLAP_RECT_HPP
#define TERVALO_TRACKER_OVERLAP_RECT_HPP

// A camera overlap: the rectangle, in the pixels of frame j, that frame i
// also sees. Indices are frame positions in a frame-set configuration, or
// positions in the list of tracked frames once handed to the trackers. A plain
// value.

#include <cstddef>

namespace tracker {

struct OverlapRect {
    std::size_t i = 0;
    std::size_t j = 0;
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
};

} // namespace tracker

#endif
