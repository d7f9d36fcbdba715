#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "reconstruction/iso_octree/octree.hpp"

namespace {

using isoOctree::CellInfo;
using isoOctree::IsoMesh;
using isoOctree::RootCube;
using Point = std::array<float, 3>;
using Field = std::function<float(const Point &)>;
using Refine = std::function<bool(const CellInfo &)>;

// A traverser over a closed-form field that records how it was called.
class FieldTraverser : public isoOctree::Octree<float>::Traverser {
public:
    FieldTraverser(const RootCube &cube, Field field, Refine refine)
        : cube_(cube), field_(std::move(field)), refine_(std::move(refine)) {}

    const RootCube &rootCube() override { return cube_; }
    bool shouldRefine(const CellInfo &cell, const float *) override {
        if (cell.depth >= cube_.maxDepth) ++refineAskedAtMaxDepth;
        return refine_(cell);
    }
    float valueAt(float x, float y, float z) override {
        ++valueCalls;
        evaluated.insert({x, y, z});
        return field_({x, y, z});
    }

    int valueCalls = 0;
    int refineAskedAtMaxDepth = 0;
    std::set<Point> evaluated;

private:
    RootCube cube_;
    Field field_;
    Refine refine_;
};

struct Extraction {
    IsoMesh mesh;
    std::string diagnostics;
};

Extraction extract(FieldTraverser &traverser) {
    Extraction result;
    // Stale content must be replaced.
    result.mesh.vertices.assign(2, Point{9, 9, 9});
    result.mesh.triangles.assign(1, {0, 1, 1});
    testing::internal::CaptureStderr();
    isoOctree::Octree<float>::extract(traverser, result.mesh);
    result.diagnostics = testing::internal::GetCapturedStderr();
    return result;
}

RootCube cube(Point center, float size, int maxDepth) {
    RootCube c;
    c.center = center;
    c.size = size;
    c.maxDepth = maxDepth;
    return c;
}

std::array<double, 3> vec(const Point &p) { return {p[0], p[1], p[2]}; }

std::array<double, 3> triangleNormal(const IsoMesh &mesh, const std::array<std::uint64_t, 3> &t) {
    const auto a = vec(mesh.vertices[t[0]]), b = vec(mesh.vertices[t[1]]), c = vec(mesh.vertices[t[2]]);
    const std::array<double, 3> u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const std::array<double, 3> v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// Closed and consistently oriented: every directed edge once, its reverse once.
// Returns V - E + F (2 for a sphere).
int expectClosedSurface(const IsoMesh &mesh) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    std::set<std::uint64_t> used;
    for (const auto &t : mesh.triangles) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_LT(t[k], mesh.vertices.size());
            EXPECT_NE(t[k], t[(k + 1) % 3]);
            ++directed[{t[k], t[(k + 1) % 3]}];
            used.insert(t[k]);
        }
    }
    int problems = 0;
    for (const auto &[edge, count] : directed) {
        if (count != 1 || directed.count({edge.second, edge.first}) != 1) ++problems;
    }
    EXPECT_EQ(problems, 0) << "edges not shared by exactly two opposite triangles";
    EXPECT_EQ(used.size(), mesh.vertices.size()) << "vertices without a triangle";
    return static_cast<int>(mesh.vertices.size()) - static_cast<int>(directed.size() / 2) +
           static_cast<int>(mesh.triangles.size());
}

Refine always() {
    return [](const CellInfo &) { return true; };
}

TEST(IsoOctree, ConstantFieldsHaveNoSurface) {
    // Zero everywhere is not below zero: no corner is inside.
    for (float value : {1.0f, -1.0f, 0.0f}) {
        SCOPED_TRACE(value);
        FieldTraverser traverser(cube({0.5f, 0.5f, 0.5f}, 1.0f, 2), [value](const Point &) { return value; },
                                 always());
        const Extraction result = extract(traverser);
        EXPECT_TRUE(result.mesh.vertices.empty());
        EXPECT_TRUE(result.mesh.triangles.empty());
        EXPECT_EQ(result.diagnostics, "");
    }
}

TEST(IsoOctree, RootOnlyCellGivesOneQuad) {
    FieldTraverser traverser(cube({0.0f, 0.0f, 0.0f}, 2.0f, 0), [](const Point &p) { return p[2] - 0.5f; },
                             always());
    const Extraction result = extract(traverser);
    ASSERT_EQ(result.mesh.vertices.size(), 4u);
    ASSERT_EQ(result.mesh.triangles.size(), 2u);
    for (const Point &v : result.mesh.vertices) EXPECT_NEAR(v[2], 0.5f, 1e-6f);
    for (const auto &t : result.mesh.triangles) EXPECT_GT(triangleNormal(result.mesh, t)[2], 0.0);
    EXPECT_EQ(traverser.refineAskedAtMaxDepth, 0);
}

TEST(IsoOctree, PlaneFieldPutsSharedVerticesOnThePlane) {
    FieldTraverser traverser(cube({0.5f, 0.5f, 0.5f}, 1.0f, 2), [](const Point &p) { return p[0] - 0.3f; },
                             always());
    const Extraction result = extract(traverser);
    EXPECT_EQ(result.diagnostics, "");
    // Every lattice corner of the 4x4x4 grid evaluated exactly once.
    EXPECT_EQ(traverser.valueCalls, 125);
    EXPECT_EQ(traverser.evaluated.size(), 125u);
    EXPECT_EQ(traverser.refineAskedAtMaxDepth, 0);

    // The plane crosses the 16 cells of one layer: a 5x5 grid of crossings, 2 triangles per cell.
    ASSERT_EQ(result.mesh.vertices.size(), 25u);
    EXPECT_EQ(result.mesh.triangles.size(), 32u);
    std::set<Point> distinct;
    for (const Point &v : result.mesh.vertices) {
        EXPECT_NEAR(v[0], 0.3f, 1e-6f);
        distinct.insert({0.0f, std::round(v[1] * 4.0f), std::round(v[2] * 4.0f)});
    }
    EXPECT_EQ(distinct.size(), 25u) << "crossings must be shared, not duplicated";
    // From the negative side (x < 0.3) toward the positive side.
    for (const auto &t : result.mesh.triangles) {
        const auto n = triangleNormal(result.mesh, t);
        EXPECT_GT(n[0], 0.0);
        EXPECT_NEAR(n[1], 0.0, 1e-9);
        EXPECT_NEAR(n[2], 0.0, 1e-9);
    }
}

struct SphereCase {
    const char *name;
    Point center;
    float radius;
    RootCube box;
    // Depth where the half of the sphere with x below its centre stops refining.
    int coarseDepth;
    // Refine only some near-surface cells (by a hash of the cell), giving unbalanced trees.
    bool sparse;
    // Allowed distance of a vertex from the sphere, in cells of the given depth.
    int accuracyDepth;
};

void PrintTo(const SphereCase &s, std::ostream *out) { *out << s.name; }

float sphereDistance(const SphereCase &s, const Point &p) {
    const double dx = p[0] - s.center[0], dy = p[1] - s.center[1], dz = p[2] - s.center[2];
    return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz) - s.radius);
}

Refine sphereRefinement(const SphereCase &s) {
    return [s](const CellInfo &cell) {
        Point middle;
        for (int axis = 0; axis < 3; ++axis) middle[axis] = cell.corner[axis] + 0.5f * cell.width;
        // The surface may cross the cell only this close to it.
        if (std::fabs(sphereDistance(s, middle)) > 0.9f * cell.width) return false;
        if (middle[0] < s.center[0] && cell.depth >= s.coarseDepth) return false;
        if (s.sparse && cell.depth >= 2) {
            const std::uint64_t h = (static_cast<std::uint64_t>(cell.offset[0]) * 73856093u) ^
                                    (static_cast<std::uint64_t>(cell.offset[1]) * 19349663u) ^
                                    (static_cast<std::uint64_t>(cell.offset[2]) * 83492791u) ^
                                    static_cast<std::uint64_t>(cell.depth) * 2654435761u;
            return h % 10 < 6;
        }
        return true;
    };
}

class IsoOctreeSphere : public testing::TestWithParam<SphereCase> {};

TEST_P(IsoOctreeSphere, ClosedOutwardMeshNearTheSphere) {
    const SphereCase &s = GetParam();
    FieldTraverser traverser(s.box, [s](const Point &p) { return sphereDistance(s, p); }, sphereRefinement(s));
    const Extraction result = extract(traverser);
    EXPECT_EQ(result.diagnostics.find("IsoOctree"), std::string::npos) << result.diagnostics;
    ASSERT_GT(result.mesh.triangles.size(), 20u);
    EXPECT_EQ(expectClosedSurface(result.mesh), 2);

    const double cell = s.box.size / std::ldexp(1.0, s.accuracyDepth);
    double worst = 0.0;
    for (const Point &v : result.mesh.vertices) worst = std::max(worst, std::fabs(double(sphereDistance(s, v))));
    EXPECT_LE(worst, cell);

    // Outward: the enclosed volume is positive and close to the sphere's.
    double volume = 0.0;
    for (const auto &t : result.mesh.triangles) {
        std::array<std::array<double, 3>, 3> p;
        for (int k = 0; k < 3; ++k) {
            for (int axis = 0; axis < 3; ++axis) p[k][axis] = result.mesh.vertices[t[k]][axis] - s.center[axis];
        }
        volume += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
                   p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                   p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) / 6.0;
    }
    const double sphereVolume = 4.0 / 3.0 * M_PI * std::pow(s.radius, 3);
    EXPECT_NEAR(volume / sphereVolume, 1.0, 0.15);
}

INSTANTIATE_TEST_SUITE_P(
    IsoOctree, IsoOctreeSphere,
    testing::Values(
        // Refined around the surface down to the finest depth.
        SphereCase{"adaptive", {1.1f, -1.95f, 0.47f}, 0.6f, cube({1.0f, -2.0f, 0.5f}, 2.0f, 5), 99, false, 5},
        // Half the sphere three levels coarser: coarse leaves border finest ones.
        SphereCase{"coarseHalf", {0.52f, 0.47f, 0.5f}, 0.3f, cube({0.5f, 0.5f, 0.5f}, 1.0f, 6), 3, false, 3},
        // Near-surface cells refined at random: unbalanced trees with jumps of several levels.
        SphereCase{"sparse", {0.48f, 0.53f, 0.51f}, 0.31f, cube({0.5f, 0.5f, 0.5f}, 1.0f, 6), 99, true, 2},
        // Deeper than 15-bit lattice keys can tell apart.
        SphereCase{"deep", {0.3000003f, 0.6000002f, 0.4000001f}, 5.0f / 262144.0f,
                   cube({0.5f, 0.5f, 0.5f}, 1.0f, 18), 99, false, 18}),
    [](const testing::TestParamInfo<SphereCase> &info) { return std::string(info.param.name); });

TEST(IsoOctree, CoarseLeafBridgesCrossingsOnTheHalvesOfItsEdge) {
    // Cells with x below 0.5 are one level finer. A small ball around the middle
    // of the coarse edge x = y = 0.5, z in [0.5, 0.75] crosses both halves of
    // that edge, while the coarse cells' own corners are all outside: their
    // polygons must come from the finer neighbours' segments plus a bridge
    // along the edge.
    const Point center{0.5f, 0.5f, 0.625f};
    for (float sign : {1.0f, -1.0f}) {
        SCOPED_TRACE(sign);
        FieldTraverser traverser(
            cube({0.5f, 0.5f, 0.5f}, 1.0f, 3),
            [&](const Point &p) {
                const float d = std::hypot(p[0] - center[0], p[1] - center[1], p[2] - center[2]);
                return sign * (d - 0.08f);
            },
            [](const CellInfo &cell) { return cell.depth < 2 || cell.corner[0] < 0.5f; });
        const Extraction result = extract(traverser);
        EXPECT_EQ(result.diagnostics, "");
        // A square pyramid on the fine side, closed by two triangles on the coarse side.
        EXPECT_EQ(result.mesh.vertices.size(), 5u);
        EXPECT_EQ(result.mesh.triangles.size(), 6u);
        EXPECT_EQ(expectClosedSurface(result.mesh), 2);
        double volume = 0.0;
        for (const auto &t : result.mesh.triangles) {
            const auto n = triangleNormal(result.mesh, t);
            const Point &a = result.mesh.vertices[t[0]];
            volume += (n[0] * (a[0] - center[0]) + n[1] * (a[1] - center[1]) + n[2] * (a[2] - center[2])) / 6.0;
        }
        // Outward for a ball of negative values, inward for the inverted field.
        EXPECT_GT(sign * volume, 0.0);
    }
}

TEST(IsoOctree, DepthBeyondTheKeyLimitIsCutWithAWarning) {
    int deepest = 0;
    FieldTraverser traverser(cube({0.5f, 0.5f, 0.5f}, 1.0f, 40), [](const Point &p) { return p[1] - 0.3f; },
                             [&](const CellInfo &cell) {
                                 deepest = std::max(deepest, cell.depth);
                                 return cell.depth < 2;
                             });
    const Extraction result = extract(traverser);
    EXPECT_NE(result.diagnostics.find("IsoOctree WARNING: maxDepth 40"), std::string::npos)
        << result.diagnostics;
    EXPECT_EQ(result.mesh.vertices.size(), 25u);
    for (const Point &v : result.mesh.vertices) EXPECT_NEAR(v[1], 0.3f, 1e-6f);
    EXPECT_EQ(deepest, 2);
}

} // namespace
