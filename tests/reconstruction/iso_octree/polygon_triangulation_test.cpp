/*
 * Checks a triangulator that turns a loop of 3D points into index triples, using exact expected
 * lists and independently computed properties. Every test goes through triangulate(), which
 * returns the result as a fresh vector. Topology and area are judged separately:
 * expectOrientedTriangulation() looks only at indices, while totalArea() is compared with an
 * exhaustive recursion. Several expected lists also pin tie-breaking and output order, so an
 * equally good triangulation in another order can still fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "reconstruction/iso_octree/polygon_triangulation.hpp"

namespace {

using isoOctree::PolygonPoint;
using isoOctree::PolygonTriangle;
using isoOctree::triangulatePolygon;

std::vector<PolygonTriangle> triangulate(const std::vector<PolygonPoint> &points) {
    // Stale content must be replaced, not appended to.
    std::vector<PolygonTriangle> triangles(3, PolygonTriangle{7, 7, 7});
    triangulatePolygon(points, triangles);
    return triangles;
}

// Points run counter-clockwise seen from +z, with heights alternating between +wobble and -wobble.
// For odd n the alternation breaks at the seam: with n = 5, points 4 and 0 both get +wobble.
std::vector<PolygonPoint> regularPolygon(std::size_t n, float wobble = 0.0f) {
    std::vector<PolygonPoint> points;
    for (std::size_t k = 0; k < n; ++k) {
        const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        points.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)),
                          (k % 2 == 0 ? wobble : -wobble)});
    }
    return points;
}

// The length of the cross product of two edges, which is twice the triangle's area. The factor
// stays in because sums are only compared with other sums of the same kind.
double doubleArea(const std::vector<PolygonPoint> &p, std::size_t a, std::size_t b, std::size_t c) {
    const double ux = p[b][0] - p[a][0], uy = p[b][1] - p[a][1], uz = p[b][2] - p[a][2];
    const double vx = p[c][0] - p[a][0], vy = p[c][1] - p[a][1], vz = p[c][2] - p[a][2];
    const double x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
    return std::sqrt(x * x + y * y + z * z);
}

double totalArea(const std::vector<PolygonPoint> &p, const std::vector<PolygonTriangle> &triangles) {
    double sum = 0.0;
    for (const PolygonTriangle &t : triangles) sum += doubleArea(p, t[0], t[1], t[2]);
    return sum;
}

// Least total area over every triangulation, by plain recursion over the
// triangle standing on the chord (i, j) of the sub-polygon i..j.
double bruteForceMinimum(const std::vector<PolygonPoint> &p, std::size_t i, std::size_t j) {
    // Neighbouring points span no triangle, which ends the recursion.
    if (j <= i + 1) return 0.0;
    double best = std::numeric_limits<double>::infinity();
    // Point k is the apex over the chord i-j and leaves the loops i..k and k..j. For 0..3, k = 1
    // gives triangles 0-1-3 and 1-2-3, and k = 2 gives 0-2-3 and 0-1-2. Nothing is memoized, so
    // the work grows exponentially with the loop length.
    for (std::size_t k = i + 1; k < j; ++k) {
        best = std::min(best, doubleArea(p, i, k, j) + bruteForceMinimum(p, i, k) + bruteForceMinimum(p, k, j));
    }
    return best;
}

// A triangulation of a disk bounded by the loop: every loop edge used once in
// loop direction, every inner chord twice in opposite directions, corners in
// cyclic order.
void expectOrientedTriangulation(std::size_t n, const std::vector<PolygonTriangle> &triangles) {
    // Needs n of at least 2, since n - 2 is unsigned and would wrap. A failed ASSERT leaves only
    // this helper; the calling test carries on.
    ASSERT_EQ(triangles.size(), n - 2);
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    for (const PolygonTriangle &t : triangles) {
        for (std::uint64_t index : t) ASSERT_LT(index, n);
        // Cyclic order: exactly one descent when walking a -> b -> c -> a.
        const int descents = (t[1] < t[0]) + (t[2] < t[1]) + (t[0] < t[2]);
        // {2, 3, 0} descends once, at 3 -> 0, and passes. The reversed {0, 2, 1} descends twice,
        // at 2 -> 1 and 1 -> 0, and fails.
        EXPECT_EQ(descents, 1) << t[0] << " " << t[1] << " " << t[2];
        for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
    }
    for (const auto &[edge, count] : directed) {
        EXPECT_EQ(count, 1);
        // The modulo makes the closing edge a boundary edge too: with n = 5, edge 4 -> 0 gives (4
        // + 1) % 5 = 0.
        const bool boundary = (edge.first + 1) % n == edge.second;
        if (!boundary) {
            EXPECT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "-" << edge.second;
        }
    }
    // The loop above sees only edges that occur, so a boundary edge missing altogether is caught
    // here.
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_EQ(directed.count({k, (k + 1) % n}), 1u) << k;
}

TEST(PolygonTriangulation, FewerThanThreePointsGiveNothing) {
    EXPECT_TRUE(triangulate({}).empty());
    // The helper passes in three stale triangles, so the output has to be cleared even when there
    // is nothing to produce.
    EXPECT_TRUE(triangulate({{0, 0, 0}, {1, 0, 0}}).empty());
    EXPECT_EQ(triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), (std::vector<PolygonTriangle>{{0, 1, 2}}));
}

TEST(PolygonTriangulation, NPointsGiveNMinusTwoTrianglesInLoopOrder) {
    for (std::size_t n = 3; n <= 12; ++n) {
        // At wobble 0 the polygon is flat and convex, so all its triangulations cover the same
        // area; 0.4 lifts it out of the plane.
        for (float wobble : {0.0f, 0.4f}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " wobble " << wobble);
            const std::vector<PolygonPoint> points = regularPolygon(n, wobble);
            expectOrientedTriangulation(n, triangulate(points));
        }
    }
}

TEST(PolygonTriangulation, SquareTakesTheFirstSplitOnATie) {
    const std::vector<PolygonPoint> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Either diagonal gives a doubled area of 1 + 1 = 2, so only the tie rule decides for 0-2.
    EXPECT_EQ(triangulate(square), (std::vector<PolygonTriangle>{{0, 1, 2}, {2, 3, 0}}));
}

TEST(PolygonTriangulation, FoldedQuadSplitsAlongTheCheaperDiagonal) {
    // A kite folded along its short diagonal 1-3: splitting there spans less area.
    const std::vector<PolygonPoint> folded = {{-2, 0, 1}, {0, -1, 0}, {2, 0, 1}, {0, 1, 0}};
    // Doubled areas: diagonal 1-3 costs 2 * sqrt(20), about 8.94, and diagonal 0-2 costs 2 *
    // sqrt(32), about 11.31.
    EXPECT_EQ(triangulate(folded), (std::vector<PolygonTriangle>{{0, 1, 3}, {3, 1, 2}}));
    // The same kite turned so that the short diagonal is 0-2.
    const std::vector<PolygonPoint> turned = {{0, -1, 1}, {2, 0, 0}, {0, 1, 1}, {-2, 0, 0}};
    // The same two costs with the diagonals swapped, so a triangulator that favours one fixed
    // diagonal fails one of the two checks.
    EXPECT_EQ(triangulate(turned), (std::vector<PolygonTriangle>{{0, 1, 2}, {2, 3, 0}}));
}

TEST(PolygonTriangulation, PentagonStartsWithItsFirstEdge) {
    const std::vector<PolygonTriangle> triangles = triangulate(regularPolygon(5));
    // In a flat regular pentagon all splits tie up to rounding, so the third corner of the first
    // triangle is left open.
    ASSERT_EQ(triangles.size(), 3u);
    EXPECT_EQ(triangles[0][0], 0u);
    EXPECT_EQ(triangles[0][1], 1u);
}

TEST(PolygonTriangulation, ChoosesTheLeastAreaOfAllTriangulations) {
    // The fixed seed repeats the same loops on each run with a given standard library.
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (std::size_t n = 5; n <= 9; ++n) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
            // A wobbly, non-planar loop around the z axis.
            std::vector<PolygonPoint> points = regularPolygon(n);
            for (PolygonPoint &p : points) {
                p[0] += 0.3f * coordinate(generator);
                p[1] += 0.3f * coordinate(generator);
                p[2] = coordinate(generator);
            }
            const std::vector<PolygonTriangle> triangles = triangulate(points);
            expectOrientedTriangulation(n, triangles);
            // The closing edge from n - 1 to 0 serves as the outermost chord, hence the range
            // 0..n-1. Areas are compared rather than index lists, and the tolerance applies to
            // doubled areas.
            EXPECT_NEAR(totalArea(points, triangles), bruteForceMinimum(points, 0, n - 1), 1e-4);
        }
    }
}

TEST(PolygonTriangulation, NonFiniteCostsFallBackToAFan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = 1e30f;
    // Every triangulation uses every point, so one NaN corner spoils every total. In the second
    // loop the products reach 1e60, beyond the range of float; in the third an infinite coordinate
    // enters the differences.
    const std::vector<std::vector<PolygonPoint>> polygons = {
        {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {0.5f, 2, 0}, {0, 1, 0}},
        {{0, 0, 0}, {huge, 0, 0}, {huge, huge, 0}, {0, huge, huge}, {-huge, 0, huge}, {0, -huge, 0}},
        {{0, 0, 0}, {1, 0, 0}, {1, std::numeric_limits<float>::infinity(), 0}, {0, 1, 0}},
    };
    for (const std::vector<PolygonPoint> &points : polygons) {
        SCOPED_TRACE(points.size());
        const std::vector<PolygonTriangle> triangles = triangulate(points);
        ASSERT_EQ(triangles.size(), points.size() - 2);
        for (std::size_t k = 0; k < triangles.size(); ++k) {
            // The fan around point 0: six points give 0-1-2, 0-2-3, 0-3-4 and 0-4-5.
            EXPECT_EQ(triangles[k], (PolygonTriangle{0, k + 1, k + 2}));
        }
    }
}

} // namespace
