/*
 * Splits a polygon into triangles of small total area, taking the cheapest route its size allows.
 * Triangles and quads are settled directly; larger loops go to ChainTriangulation, which must run
 * solve before emit, because emit only follows the split points solve has stored. Coordinates or
 * costs that are not finite lead to a plain fan instead. The search fills two n by n tables and
 * tries up to n split points per chain, so time grows with the cube of the point count.
 */
#include "reconstruction/iso_octree/polygon_triangulation.hpp"

#include <cmath>
#include <limits>

namespace isoOctree {
namespace {

// Twice the area of the triangle (a, b, c), as |(b - a) x (c - a)|.
float doubleArea(const PolygonPoint &a, const PolygonPoint &b, const PolygonPoint &c) {
    const float ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const float vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const float x = uy * vz - uz * vy;
    const float y = uz * vx - ux * vz;
    const float z = ux * vy - uy * vx;
    return std::sqrt(x * x + y * y + z * z);
}

void fan(std::size_t n, std::vector<PolygonTriangle> &triangles) {
    // For n = 5 this gives {0, 1, 2}, {0, 2, 3} and {0, 3, 4}. Comparing k + 1 with n, not k with
    // n - 1, keeps the unsigned arithmetic from wrapping at n = 0.
    triangles.clear();
    for (std::size_t k = 1; k + 1 < n; ++k) triangles.push_back({0, k, k + 1});
}

// Least-area triangulation of the chains of one loop, memoised over chords.
class ChainTriangulation {
public:
    explicit ChainTriangulation(const std::vector<PolygonPoint> &points)
        : points_(points), n_(points.size()), best_(n_ * n_, -1.0f), mid_(n_ * n_, -1) {}

    // False when some chain found no finite split.
    bool solve() { return std::isfinite(area(0, 1)) && !failed_; }

    void emit(std::vector<PolygonTriangle> &triangles) const {
        triangles.clear();
        const int m = mid_[1];
        // Slot 1 is chain (0, 1), the whole loop closed by its first edge. With five points and a
        // split at 3, the output is {0, 1, 3}, {0, 3, 4} and {3, 1, 2}.
        triangles.push_back({0, 1, static_cast<std::uint64_t>(m)});
        emitChain(0, static_cast<std::size_t>(m), triangles);
        emitChain(static_cast<std::size_t>(m), 1, triangles);
    }

private:
    // The chain from j forward around the loop to i; its last index unwrapped.
    std::size_t last(std::size_t i, std::size_t j) const { return i < j ? i + n_ : i; }

    // Least cost of filling the chain from j to i, closed by the chord between them. Each
    // candidate r forms a triangle on that chord and leaves two shorter chains, (i, r) and (r, j);
    // a chain of one edge costs nothing.
    float area(std::size_t i, std::size_t j) {
        const std::size_t end = last(i, j);
        const std::size_t slot = i * n_ + j;
        if (j + 1 >= end) {
            best_[slot] = 0.0f;
            return 0.0f;
        }
        if (mid_[slot] != -1) return best_[slot];
        float minimum = std::numeric_limits<float>::max();
        int chosen = -1;
        for (std::size_t r = j + 1; r < end; ++r) {
            const std::size_t rr = r % n_;
            float total = doubleArea(points_[rr], points_[i], points_[j]);
            // Costs are not negative, so a partial sum that has reached the minimum cannot win and
            // the recursion is spared. The negated form also rejects NaN, which compares false
            // with everything.
            if (!(total < minimum)) continue;
            total += cached(i, rr);
            if (!(total < minimum)) continue;
            total += cached(rr, j);
            if (total < minimum) {
                minimum = total;
                chosen = static_cast<int>(rr);
            }
        }
        if (chosen < 0) {
            // Every candidate was infinite or NaN.
            failed_ = true;
            // The minimum is still the largest float, which counts as finite, so solve needs
            // failed_ to notice. Storing a split other than -1 marks the chain as visited.
            chosen = static_cast<int>((j + 1) % n_);
        }
        best_[slot] = minimum;
        mid_[slot] = chosen;
        return minimum;
    }

    float cached(std::size_t i, std::size_t j) {
        const float known = best_[i * n_ + j];
        return known >= 0.0f ? known : area(i, j);
    }

    void emitChain(std::size_t i, std::size_t j, std::vector<PolygonTriangle> &triangles) const {
        if (j + 1 >= last(i, j)) return;
        const int m = mid_[i * n_ + j];
        triangles.push_back({i, j, static_cast<std::uint64_t>(m)});
        emitChain(i, static_cast<std::size_t>(m), triangles);
        emitChain(static_cast<std::size_t>(m), j, triangles);
    }

    // Held by reference: the points must outlive this object.
    const std::vector<PolygonPoint> &points_;
    std::size_t n_;
    std::vector<float> best_;
    std::vector<int> mid_;
    bool failed_ = false;
};

} // namespace

void triangulatePolygon(const std::vector<PolygonPoint> &points,
                        std::vector<PolygonTriangle> &triangles) {
    triangles.clear();
    const std::size_t n = points.size();
    if (n < 3) return;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    for (const PolygonPoint &p : points) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            fan(n, triangles);
            return;
        }
    }
    if (n == 4) {
        const float costA = doubleArea(points[0], points[1], points[2]) +
                            doubleArea(points[2], points[3], points[0]);
        const float costB = doubleArea(points[0], points[1], points[3]) +
                            doubleArea(points[3], points[1], points[2]);
        // A tie, or two infinite sums, compares false and keeps the diagonal from 0 to 2, the same
        // split a fan would make.
        if (costA > costB) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
        return;
    }
    ChainTriangulation chains(points);
    // Finite points can still fail: differences near 1e20 have products beyond the float range.
    if (!chains.solve()) {
        fan(n, triangles);
        return;
    }
    chains.emit(triangles);
}

} // namespace isoOctree
