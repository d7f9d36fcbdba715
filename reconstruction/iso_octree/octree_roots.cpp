// Corner classification, edge crossings and their lookup across cells of
// different sizes.

#include <cstdio>

#include "reconstruction/iso_octree/octree_impl.hpp"

namespace isoOctree {
namespace {

// Turns the octree's corner values into surface vertices and polygons for one iso value.
// extractIsoSurface classifies the whole tree first, because the edge search reads the corner bits
// of neighbours and inner nodes as well as those of the leaf at hand. It then enters the crossed
// edges in vertexMap_ and vertices_, and only after that builds polygons. findRoot and
// findRootInChildren call each other to carry an edge down to the smallest cell that splits it, so
// leaves of different sizes meeting at an edge arrive at the same key. findRootPair climbs
// instead, looking for the crossing that cancels a given one.
bool cornerSet(const OctNode &node, int corner) { return ((node.caseIndex >> corner) & 1) != 0; }

// Corners of face f, in increasing corner order.
std::array<int, 4> faceCorners(int face) {
    std::array<int, 4> corners{};
    int count = 0;
    for (int c = 0; c < CUBE_CORNERS; ++c) {
        if (cornerBit(c, faceAxis(face)) == faceSide(face)) corners[count++] = c;
    }
    return corners;
}

} // namespace

void OctreeImpl::extractIsoSurface(float iso, bool resolved) {
    vertexMap_.clear();
    vertices_.clear();
    polygonVertices_.clear();
    polygonStarts_.clear();
    computeCaseIndices(iso, resolved);
    forEachLeaf(root_, NodeIndex{}, [&](OctNode &leaf, const NodeIndex &index) {
        registerCrossings(leaf, index, iso);
    });
    forEachLeaf(root_, NodeIndex{}, [&](OctNode &leaf, const NodeIndex &index) {
        addLeafPolygons(leaf, index, resolved);
    });
}

void OctreeImpl::computeCaseIndices(float iso, bool resolved) {
    // Inner nodes gain their bits by OR further down, so bits left from an earlier extraction must
    // be zeroed throughout the tree before the first leaf is classified.
    std::vector<OctNode *> stack{&root_};
    while (!stack.empty()) {
        OctNode *node = stack.back();
        stack.pop_back();
        node->caseIndex = 0;
        if (node->hasChildren()) {
            for (int c = 0; c < CUBE_CORNERS; ++c) stack.push_back(&node->children[c]);
        }
    }
    forEachLeaf(root_, NodeIndex{}, [&](OctNode &leaf, const NodeIndex &index) {
        float values[CUBE_CORNERS];
        int configuration = 0;
        for (int c = 0; c < CUBE_CORNERS; ++c) {
            values[c] = cornerValue(index, c, true);
            // A set bit marks a corner value below iso; a value equal to iso leaves it clear. With
            // iso 0.5, corners 0 and 2 at 0.3 and the rest at 0.8 give 1 + 4 = 5.
            if (iso > values[c]) configuration |= 1 << c;
        }
        int caseIndex = configuration;
        if (resolved && configuration == 255) {
            caseIndex = 0x3fff;
        } else if (resolved && configuration != 0) {
            for (int face = 0; face < CUBE_FACES; ++face) {
                float sum = 0.0f;
                for (int c : faceCorners(face)) sum += values[c];
                // Bits 8 to 13 tell, per face, whether the mean of its four corners is below iso.
                // For iso 0.5 and corners 0.3, 0.3, 0.8, 0.8 the test is 2.0 > 2.2, so the bit
                // stays clear.
                if (4.0f * iso > sum) caseIndex |= 1 << (8 + face);
            }
        }
        leaf.caseIndex = caseIndex;
        // Every ancestor sharing this corner carries its bit too.
        if (index.depth == 0) return;
        const int n = childNumber(index);
        if (!cornerSet(leaf, n)) return;
        OctNode *node = &leaf;
        NodeIndex at = index;
        // Corner n of child n is also corner n of the parent, so the bit climbs while the child
        // number stays n. A leaf that is child 3 of a node that is itself child 5 sets bit 3 in
        // its parent and stops there.
        while (node->parent != nullptr && childNumber(at) == n) {
            node->parent->caseIndex |= 1 << n;
            node = node->parent;
            at = parentIndex(at);
        }
    });
}

void OctreeImpl::registerCrossings(OctNode &leaf, const NodeIndex &index, float iso) {
    if (leaf.caseIndex == 0 || leaf.caseIndex == 255) return;
    for (int edge = 0; edge < CUBE_EDGES; ++edge) {
        const std::array<int, 2> ends = edgeCorners(edge);
        if (cornerSet(leaf, ends[0]) == cornerSet(leaf, ends[1])) continue;
        RootRef ref;
        if (!findRoot(leaf, index, edge, ref)) {
            std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
            continue;
        }
        // Leaves sharing an edge resolve to one key, so only the first adds a vertex. The size is
        // taken before the push and is therefore the index of the new position.
        auto [slot, inserted] = vertexMap_.try_emplace(ref.key, static_cast<std::int32_t>(vertices_.size()));
        if (inserted) vertices_.push_back(rootPosition(ref, iso));
    }
}

std::array<float, 3> OctreeImpl::rootPosition(const RootRef &ref, float iso) const {
    const std::array<int, 2> ends = edgeCorners(ref.edge);
    const float va = cornerValue(ref.index, ends[0], false);
    const float vb = cornerValue(ref.index, ends[1], false);
    // Linear interpolation: end values 2 and 6 with iso 3 give t = -1 / -4 = 0.25. The two values
    // must differ, as their difference is the divisor.
    const float t = (va - iso) / (va - vb);
    const std::array<float, 3> lower = unitCorner(ref.index, ends[0]);
    const std::array<float, 3> upper = unitCorner(ref.index, ends[1]);
    std::array<float, 3> p;
    for (int axis = 0; axis < 3; ++axis) p[axis] = lower[axis] * (1.0f - t) + upper[axis] * t;
    return p;
}

OctNode *OctreeImpl::neighbour(OctNode &node, const NodeIndex &index, const std::array<int, 3> &delta,
                               NodeIndex &neighbourIndex) const {
    const std::int32_t cells = std::int32_t{1} << index.depth;
    neighbourIndex.depth = index.depth;
    for (int axis = 0; axis < 3; ++axis) {
        neighbourIndex.offset[axis] = index.offset[axis] + delta[axis];
        if (neighbourIndex.offset[axis] < 0 || neighbourIndex.offset[axis] >= cells) return nullptr;
    }
    // Up to the common ancestor, then down along the target's offset bits.
    OctNode *current = &node;
    int levels = 0;
    auto sameAncestor = [&] {
        for (int axis = 0; axis < 3; ++axis) {
            if ((index.offset[axis] >> levels) != (neighbourIndex.offset[axis] >> levels)) return false;
        }
        return true;
    };
    // At depth 3, going from offset 3 (011) to 4 (100) climbs three levels, from 2 (010) to 3
    // (011) only one. Both offsets lie inside the root cube, so they agree at the root at the
    // latest.
    while (!sameAncestor()) {
        current = current->parent;
        ++levels;
    }
    while (levels > 0) {
        // The tree ends above the requested depth here, so there is no neighbour of equal size.
        if (!current->hasChildren()) return nullptr;
        --levels;
        int child = 0;
        for (int axis = 0; axis < 3; ++axis) child |= ((neighbourIndex.offset[axis] >> levels) & 1) << axis;
        current = &current->children[child];
    }
    return current;
}

// Each step into children goes one level deeper, even after crossing to a neighbour, so the
// recursion ends at maxDepth_ at the latest.
bool OctreeImpl::findRoot(OctNode &node, const NodeIndex &index, int edge, RootRef &ref) const {
    const std::array<int, 2> ends = edgeCorners(edge);
    if (cornerSet(node, ends[0]) == cornerSet(node, ends[1])) return false;
    if (index.depth == maxDepth_) {
        ref = RootRef{&node, edge, rootKey(index, edge, maxDepth_), index};
        return true;
    }
    if (node.hasChildren()) return findRootInChildren(node, index, edge, ref);

    // A leaf above the finest depth: a finer neighbour may split this edge.
    NodeIndex other;
    for (int face : edgeFaces(edge)) {
        std::array<int, 3> delta{0, 0, 0};
        delta[faceAxis(face)] = faceSide(face) == 1 ? 1 : -1;
        OctNode *across = neighbour(node, index, delta, other);
        if (across != nullptr && across->hasChildren()) {
            return findRootInChildren(*across, other, mirrorEdge(edge, faceAxis(face)), ref);
        }
    }
    // The fourth cell around the edge touches this one only along it. The two low bits of edge
    // give the side on each remaining axis: 01 steps +1 on others[0] and -1 on others[1].
    const std::array<int, 2> others = otherAxes(edgeAxis(edge));
    std::array<int, 3> delta{0, 0, 0};
    delta[others[0]] = (edge & 1) != 0 ? 1 : -1;
    delta[others[1]] = ((edge >> 1) & 1) != 0 ? 1 : -1;
    OctNode *diagonal = neighbour(node, index, delta, other);
    if (diagonal != nullptr && diagonal->hasChildren()) {
        return findRootInChildren(*diagonal, other, diagonalEdge(edge), ref);
    }
    ref = RootRef{&node, edge, rootKey(index, edge, maxDepth_), index};
    return true;
}

bool OctreeImpl::findRootInChildren(OctNode &node, const NodeIndex &index, int edge, RootRef &ref) const {
    // The children holding the lower and the upper half of the edge.
    for (int child : edgeCorners(edge)) {
        if (findRoot(node.children[child], childIndex(index, child), edge, ref)) return true;
    }
    std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
    return false;
}

// Climbs while the edge is one half of the parent's edge of the same number. If the parent's ends
// agree although those of the half differ, the sign flips back in the sibling half. A child at
// neither end lies off the parent's edge, and then, as at the root, no pair is reported.
bool OctreeImpl::findRootPair(const RootRef &ref, RootRef &pair) const {
    const std::array<int, 2> ends = edgeCorners(ref.edge);
    const OctNode *node = ref.node;
    NodeIndex index = ref.index;
    while (node->parent != nullptr) {
        const int n = childNumber(index);
        if (n != ends[0] && n != ends[1]) return false;
        OctNode &parent = *node->parent;
        const NodeIndex up = parentIndex(index);
        if (cornerSet(parent, ends[0]) == cornerSet(parent, ends[1])) {
            // No net crossing on the parent's edge: the other half carries the partner.
            const int sibling = n == ends[0] ? ends[1] : ends[0];
            return findRoot(parent.children[sibling], childIndex(up, sibling), ref.edge, pair);
        }
        node = &parent;
        index = up;
    }
    return false;
}

} // namespace isoOctree
