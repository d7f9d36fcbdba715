/*
 * Turns a traverser's scalar field into a world-space triangle mesh. extract drives one OctreeImpl
 * in a fixed order: the tree and its corner values come first, the iso-surface is taken from them,
 * and its polygons are then triangulated. Corner values are stored and looked up through the same
 * lattice keys, so cells of different sizes share them. Positions stay in unit-cube coordinates
 * until extract's last loop, which keeps vertex order so that triangle indices still match.
 */
#include "reconstruction/iso_octree/octree.hpp"

#include <cstdio>
#include <vector>

#include "reconstruction/iso_octree/case_tables.hpp"
#include "reconstruction/iso_octree/octree_impl.hpp"
#include "reconstruction/iso_octree/polygon_triangulation.hpp"

namespace isoOctree {

void Octree<float>::extract(Traverser &traverser, IsoMesh &mesh) {
    caseTables();
    const RootCube cube = traverser.rootCube();
    OctreeImpl octree(cube);
    octree.build(traverser);
    octree.extractIsoSurface(0.0f, true);

    mesh.triangles.clear();
    const std::vector<std::array<float, 3>> &unit = octree.unitVertices();
    std::vector<PolygonPoint> points;
    std::vector<PolygonTriangle> local;
    for (std::size_t p = 0; p < octree.polygonCount(); ++p) {
        const auto [begin, end] = octree.polygon(p);
        points.clear();
        for (const std::int32_t *v = begin; v != end; ++v) points.push_back(unit[static_cast<std::size_t>(*v)]);
        triangulatePolygon(points, local);
        for (const PolygonTriangle &t : local) {
            // Triangles index the local point list, and begin maps them back to mesh vertices: in
            // polygon {7, 9, 4, 12}, local triangle {0, 2, 3} becomes {7, 4, 12}.
            mesh.triangles.push_back({static_cast<std::uint64_t>(begin[t[0]]),
                                      static_cast<std::uint64_t>(begin[t[1]]),
                                      static_cast<std::uint64_t>(begin[t[2]])});
        }
    }

    mesh.vertices.clear();
    mesh.vertices.reserve(unit.size());
    for (const std::array<float, 3> &v : unit) {
        std::array<float, 3> world;
        for (int axis = 0; axis < 3; ++axis) {
            // The unit cube's middle lands on the centre: with size 2 and centre 1, unit 0.75
            // gives 0.25 * 2 + 1 = 1.5.
            world[axis] = static_cast<float>((static_cast<double>(v[axis]) - 0.5) * cube.size +
                                             cube.center[axis]);
        }
        mesh.vertices.push_back(world);
    }
}

OctreeImpl::OctreeImpl(const RootCube &cube) : cube_(cube), maxDepth_(cube.maxDepth) {
    // At depth 20 a lattice coordinate reaches 2^20, which fits its 21 bits; at depth 21 it would
    // spill into the next axis. Later steps must use maxDepth_, as cube_.maxDepth keeps the
    // unclamped request.
    if (maxDepth_ > MAX_SUPPORTED_DEPTH || maxDepth_ < 0) {
        // Deeper keys would collide and silently merge distinct crossings.
        const int limited = maxDepth_ < 0 ? 0 : MAX_SUPPORTED_DEPTH;
        std::fprintf(stderr, "IsoOctree WARNING: maxDepth %d is outside 0..%d, using %d\n", maxDepth_,
                     MAX_SUPPORTED_DEPTH, limited);
        maxDepth_ = limited;
    }
}

void OctreeImpl::build(Octree<float>::Traverser &traverser) {
    // buildNode takes a stored key as already evaluated, so values left from an earlier build
    // would be reused.
    cornerValues_.clear();
    root_.children.reset();
    buildNode(traverser, root_, NodeIndex{});
}

void OctreeImpl::buildNode(Octree<float>::Traverser &traverser, OctNode &node, const NodeIndex &index) {
    float values[CUBE_CORNERS];
    for (int c = 0; c < CUBE_CORNERS; ++c) {
        const CornerKey key = cornerKey(index, c, maxDepth_);
        // The key is the same whichever cell reaches the point: with maxDepth_ 3, coordinate 1 at
        // depth 1 and coordinate 2 at depth 2 both give 4. The slot has to be finished before the
        // recursion below, whose insertions may rehash the map.
        auto [slot, inserted] = cornerValues_.try_emplace(key, 0.0f);
        if (inserted) {
            const double scale = 1.0 / static_cast<double>(std::int64_t{1} << index.depth);
            float world[3];
            for (int axis = 0; axis < 3; ++axis) {
                const double unit = (index.offset[axis] + cornerBit(c, axis)) * scale;
                world[axis] = static_cast<float>((unit - 0.5) * cube_.size + cube_.center[axis]);
            }
            slot->second = traverser.valueAt(world[0], world[1], world[2]);
            values[c] = slot->second;
        } else {
            values[c] = slot->second;
        }
    }
    if (index.depth >= maxDepth_) return;

    CellInfo cell;
    cell.depth = index.depth;
    const std::int64_t cells = std::int64_t{1} << index.depth;
    cell.width = cube_.size / static_cast<float>(cells);
    for (int axis = 0; axis < 3; ++axis) {
        cell.offset[axis] = index.offset[axis];
        cell.corner[axis] = static_cast<float>(
            (static_cast<double>(index.offset[axis]) / static_cast<double>(cells) - 0.5) * cube_.size +
            cube_.center[axis]);
    }
    if (!traverser.shouldRefine(cell, values)) return;

    if (!node.hasChildren()) node.initChildren();
    for (int c = 0; c < CUBE_CORNERS; ++c) buildNode(traverser, node.children[c], childIndex(index, c));
}

std::array<float, 3> OctreeImpl::unitCorner(const NodeIndex &index, int corner) const {
    const double scale = 1.0 / static_cast<double>(std::int64_t{1} << index.depth);
    std::array<float, 3> p;
    for (int axis = 0; axis < 3; ++axis) {
        p[axis] = static_cast<float>((index.offset[axis] + cornerBit(corner, axis)) * scale);
    }
    return p;
}

// A missing corner falls back to 1, which is not below an iso-value of 0.
float OctreeImpl::cornerValue(const NodeIndex &index, int corner, bool warnWhenMissing) const {
    const CornerKey key = cornerKey(index, corner, maxDepth_);
    const auto found = cornerValues_.find(key);
    if (found != cornerValues_.end()) return found->second;
    if (warnWhenMissing) {
        std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
                     static_cast<long long>(key));
    }
    return 1.0f;
}

// Only starts are stored: starts {0, 3} with 7 vertex indices give [0, 3) and [3, 7). p must be
// below polygonCount(), and the pointers hold only until polygonVertices_ changes.
std::pair<const std::int32_t *, const std::int32_t *> OctreeImpl::polygon(std::size_t p) const {
    const std::size_t begin = polygonStarts_[p];
    const std::size_t end = p + 1 < polygonStarts_.size() ? polygonStarts_[p + 1] : polygonVertices_.size();
    return {polygonVertices_.data() + begin, polygonVertices_.data() + end};
}

} // namespace isoOctree
