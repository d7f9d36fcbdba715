/*
 * Tests the index that arranges surface samples by cell and the octree that is built on it.
 * Positions map to a cube with 2^20 lattice steps per side; a cell at depth d spans 2^(20-d) steps
 * and is named by the Morton code of its lowest corner together with d. The index has to be built
 * first, since it fits the cube and gives the sample range of each cell, from which the octree
 * decides where to split. Most expected values follow from this arithmetic, and the rest come from
 * brute-force counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/surface/lattice.hpp"
#include "reconstruction/surface/node_octree.hpp"
#include "reconstruction/surface/sample_index.hpp"

namespace {

using reconstruction::LatticePoint;
using reconstruction::NodeKey;
using reconstruction::SampleIndex;
using reconstruction::SurfaceSample;

// Normal, view direction and distance are the same for all samples, so the tests vary positions
// alone.
SurfaceSample sampleAt(float x, float y, float z) {
    SurfaceSample sample;
    sample.position = {x, y, z};
    sample.normal = sample.viewDirection = Eigen::Vector3f::UnitZ();
    sample.distance = 1.0f;
    return sample;
}

// The fixed seed repeats the same samples on each run of a build. z covers half the range of x and
// y, so parts of the fitted cube stay empty.
std::vector<SurfaceSample> randomSamples(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < count; ++i)
        samples.push_back(sampleAt(unit(random), unit(random), 0.5f * unit(random)));
    return samples;
}

// Turns cell numbers at a depth into lattice units: cell 5 at depth 3 starts at 5 << 17, because a
// cell there is 2^17 steps wide.
NodeKey keyAt(const LatticePoint &cell, int depth) {
    const int shift = reconstruction::LATTICE_DEPTH - depth;
    return {reconstruction::mortonEncode({cell[0] << shift, cell[1] << shift, cell[2] << shift}),
            depth};
}

TEST(SampleIndex, MortonCodesAndKeyArithmetic) {
    // A corner on the cube's upper face has coordinate 2^20, one more than the start of any cell,
    // so codes need 21 bits per axis, 63 in all.
    const LatticePoint corner{1u << 20, 12345, 999999};
    EXPECT_EQ(reconstruction::mortonDecode(reconstruction::mortonEncode(corner)), corner);
    // x takes the lowest bit of each group of three, then y, then z. For z = 2, bit 1 goes to
    // position 3 * 1 + 2 = 5, which gives 32.
    EXPECT_EQ(reconstruction::mortonEncode({1, 0, 0}), 1u);
    EXPECT_EQ(reconstruction::mortonEncode({0, 1, 0}), 2u);
    EXPECT_EQ(reconstruction::mortonEncode({0, 0, 2}), 32u);

    const NodeKey node = keyAt({5, 2, 7}, 3);
    std::array<NodeKey, 8> children;
    ASSERT_TRUE(reconstruction::childKeys(node, children));
    // A child's cell numbers are twice the parent's, plus 1 on the axes whose bit is set in the
    // child's index: child 0 adds nothing, child 7 adds 1 to all three.
    EXPECT_EQ(children[0], keyAt({10, 4, 14}, 4));
    EXPECT_EQ(children[7], keyAt({11, 5, 15}, 4));
    for (const NodeKey &child : children) EXPECT_EQ(reconstruction::parentKey(child, 1), node);
    // Child 5 is binary 101, up in x and z, so its cell is {11, 4, 15} at depth 4. Three levels
    // up, each number is divided by 8 and rounded down: {1, 0, 1}.
    EXPECT_EQ(reconstruction::parentKey(children[5], 3), keyAt({1, 0, 1}, 1));
    // At depth 20 a cell is one lattice step wide and cannot be split.
    EXPECT_FALSE(reconstruction::childKeys(keyAt({0, 0, 0}, 20), children));

    const auto corners = reconstruction::nodeCorners(node);
    EXPECT_EQ(corners[0], node.code);
    // Corners use the same bit order: 6 is binary 110, so y and z are at the far side and x stays
    // at 5.
    EXPECT_EQ(reconstruction::mortonDecode(corners[6]),
              (LatticePoint{5u << 17, 3u << 17, 8u << 17}));

    // Cells and neighbours stop at the cube's faces.
    std::array<NodeKey, 8> cells;
    // At depth 3 the cells are 2^17 steps wide. Each axis contributes two cells for an inner
    // coordinate and one on a face of the cube, and the count is their product: 2 * 1 * 1 for the
    // third case, 2 * 2 * 2 for the last.
    struct {
        LatticePoint corner;
        int count;
    } aroundCorner[] = {{{0, 0, 0}, 1},
                        {{1u << 20, 0, 0}, 1},
                        {{1u << 19, 0, 0}, 2},
                        {{1u << 19, 1u << 19, 1u << 17}, 8}};
    for (const auto &c : aroundCorner) {
        EXPECT_EQ(
            reconstruction::cellsAroundCorner(reconstruction::mortonEncode(c.corner), 3, cells),
            c.count);
    }
    std::array<NodeKey, 26> neighbours;
    // The count is the block of cells around the key that lies in the cube, less the cell itself:
    // 2 * 2 * 2 - 1 = 7 in a corner, 3 * 3 * 2 - 1 = 17 at one face, 26 inside and 0 for the root.
    EXPECT_EQ(reconstruction::neighbourKeys(keyAt({0, 0, 0}, 2), neighbours), 7);
    EXPECT_EQ(reconstruction::neighbourKeys(keyAt({1, 1, 3}, 2), neighbours), 17);
    EXPECT_EQ(reconstruction::neighbourKeys(keyAt({1, 2, 1}, 2), neighbours), 26);
    EXPECT_EQ(reconstruction::neighbourKeys(keyAt({0, 0, 0}, 0), neighbours), 0);
}

TEST(SampleIndex, CubeFitAndCellCoordinates) {
    SampleIndex index;
    // Without samples there is nothing to fit: the call returns false and the cube keeps its side
    // of 1.
    EXPECT_FALSE(index.fitCube({}, 1e-6f));
    EXPECT_EQ(index.size(), 1.0f);
    const std::vector<SurfaceSample> samples{sampleAt(-1, 2, 0), sampleAt(3, 0, 1),
                                             sampleAt(0, 1, 0.5f)};
    index.build(samples, true);
    // The longest extent sets the side: x runs from -1 to 3, while y covers 2 and z covers 1. The
    // centre is the middle of the bounds on each axis.
    EXPECT_FLOAT_EQ(index.size(), 4.0f + 1e-6f);
    EXPECT_EQ(index.center(), Eigen::Vector3f(1, 1, 0.5f));
    // A run without samples keeps the cube.
    index.build({}, true);
    EXPECT_EQ(index.center(), Eigen::Vector3f(1, 1, 0.5f));

    // A point on (or beyond) the upper face belongs to the last cell of every depth.
    const float top = index.center().x() + 0.5f * index.size();
    for (int depth : {0, 1, 7, 20}) {
        // The start of the last cell: 0 at depth 0, 2^19 at depth 1 and 2^20 - 1 at depth 20.
        const std::uint32_t last = (1u << 20) - (1u << (20 - depth));
        EXPECT_EQ(index.cellCoordinates({top, 1, 0.5f}, depth, false)[0], last) << depth;
        EXPECT_EQ(index.cellCoordinates({top + 1.0f, 1, 0.5f}, depth, false)[0], last) << depth;
        // With true the nearest corner is returned instead of the containing cell, and a corner
        // may lie on the upper face itself.
        EXPECT_EQ(index.cellCoordinates({top, 1, 0.5f}, depth, true)[0], 1u << 20) << depth;
    }
    // The nearest depth-2 corner of a point at 0.3 of the cube is the one at 0.25.
    const Eigen::Vector3f p = index.center() + index.size() * Eigen::Vector3f(-0.2f, 0.2f, 0.0f);
    // In fractions of the cube, p is at (0.3, 0.7, 0.5). Depth-2 corners are 0.25 apart, so 0.7
    // goes up to 0.75, which is 3 << 18.
    EXPECT_EQ(index.cellCoordinates(p, 2, true), (LatticePoint{1u << 18, 3u << 18, 2u << 18}));
    // The cube's lowest corner is (-1, -1, -1.5) and a depth-2 cell is 1 m wide. Cell 1 in x with
    // offset 0.5 therefore lies 1.5 m from that corner.
    EXPECT_TRUE(index.cellPoint({1u << 18, 0, 0}, 2, 0.5f)
                    .isApprox(Eigen::Vector3f(-1.0f + 1.5f, -1.0f + 0.5f, -1.5f + 0.5f), 1e-5f));
}

TEST(SampleIndex, CellRangesHoldExactlyTheSamplesInTheCell) {
    const std::vector<SurfaceSample> samples = randomSamples(2000, 3);
    SampleIndex index;
    index.build(samples, true);
    for (int depth : {0, 1, 3, 6}) {
        for (int probe = 0; probe < 40; ++probe) {
            // Cells are taken from the samples themselves, so none is empty; the highest index
            // used is 39 * 37 = 1443.
            const LatticePoint cell =
                index.cellCoordinates(samples[probe * 37].position, depth, false);
            const std::uint64_t code = reconstruction::mortonEncode(cell);
            const SampleIndex::Range range = index.cellRange(code, depth);
            std::size_t inside = 0;
            for (const SurfaceSample &sample : samples) {
                if (index.cellCoordinates(sample.position, depth, false) == cell) ++inside;
            }
            // An equal count, together with each sample of the range lying in the cell, proves
            // that the range misses none and holds no stranger.
            ASSERT_EQ(range.size(), inside) << depth;
            for (std::size_t i = range.first; i < range.last; ++i) {
                ASSERT_EQ(index.cellCoordinates(index.sampleAt(i).position, depth, false), cell);
            }
        }
    }
}

TEST(SampleIndex, LocalFitNeedsEnoughNeighboursWithinTwoCells) {
    // A 1 cm grid on the plane z = 0, normals +z.
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 100; ++j) samples.push_back(sampleAt(0.01f * i, 0.01f * j, 0.0f));
    }
    // A stray sample far off the plane. It is more than two cells, 0.1 m, from each query point
    // below, so it must not affect a fit.
    samples.push_back(sampleAt(0.5f, 0.5f, 0.5f));
    SampleIndex index;
    index.build(samples, true);
    Eigen::Vector3f position, normal;
    ASSERT_TRUE(index.localFit({0.5f, 0.5f, 0.02f}, 0.05f, 50, position, normal));
    // The fitted point lies on the plane, not at the query's height of 0.02.
    EXPECT_NEAR(position.z(), 0.0f, 1e-6f);
    EXPECT_NEAR(position.x(), 0.5f, 0.01f);
    // Normalised before comparing, so this test does not ask localFit for a unit normal.
    EXPECT_TRUE(normal.normalized().isApprox(Eigen::Vector3f::UnitZ()));
    // Within two 5 cm cells of the grid's corner lies a quarter disc of about 80 samples.
    EXPECT_TRUE(index.localFit({0.0f, 0.0f, 0.0f}, 0.05f, 20, position, normal));
    EXPECT_FALSE(index.localFit({0.0f, 0.0f, 0.0f}, 0.05f, 100, position, normal));
    // Far above the plane nothing is within reach.
    EXPECT_FALSE(index.localFit({0.5f, 0.5f, 0.3f}, 0.05f, 1, position, normal));
}

class SampleIndexOctree : public ::testing::Test {
protected:
    void build(std::vector<SurfaceSample> list) {
        // The list moves into a member so that it lives as long as the index built from it. The
        // index comes before the octree, which reads it.
        samples = std::move(list);
        index.build(samples, true);
        octree.build();
    }

    odometry::ParametersSlam parameters;
    std::vector<SurfaceSample> samples;
    SampleIndex index;
    // Declared last because members are initialised in order and this one is constructed from
    // parameters and index.
    reconstruction::NodeOctree octree{parameters, index};
};

TEST_F(SampleIndexOctree, WithoutSamplesTheTreeIsTheRoot) {
    build({});
    ASSERT_EQ(octree.nodes().size(), 1u);
    // The root keeps a distance of 0.5 as long as nothing has been integrated into it.
    EXPECT_EQ(octree.find({0, 0})->distance, 0.5f);
    EXPECT_EQ(octree.cornerDepths().size(), 8u);
}

TEST_F(SampleIndexOctree, SubdivisionRule) {
    // A cube of 1.6 m.
    build({sampleAt(0, 0, 0), sampleAt(1.6f, 0, 0)});
    struct Case {
        int depth;
        std::size_t count;
        bool subdivided;
    } cases[] = {
        {0, 50, true},    // 1.6 m
        {4, 50, true},    // 0.1 m: twice the detail size
        {5, 50, false},   // 0.05 m
        {3, 49, false},   // too few samples
        {20, 500, false}, // the finest depth
    };
    for (const Case &c : cases) {
        reconstruction::NodeData data;
        // The range is made up: the index holds just two samples, so the rule must decide from the
        // count and the depth.
        data.samples = {0, c.count};
        EXPECT_EQ(octree.shouldSubdivide({0, c.depth}, data), c.subdivided)
            << c.depth << " " << c.count;
    }

    // Exactly the minimum count keeps the cell centre and no plane.
    std::vector<SurfaceSample> few(parameters.reconstructionMinCellPoints,
                                   sampleAt(0.1f, 0.2f, 0.3f));
    // This sample stretches the cube to 0.9 m from (0.1, 0.15, 0.2), so the lowest depth-1 cell
    // holds the repeated point but not this one, and its count is exactly the minimum.
    few.push_back(sampleAt(1, 1, 1));
    build(few);
    const reconstruction::NodeData node = octree.computeNodeData({0, 1});
    EXPECT_EQ(node.samples.size(), parameters.reconstructionMinCellPoints);
    EXPECT_TRUE(node.noPlane);
    EXPECT_TRUE(node.position.isApprox(index.cellCenter({0, 1})));
}

TEST_F(SampleIndexOctree, BalancedTreeIsClosedAndInsideTheCube) {
    // Dense on a sphere cap, empty elsewhere: deep nodes next to shallow ones.
    std::vector<SurfaceSample> list;
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        // Normalised Gaussian vectors are spread evenly over directions; the absolute value keeps
        // them in the upper half.
        Eigen::Vector3f d(normal(random), normal(random), std::abs(normal(random)));
        list.push_back(sampleAt(0, 0, 0));
        list.back().position = 1.5f * d.normalized();
    }
    // Pulls the lower bound of z down to -1.5, so the cap fills the upper half of the cube and the
    // lower half is almost empty.
    list.push_back(sampleAt(-1.5f, -1.5f, -1.5f));
    samples = std::move(list);
    index.build(samples, true);
    // The two stages of the tree are run one by one so that the nodes can be listed before
    // balancing.
    octree.buildNode({0, 0}, true);
    // The keys are copied out because balance adds nodes to the container that they come from.
    std::vector<NodeKey> before;
    for (const auto &entry : octree.nodes()) before.push_back(entry.first);
    octree.balance(before);

    // If balancing added nothing, the checks below would say nothing about it.
    ASSERT_GT(octree.nodes().size(), before.size());
    std::array<NodeKey, 8> children;
    std::array<NodeKey, 26> neighbours;
    for (const auto &[key, data] : octree.nodes()) {
        const LatticePoint cell = reconstruction::mortonDecode(key.code);
        for (std::uint32_t c : cell) ASSERT_LT(c, 1u << 20);
        if (!data.refined) continue;
        ASSERT_TRUE(reconstruction::childKeys(key, children));
        // A refined node must have all eight children in the tree.
        for (const NodeKey &child : children) ASSERT_TRUE(octree.find(child)) << key.depth;
    }
    // Neighbours are required for the nodes that existed before balancing, not for those that it
    // added.
    for (const NodeKey &key : before) {
        const int count = reconstruction::neighbourKeys(key, neighbours);
        for (int n = 0; n < count; ++n) ASSERT_TRUE(octree.find(neighbours[n])) << key.depth;
    }
}

} // namespace
