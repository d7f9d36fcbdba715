#ifndef TERVALO_UTIL_KEYPOINT_GRID_HPP
#define TERVALO_UTIL_KEYPOINT_GRID_HPP

// KeypointGrid: constant-time neighbourhood lookup for point sets. Point
// indices are filed into a uniform grid of at most 20 x 20 cells over a
// rectangle (image pixels or the unit square); a query returns every index in
// the 2 x 2 cells around the grid corner nearest to the asked position, so all
// points within half a cell in both directions are found (and possibly a few
// farther ones). Positions outside the rectangle are clamped into it.
// Use: reset, insert..., finalize, then query... . The owner reuses one object
// from frame to frame; no allocation once the vectors have grown. Not
// thread-safe: one owner thread.

#include <array>
#include <cstddef>
#include <vector>

namespace util {

class KeypointGrid {
public:
    static constexpr int MAX_CELLS_PER_SIDE = 20;

    // Sizes the grid for a rectangle of width x height with a target cell side
    // of min(width, height) * fraction, and empties every cell. A fraction of
    // zero or less gives the finest grid. Width and height must be positive.
    void reset(int width, int height, float fraction);

    // Files the index in the cell containing (x, y) and returns that cell's
    // position (row * columns + column).
    std::size_t insert(float x, float y, std::size_t index);

    // Flattens the cells; queries see what was inserted before this call
    // (after a reset and before finalize they find nothing).
    void finalize();

    // Replaces the output with the indices of the 2 x 2 cells around the grid
    // corner nearest to (x, y): cells above-left, below-left, above-right,
    // below-right, each in insertion order.
    void query(float x, float y, std::vector<std::size_t> &output) const;

    // Number of flattened entries.
    std::size_t size() const { return indices_.size(); }

    int width() const { return width_; }
    int height() const { return height_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    std::size_t cellCount() const { return cells_.size(); }

private:
    int width_ = 0;
    int height_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    // Cell (row, column) at row * columns + column.
    std::vector<std::vector<std::size_t>> cells_;
    std::vector<std::size_t> indices_;
    std::vector<std::size_t> cellOffsets_;
    // Per grid corner (r, c), at r * (columns + 1) + c: the positions of cells
    // (r-1, c-1), (r, c-1), (r-1, c), (r, c), -1 where that cell does not exist.
    std::vector<std::array<int, 4>> cornerCells_;
};

} // namespace util

#endif
