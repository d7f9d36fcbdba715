#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_OCTREE_IMPL_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_OCTREE_IMPL_HPP

// OctreeImpl: the state and steps of one Octree<float>::extract call (tree,
// corner values, crossings, polygons). Private to the iso-surface octree; made
// and destroyed by extract on the caller's thread.

#include <array>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_octree/case_tables.hpp"
#include "reconstruction/iso_octree/lattice_keys.hpp"
#include "reconstruction/iso_octree/oct_node.hpp"
#include "reconstruction/iso_octree/octree.hpp"

namespace isoOctree {

inline NodeIndex childIndex(const NodeIndex &index, int child) {
    NodeIndex result;
    result.depth = index.depth + 1;
    for (int axis = 0; axis < 3; ++axis) {
        result.offset[axis] = 2 * index.offset[axis] + cornerBit(child, axis);
    }
    return result;
}

// Which child of its parent the node at `index` is (depth above 0).
inline int childNumber(const NodeIndex &index) {
    return (index.offset[0] & 1) | ((index.offset[1] & 1) << 1) | ((index.offset[2] & 1) << 2);
}

inline NodeIndex parentIndex(const NodeIndex &index) {
    NodeIndex result;
    result.depth = index.depth - 1;
    for (int axis = 0; axis < 3; ++axis) result.offset[axis] = index.offset[axis] >> 1;
    return result;
}

// A crossing found on the tree: the node owning the edge segment and the edge.
struct RootRef {
    OctNode *node = nullptr;
    int edge = 0;
    RootKey key;
    NodeIndex index;
};

class OctreeImpl {
public:
    explicit OctreeImpl(const RootCube &cube);

    // Builds the tree through the traverser, evaluating every lattice corner once.
    void build(Octree<float>::Traverser &traverser);

    // Vertices (unit-cube coordinates) and polygons of the iso-surface at `iso`;
    // `resolved` decides ambiguous faces by their mean value.
    void extractIsoSurface(float iso, bool resolved);

    // Results of extractIsoSurface.
    const std::vector<std::array<float, 3>> &unitVertices() const { return vertices_; }
    std::size_t polygonCount() const { return polygonStarts_.size(); }
    // Vertex indices of polygon p, as [begin, end).
    std::pair<const std::int32_t *, const std::int32_t *> polygon(std::size_t p) const;

    int maxDepth() const { return maxDepth_; }

private:
    struct Balance {
        RootRef ref;
        std::int32_t balance = 0;
    };
    using KeyEdge = std::pair<RootKey, RootKey>;

    void buildNode(Octree<float>::Traverser &traverser, OctNode &node, const NodeIndex &index);
    std::array<float, 3> unitCorner(const NodeIndex &index, int corner) const;
    float cornerValue(const NodeIndex &index, int corner, bool warnWhenMissing) const;

    template <typename Visit> void forEachLeaf(OctNode &node, const NodeIndex &index, Visit &&visit);

    void computeCaseIndices(float iso, bool resolved);
    void registerCrossings(OctNode &leaf, const NodeIndex &index, float iso);
    void addLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved);
    void addFinestLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved);
    void addCoarseLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved);

    // The same-depth node at index + delta, or null when it lies outside the
    // cube or a coarser leaf covers it. Never creates nodes.
    OctNode *neighbour(OctNode &node, const NodeIndex &index, const std::array<int, 3> &delta,
                       NodeIndex &neighbourIndex) const;
    bool findRoot(OctNode &node, const NodeIndex &index, int edge, RootRef &ref) const;
    bool findRootInChildren(OctNode &node, const NodeIndex &index, int edge, RootRef &ref) const;
    bool findRootPair(const RootRef &ref, RootRef &pair) const;
    std::array<float, 3> rootPosition(const RootRef &ref, float iso) const;

    const CubeCase &loopsOf(const OctNode &leaf, bool resolved) const;
    void collectSegments(OctNode &node, const NodeIndex &index, int face, bool reversed,
                         bool resolved);
    void bridgeLooseEnds();
    // Closes the loose end `key` with the crossing on the other half of its coarse edge.
    void bridge(const RootKey &key, bool edgeStart);
    void joinKeyEdges();
    // Appends a polygon of keys; false (nothing appended) when a key has no vertex.
    bool addKeyPolygon(const std::vector<RootKey> &keys);

    RootCube cube_;
    int maxDepth_ = 0;
    OctNode root_;
    absl::flat_hash_map<CornerKey, float> cornerValues_;
    absl::flat_hash_map<RootKey, std::int32_t> vertexMap_;
    std::vector<std::array<float, 3>> vertices_;
    std::vector<std::int32_t> polygonVertices_;
    std::vector<std::size_t> polygonStarts_;

    // Work data of the coarse leaf being processed.
    std::vector<std::pair<RootRef, RootRef>> segments_;
    std::vector<KeyEdge> keyEdges_;
    absl::flat_hash_map<RootKey, Balance> balances_;
};

// Leaves depth-first, children in index order, each with its index.
template <typename Visit>
void OctreeImpl::forEachLeaf(OctNode &node, const NodeIndex &index, Visit &&visit) {
    if (!node.hasChildren()) {
        visit(node, index);
        return;
    }
    for (int c = 0; c < CUBE_CORNERS; ++c) {
        forEachLeaf(node.children[c], childIndex(index, c), visit);
    }
}

} // namespace isoOctree

#endif
