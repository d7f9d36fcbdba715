/*
 * Files point indices into per-cell lists, then copies those lists end to end into one flat array
 * with a start offset per cell, which is what lookups read. A table listing the cells that touch
 * each grid corner turns a lookup into at most four range copies. Inserts change only the lists,
 * so finalize must run before a query can see them.
 */
#include "util/keypoint_grid.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace util {
namespace {

// Rounds down and adds one, so cells end up no larger than asked: with cellSize 120, a side of 640
// gives 5.33 and 6 cells, and a side of 480 gives exactly 4 and 5 cells.
int cellsAlong(int side, float cellSize) {
    // Written as a negation so that a NaN size also takes this branch.
    if (!(cellSize > 0.0f)) return KeypointGrid::MAX_CELLS_PER_SIDE;
    const float count = static_cast<float>(side) / cellSize;
    // Compared before truncating so that huge quotients never reach the int conversion.
    if (!(count < static_cast<float>(KeypointGrid::MAX_CELLS_PER_SIDE - 1))) {
        return KeypointGrid::MAX_CELLS_PER_SIDE;
    }
    return static_cast<int>(count) + 1;
}

// Truncated value clamped into [0, limit]; NaN maps to 0.
template <typename Real> int clampedIndex(Real value, int limit) {
    if (!(value > 0)) return 0;
    if (!(value < static_cast<Real>(limit))) return limit;
    return static_cast<int>(value);
}

} // namespace

void KeypointGrid::reset(int width, int height, float fraction) {
    TERVALO_CHECK(width > 0 && height > 0);
    const float cellSize = static_cast<float>(std::min(width, height)) * fraction;
    const int columns = cellsAlong(width, cellSize);
    const int rows = cellsAlong(height, cellSize);

    const std::size_t cellCount = static_cast<std::size_t>(columns) * rows;
    cells_.resize(cellCount);
    for (auto &cell : cells_) cell.clear();
    // Nothing is flattened until the next finalize.
    cellOffsets_.assign(cellCount, 0);
    // All offsets are 0 and no entries remain, so each cell's range is 0 to 0 until finalize.
    indices_.clear();

    // The corner table depends only on the shape and can be kept, but the clearing above must
    // happen on each reset.
    if (width == width_ && height == height_ && columns == columns_ && rows == rows_) return;
    width_ = width;
    height_ = height;
    columns_ = columns;
    rows_ = rows;

    cornerCells_.resize(static_cast<std::size_t>(rows + 1) * (columns + 1));
    // Corners on the border touch fewer cells: with 5 rows and 6 columns, corner (0, 0) gets -1,
    // -1, -1, 0.
    const auto cellAt = [&](int r, int c) {
        return r >= 0 && r < rows && c >= 0 && c < columns ? r * columns + c : -1;
    };
    for (int r = 0; r <= rows; ++r) {
        for (int c = 0; c <= columns; ++c) {
            cornerCells_[r * (columns + 1) + c] = {cellAt(r - 1, c - 1), cellAt(r, c - 1),
                                                   cellAt(r - 1, c), cellAt(r, c)};
        }
    }
}

std::size_t KeypointGrid::insert(float x, float y, std::size_t index) {
    TERVALO_CHECK(!cells_.empty());
    // Scales by the cell count, not the requested cell size, so the cells divide the width evenly.
    // With width 640 and 6 columns, x = 320 gives column 3, and x = 640 gives 6, clamped to 5.
    const int column = clampedIndex(x / static_cast<float>(width_) * static_cast<float>(columns_),
                                    columns_ - 1);
    const int row =
        clampedIndex(y / static_cast<float>(height_) * static_cast<float>(rows_), rows_ - 1);
    const std::size_t cell = static_cast<std::size_t>(row) * columns_ + column;
    cells_[cell].push_back(index);
    return cell;
}

// Lists {4}, {}, {7, 2} give offsets 0, 1, 1 and entries 4, 7, 2. The lists are kept, so more
// inserts and another finalize extend the result.
void KeypointGrid::finalize() {
    indices_.clear();
    for (std::size_t cell = 0; cell < cells_.size(); ++cell) {
        cellOffsets_[cell] = indices_.size();
        indices_.insert(indices_.end(), cells_[cell].begin(), cells_[cell].end());
    }
}

void KeypointGrid::query(float x, float y, std::vector<std::size_t> &output) const {
    output.clear();
    if (cornerCells_.empty()) return;
    // Adding 0.5 before truncating picks the nearest corner: x = 200 of 640 with 6 columns gives
    // 2.375, corner 2, between columns 1 and 2. The limit is rows_, not rows_ - 1, because there
    // is one more corner than cells.
    const int r = clampedIndex(static_cast<double>(y) / height_ * rows_ + 0.5, rows_);
    const int c = clampedIndex(static_cast<double>(x) / width_ * columns_ + 0.5, columns_);
    for (int cell : cornerCells_[r * (columns_ + 1) + c]) {
        if (cell < 0) continue;
        const std::size_t begin = cellOffsets_[cell];
        // The last cell has no following offset, so its range ends with the array.
        const std::size_t end = static_cast<std::size_t>(cell) + 1 < cellOffsets_.size()
                                    ? cellOffsets_[cell + 1]
                                    : indices_.size();
        output.insert(output.end(), indices_.begin() + begin, indices_.begin() + end);
    }
}

} // namespace util
