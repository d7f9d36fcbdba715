/*
 * Exercises a grid that files keypoint indices into cells and returns the candidates around a
 * position. The order of calls is reset, insert, finalize, query: inserted points become visible
 * to queries at finalize. A query picks the grid corner nearest to the position and returns the
 * contents of the up to four cells that meet there. The tests cover grid dimensions, clamping,
 * output order, a brute-force comparison on random points and reuse of memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.hpp"
#include "util/keypoint_grid.hpp"

namespace {

using Indices = std::vector<std::size_t>;

Indices queried(const util::KeypointGrid &grid, float x, float y) {
    Indices output{99, 98}; // stale content must be replaced
    grid.query(x, y, output);
    return output;
}

// Uniform float in [0, limit) from a raw draw, reproducible across libraries.
float draw(std::mt19937 &rng, float limit) {
    // The standard fixes the output sequence of std::mt19937 but not that of its distributions,
    // hence the manual scaling. The largest factor is 0.999999, which keeps the result below the
    // limit.
    return static_cast<float>(rng() % 1000000u) / 1000000.0f * limit;
}

TEST(KeypointGrid, GridSizes) {
    struct Case {
        int width, height;
        float fraction;
        int columns, rows;
    } cases[] = {
        {640, 480, 0.1f, 14, 11},   // cell 48: 480 / 48 is exact and still gets the + 1
        {480, 640, 0.1f, 11, 14},
        {640, 480, 0.001f, 20, 20}, // capped
        {1, 1, 0.25f, 5, 5},        // unit square
        {1, 1, 0.05f, 20, 20},      // 21 capped
        {640, 480, 0.0f, 20, 20},   // no positive cell size: finest grid
        {640, 480, 2.0f, 1, 1},
    };
    util::KeypointGrid grid;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.fraction);
        // One grid serves all cases, so each reset has to replace the previous geometry
        // completely.
        grid.reset(c.width, c.height, c.fraction);
        EXPECT_EQ(grid.columns(), c.columns);
        EXPECT_EQ(grid.rows(), c.rows);
        EXPECT_EQ(grid.cellCount(), static_cast<std::size_t>(c.columns * c.rows));
        EXPECT_EQ(grid.size(), 0u);
    }
}

TEST(KeypointGrid, InsertReportsCellAndClampsOutsidePositions) {
    util::KeypointGrid grid;
    grid.reset(640, 480, 0.1f); // 14 x 11 cells of 45.7 x 43.6 pixels
    EXPECT_EQ(grid.insert(0.0f, 0.0f, 0), 0u);
    // Cells are numbered row by row: row 10 and column 13 give 10 * 14 + 13 = 153, the last cell.
    EXPECT_EQ(grid.insert(639.9f, 479.9f, 1), 153u);
    EXPECT_EQ(grid.insert(50.0f, 50.0f, 2), 1u * 14 + 1);
    // Outside the rectangle: filed in the nearest border cell, never past the grid.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(grid.insert(-5.0f, 50.0f, 3), 1u * 14 + 0);
    EXPECT_EQ(grid.insert(640.0f, 50.0f, 4), 1u * 14 + 13);
    // Converting 1e30f to int is undefined, so the clamp has to come before the conversion.
    EXPECT_EQ(grid.insert(50.0f, 1e30f, 5), 10u * 14 + 1);
    // NaN has no nearest cell; it ends up in column 0.
    EXPECT_EQ(grid.insert(nan, -1e30f, 6), 0u);
    grid.finalize();
    EXPECT_EQ(grid.size(), 7u);
    // Queries far outside clamp to the border corners.
    EXPECT_EQ(queried(grid, -1e9f, -1e9f), (Indices{0, 6}));
    // The bottom-right corner touches a single cell, the one holding index 1.
    EXPECT_EQ(queried(grid, 1e9f, 1e9f), (Indices{1}));
}

TEST(KeypointGrid, QueryOrderAndBorderCorners) {
    util::KeypointGrid grid;
    // The requested size is 60, but floor(100 / 60) + 1 = 2 columns stretch over the full width,
    // which makes the cells 50 wide.
    grid.reset(100, 100, 0.6f); // 2 x 2 cells of 50 pixels
    ASSERT_EQ(grid.columns(), 2);
    // Indices are inserted out of cell order, so the expected lists show that output goes by cell
    // first and by insertion within a cell.
    grid.insert(75, 75, 0); // cell (1, 1)
    grid.insert(10, 10, 1); // cell (0, 0)
    grid.insert(10, 60, 2); // cell (1, 0)
    grid.insert(60, 10, 3); // cell (0, 1)
    grid.insert(20, 20, 4); // cell (0, 0)
    grid.finalize();
    // Centre corner: above-left, below-left, above-right, below-right.
    EXPECT_EQ(queried(grid, 50, 50), (Indices{1, 4, 2, 3, 0}));
    // 30 / 50 = 0.6 and 70 / 50 = 1.4 both round to 1, so this is the centre corner again.
    EXPECT_EQ(queried(grid, 30, 70), (Indices{1, 4, 2, 3, 0}));
    // Border corners see only the cells that exist.
    EXPECT_EQ(queried(grid, 0, 0), (Indices{1, 4}));
    EXPECT_EQ(queried(grid, 20, 0), (Indices{1, 4}));
    EXPECT_EQ(queried(grid, 50, 0), (Indices{1, 4, 3}));
    // x = 100 rounds to the right border, where only cell (0, 1) touches the top corner.
    EXPECT_EQ(queried(grid, 100, 0), (Indices{3}));
    EXPECT_EQ(queried(grid, 99, 99), (Indices{0}));
    EXPECT_EQ(queried(grid, 0, 50), (Indices{1, 4, 2}));
}

// The nearest corner is at most half a cell away on each axis and its block extends one full cell
// to either side. Points within half a cell are therefore covered, and nothing farther than one
// and a half cells can appear.
TEST(KeypointGrid, QueryFindsEveryPointWithinHalfACell) {
    std::mt19937 rng(7);
    util::KeypointGrid grid;
    for (const auto &[width, height, fraction] :
         {std::tuple{640, 480, 0.1f}, std::tuple{1, 1, 0.05f}, std::tuple{752, 480, 0.2f}}) {
        grid.reset(width, height, fraction);
        // The real cell size comes from the column count, not from the fraction, because the
        // rounding up shrinks the cells.
        const float cellWidth = static_cast<float>(width) / grid.columns();
        const float cellHeight = static_cast<float>(height) / grid.rows();
        std::vector<std::pair<float, float>> points;
        for (std::size_t i = 0; i < 400; ++i) {
            points.emplace_back(draw(rng, width), draw(rng, height));
            grid.insert(points.back().first, points.back().second, i);
        }
        grid.finalize();
        ASSERT_EQ(grid.size(), points.size());
        Indices output;
        for (int q = 0; q < 300; ++q) {
            const float x = draw(rng, width), y = draw(rng, height);
            grid.query(x, y, output);
            std::vector<bool> returned(points.size(), false);
            for (std::size_t index : output) {
                ASSERT_FALSE(returned[index]) << "index returned twice";
                returned[index] = true;
                // Nothing beyond the 2 x 2 block around the nearest corner.
                EXPECT_LE(std::abs(points[index].first - x), 1.5f * cellWidth + 1e-4f);
                EXPECT_LE(std::abs(points[index].second - y), 1.5f * cellHeight + 1e-4f);
            }
            for (std::size_t i = 0; i < points.size(); ++i) {
                // Slightly less than half a cell, so that float rounding at the boundary cannot
                // demand a point which the query may rightly miss.
                const bool near = std::abs(points[i].first - x) < 0.499f * cellWidth &&
                                  std::abs(points[i].second - y) < 0.499f * cellHeight;
                if (near) {
                    EXPECT_TRUE(returned[i]) << "missed point " << i;
                }
            }
        }
    }
}

TEST(KeypointGrid, QueriesSeeOnlyTheLastFinalize) {
    util::KeypointGrid grid;
    grid.reset(100, 100, 0.6f);
    grid.insert(10, 10, 0);
    EXPECT_EQ(queried(grid, 0, 0), Indices{}); // nothing flattened yet
    grid.finalize();
    grid.insert(20, 20, 1);
    // Index 1 was inserted after finalize and stays invisible until the next one.
    EXPECT_EQ(queried(grid, 0, 0), (Indices{0}));
    grid.finalize();
    // Finalizing again keeps the earlier points: it rebuilds from everything inserted since the
    // reset.
    EXPECT_EQ(queried(grid, 0, 0), (Indices{0, 1}));
    // A reset empties the grid, also for an unchanged geometry.
    grid.reset(100, 100, 0.6f);
    EXPECT_EQ(grid.size(), 0u);
    // Reset also discards the flattened data, so old results are gone even before the next
    // finalize.
    EXPECT_EQ(queried(grid, 0, 0), Indices{});
    grid.finalize();
    EXPECT_EQ(queried(grid, 0, 0), Indices{});
}

TEST(KeypointGrid, GeometryChangesAndSteadyStateReuse) {
    util::KeypointGrid grid;
    Indices output;
    // More room than the 50 points need, so the output vector itself never allocates in the
    // measured part.
    output.reserve(64);
    const auto fill = [&](int width, int height) {
        grid.reset(width, height, 0.1f);
        for (std::size_t i = 0; i < 50; ++i) {
            // The modulo keeps positions inside the image, and the fixed pattern makes equal sizes
            // give equal results.
            grid.insert(static_cast<float>(i * 13 % width), static_cast<float>(i * 7 % height), i);
        }
        grid.finalize();
        grid.query(width / 2.0f, height / 2.0f, output);
    };
    fill(640, 480);
    const Indices large = output;
    fill(64, 48); // smaller grid, smaller corner table
    // The cell scales with the shorter side: 64 / 4.8 = 13.3 gives 14 columns, as for 640 x 480.
    EXPECT_EQ(grid.columns(), 14);
    const Indices small = output;
    EXPECT_NE(small, large);
    // Returning to the first size must reproduce its result, with nothing left over from the
    // smaller geometry.
    fill(640, 480);
    EXPECT_EQ(output, large);

    // The buffers have already held this geometry, so another full cycle of reset, insert,
    // finalize and query must reuse them.
    const test::AllocationScope scope;
    fill(640, 480);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(output, large);
}

} // namespace
