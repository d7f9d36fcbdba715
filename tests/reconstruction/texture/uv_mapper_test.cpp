#include <gtest/gtest.h>

#include <vector>

#include "reconstruction/texture/uv_mapper.hpp"

namespace {

using reconstruction::ViewCandidate;

// A grid of size x size quads in the plane z = 0, two triangles per quad;
// quad (i, j) holds triangles 2 (j size + i) and 2 (j size + i) + 1.
isoOctree::IsoMesh gridMesh(int size) {
    isoOctree::IsoMesh mesh;
    for (int j = 0; j <= size; ++j) {
        for (int i = 0; i <= size; ++i) mesh.vertices.push_back({float(i), float(j), 0.0f});
    }
    auto vertex = [size](int i, int j) { return static_cast<std::uint64_t>(j * (size + 1) + i); };
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            mesh.triangles.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
            mesh.triangles.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
        }
    }
    return mesh;
}

ViewCandidate candidate(std::int64_t view, float weight) {
    ViewCandidate c;
    c.viewId = view;
    c.weight = weight;
    return c;
}

constexpr int SIZE = 14;
int triangleAt(int i, int j) {
    return 2 * (j * SIZE + i);
}

class UvMapper : public ::testing::Test {
protected:
    std::vector<ViewCandidate> candidatesOf(int face) {
        std::vector<ViewCandidate> out;
        mapper->getCandidates(face, out);
        return out;
    }

    std::unique_ptr<reconstruction::UVMapper> mapper = reconstruction::UVMapper::create();
    isoOctree::IsoMesh mesh = gridMesh(SIZE);
};

TEST_F(UvMapper, RegionBordersLowerTheWeights) {
    // View 1 covers the quads left of x = 10; its region's border is the column x = 10.
    for (int j = 0; j < SIZE; ++j) {
        for (int i = 0; i < 10; ++i) {
            mapper->addCandidate(triangleAt(i, j), candidate(1, 0.8f));
            mapper->addCandidate(triangleAt(i, j) + 1, candidate(1, 0.8f));
        }
    }
    // A view whose region is one face inside the mesh: all its corners are border.
    const int single = triangleAt(5, 7);
    mapper->addCandidate(single, candidate(2, 1.0f));
    // A triangle of its own has no border.
    const auto first = static_cast<std::uint64_t>(mesh.vertices.size());
    mesh.vertices.insert(mesh.vertices.end(), {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}});
    mesh.triangles.push_back({first, first + 1, first + 2});
    const int island = static_cast<int>(mesh.triangles.size()) - 1;
    mapper->addCandidate(island, candidate(3, 0.6f));
    mapper->weightCandidates(mesh);

    // Five rings or more inside, the weight stays.
    EXPECT_FLOAT_EQ(candidatesOf(triangleAt(2, 7)).at(0).weight, 0.8f);
    // Corners at x = 9, 10, 10: ring weights 0.2, 0 and 0.
    EXPECT_NEAR(candidatesOf(triangleAt(9, 7)).at(0).weight, 0.8f * 0.2f / 3.0f, 1e-6f);
    const std::vector<ViewCandidate> singleCandidates = candidatesOf(single);
    ASSERT_EQ(singleCandidates.size(), 1u);
    EXPECT_EQ(singleCandidates[0].viewId, 1);
    EXPECT_FLOAT_EQ(candidatesOf(island).at(0).weight, 0.6f);
    EXPECT_TRUE(candidatesOf(triangleAt(12, 7)).empty());
}

TEST_F(UvMapper, ViewsStayOnlyNearWhereTheyAreBest) {
    // View 1 is best left of x = 7, view 2 everywhere else.
    for (int j = 0; j < SIZE; ++j) {
        for (int i = 0; i < SIZE; ++i) {
            for (int face : {triangleAt(i, j), triangleAt(i, j) + 1}) {
                mapper->addCandidate(face, candidate(1, i < 7 ? 1.0f : 0.2f));
                mapper->addCandidate(face, candidate(2, 0.9f));
            }
        }
    }
    mapper->weightCandidates(mesh);
    // Corners at x = 7, 8, 8: view 1 is best up to x = 7 and one ring away at x = 8.
    const std::vector<ViewCandidate> boundary = candidatesOf(triangleAt(7, 7));
    ASSERT_EQ(boundary.size(), 2u);
    EXPECT_EQ(boundary[0].viewId, 2);
    EXPECT_FLOAT_EQ(boundary[0].weight, 0.9f);
    EXPECT_EQ(boundary[1].viewId, 1);
    EXPECT_NEAR(boundary[1].weight, 0.2f * 2.0f / 3.0f, 1e-6f);
    const std::vector<ViewCandidate> farther = candidatesOf(triangleAt(9, 7));
    ASSERT_EQ(farther.size(), 1u);
    EXPECT_EQ(farther[0].viewId, 2);
    const std::vector<ViewCandidate> left = candidatesOf(triangleAt(3, 7));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].viewId, 1);
}

// Views 1 to 4 on every face: view 1 best on the left half, view 4 on the
// right quarter, view 2 in between, view 3 nowhere.
void addFourViews(reconstruction::UVMapper &mapper) {
    for (int j = 0; j < SIZE; ++j) {
        for (int i = 0; i < SIZE; ++i) {
            for (int t = 0; t < 2; ++t) {
                const int face = triangleAt(i, j) + t;
                mapper.addCandidate(face, candidate(1, i < SIZE / 2 ? 1.0f : 0.2f));
                mapper.addCandidate(face, candidate(2, 0.9f));
                mapper.addCandidate(face, candidate(3, 0.3f));
                mapper.addCandidate(face, candidate(4, i >= 3 * SIZE / 4 ? 1.0f : 0.1f));
            }
        }
    }
}

TEST_F(UvMapper, PruningRemovesTheViewsServingFewestFaces) {
    addFourViews(*mapper);
    mapper->weightCandidates(mesh);
    std::vector<std::int64_t> removed{99};
    mapper->pruneViews(4, removed);
    EXPECT_TRUE(removed.empty());
    mapper->pruneViews(2, removed);
    EXPECT_EQ(removed, (std::vector<std::int64_t>{3, 2}));
    for (int face = 0; face < static_cast<int>(mesh.triangles.size()); ++face) {
        for (const ViewCandidate &c : candidatesOf(face))
            EXPECT_TRUE(c.viewId == 1 || c.viewId == 4);
    }
}

TEST_F(UvMapper, PruningStopsAtTheLowestAndHighestView) {
    for (int face = 0; face < static_cast<int>(mesh.triangles.size()); ++face) {
        mapper->addCandidate(face, candidate(1, 0.1f));
        mapper->addCandidate(face, candidate(2, 1.0f));
        mapper->addCandidate(face, candidate(3, 0.5f));
    }
    mapper->weightCandidates(mesh);
    std::vector<std::int64_t> removed;
    // View 1 serves no face, ties go to the lower id: it is never removed.
    mapper->pruneViews(1, removed);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(candidatesOf(triangleAt(7, 7)).size(), 1u);
}

} // namespace
