// Iso-polygons of the leaves. A finest leaf takes its loops from the case
// tables. A coarser leaf collects segments from its faces, taking a refined
// neighbour's finer segments where it has one, bridges the loose ends left on
// halves of its own coarse edges, and joins the segments into polygons, so
// that no crack opens between cells of different sizes.

#include <cstdio>

#include "reconstruction/iso_octree/octree_impl.hpp"

namespace isoOctree {

// The resolved lookup takes the whole case index, corner bits and face flags together. The plain
// table is indexed by the eight corner bits alone, so the flags are masked off: 0x205 becomes 5.
const CubeCase &OctreeImpl::loopsOf(const OctNode &leaf, bool resolved) const {
    const CaseTables &tables = caseTables();
    if (resolved) return tables.resolvedCase(leaf.caseIndex);
    return tables.cubeCases[static_cast<std::size_t>(leaf.caseIndex & 0xff)];
}

// No cell is deeper than maxDepth_, so a leaf there can use its table loops unchanged; a shallower
// leaf may border smaller cells and has to check its neighbours.
void OctreeImpl::addLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved) {
    if (index.depth == maxDepth_) {
        addFinestLeafPolygons(leaf, index, resolved);
    } else {
        addCoarseLeafPolygons(leaf, index, resolved);
    }
}

// The start is recorded only once every key has a vertex. On a miss the indices already appended
// are removed, because polygon() ends a range at the next start and leftovers would become part of
// the preceding polygon.
bool OctreeImpl::addKeyPolygon(const std::vector<RootKey> &keys) {
    const std::size_t start = polygonVertices_.size();
    for (const RootKey &key : keys) {
        const auto found = vertexMap_.find(key);
        if (found == vertexMap_.end()) {
            std::fprintf(stderr, "IsoOctree ERROR: Vertex not in map: %lld\n", key.printable());
            polygonVertices_.resize(start);
            return false;
        }
        polygonVertices_.push_back(found->second);
    }
    polygonStarts_.push_back(start);
    return true;
}

void OctreeImpl::addFinestLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved) {
    std::vector<RootKey> keys;
    for (const EdgeLoop &loop : loopsOf(leaf, resolved)) {
        keys.clear();
        bool complete = true;
        for (std::int32_t edge : loop) {
            RootRef ref;
            if (!findRoot(leaf, index, edge, ref)) {
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n",
                             rootKey(index, edge, maxDepth_).printable());
                complete = false;
                break;
            }
            keys.push_back(ref.key);
        }
        // A polygon with a missing corner would point at an unrelated vertex.
        if (complete) addKeyPolygon(keys);
    }
}

void OctreeImpl::addCoarseLeafPolygons(OctNode &leaf, const NodeIndex &index, bool resolved) {
    segments_.clear();
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            const int face = 2 * axis + side;
            std::array<int, 3> delta{0, 0, 0};
            delta[axis] = side == 1 ? 1 : -1;
            NodeIndex otherIndex;
            OctNode *other = neighbour(leaf, index, delta, otherIndex);
            // A null neighbour is outside the cube or covered by a coarser leaf, and a childless
            // one is the same size, so this leaf's own segments serve. Across face 1 (+x), a
            // refined neighbour is read on its face 0, with directions reversed because its loops
            // are oriented from the other side of the shared face.
            if (other != nullptr && other->hasChildren()) {
                // The neighbour's face toward this leaf, seen from this side.
                collectSegments(*other, otherIndex, 2 * axis + (1 - side), true, resolved);
            } else {
                collectSegments(leaf, index, face, false, resolved);
            }
        }
    }
    if (segments_.empty()) return;

    keyEdges_.clear();
    balances_.clear();
    // A key gains 1 where a segment starts and loses 1 where one ends, so in a closed loop it sums
    // to 0. For A->B and B->C, A has 1, B has 0 and C has -1, which marks A and C as loose ends.
    // Bridging must come before joinKeyEdges, which uses up keyEdges_.
    for (const auto &[a, b] : segments_) {
        keyEdges_.emplace_back(a.key, b.key);
        balances_.try_emplace(a.key, Balance{a, 0}).first->second.balance += 1;
        balances_.try_emplace(b.key, Balance{b, 0}).first->second.balance -= 1;
    }
    bridgeLooseEnds();
    joinKeyEdges();
}

void OctreeImpl::collectSegments(OctNode &node, const NodeIndex &index, int face, bool reversed,
                                 bool resolved) {
    if (node.hasChildren()) {
        const int axis = faceAxis(face);
        const int side = faceSide(face);
        for (int c = 0; c < CUBE_CORNERS; ++c) {
            // Four children touch the face: for face 3 (axis 1, side 1) they are 2, 3, 6 and 7.
            // The face number stays the same at every level.
            if (cornerBit(c, axis) != side) continue;
            collectSegments(node.children[c], childIndex(index, c), face, reversed, resolved);
        }
        return;
    }
    for (const EdgeLoop &loop : loopsOf(node, resolved)) {
        for (std::size_t k = 0; k < loop.size(); ++k) {
            const int from = loop[k];
            // The modulo pairs the last edge with the first. Two distinct cube edges share at most
            // one face, so a loop step is never collected for two faces.
            const int to = loop[(k + 1) % loop.size()];
            if (commonFace(from, to) != face) continue;
            RootRef a;
            RootRef b;
            if (!findRoot(node, index, from, a) || !findRoot(node, index, to, b)) {
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                             rootKey(index, from, maxDepth_).printable(),
                             rootKey(index, to, maxDepth_).printable());
                continue;
            }
            if (reversed) {
                segments_.emplace_back(b, a);
            } else {
                segments_.emplace_back(a, b);
            }
        }
    }
}

// bridge may append to keyEdges_ and reallocate it, so the loop goes by index and copies each
// edge. Visiting appended edges lets a partner that is still unbalanced be bridged in turn.
void OctreeImpl::bridgeLooseEnds() {
    // Edges appended here are visited too.
    for (std::size_t v = 0; v < keyEdges_.size(); ++v) {
        const KeyEdge edge = keyEdges_[v];
        bridge(edge.first, true);
        bridge(edge.second, false);
    }
}

void OctreeImpl::bridge(const RootKey &key, bool edgeStart) {
    const auto entry = balances_.find(key);
    if (entry == balances_.end()) {
        std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", key.printable());
        return;
    }
    if (entry->second.balance == 0) return;
    RootRef pair;
    if (!findRootPair(entry->second.ref, pair)) {
        // No partner: the bridge is dropped rather than aimed at an unknown crossing.
        if (edgeStart) {
            std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n", key.printable(),
                         entry->second.balance);
        } else {
            std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n", key.printable(),
                         entry->second.balance);
        }
        return;
    }
    const auto partner = balances_.find(pair.key);
    if (partner == balances_.end()) {
        std::fputs(edgeStart ? "IsoOctree ERROR: Vertex pair not in list\n"
                             : "IsoOctree WARNING: Vertex pair not in list\n",
                   stderr);
        return;
    }
    // An edge into a dangling start, an edge out of a dangling end.
    if (edgeStart) {
        // With the key at 1 and its partner at -1, the edge partner->key brings both to 0. Nothing
        // is inserted into balances_ here, so both iterators stay valid.
        keyEdges_.emplace_back(pair.key, key);
        partner->second.balance += 1;
        entry->second.balance -= 1;
    } else {
        keyEdges_.emplace_back(key, pair.key);
        entry->second.balance += 1;
        partner->second.balance -= 1;
    }
}

// Grows a chain from one edge at both ends until no remaining edge touches either. With A->B,
// C->D, D->A and B->C, it starts from A->B, puts D and C in back, then B in front, and the polygon
// is C, D, A, B.
void OctreeImpl::joinKeyEdges() {
    std::vector<RootKey> front;
    std::vector<RootKey> back;
    std::vector<RootKey> keys;
    while (!keyEdges_.empty()) {
        const KeyEdge first = keyEdges_.front();
        keyEdges_.front() = keyEdges_.back();
        keyEdges_.pop_back();
        RootKey frontEnd = first.second;
        RootKey backEnd = first.first;
        front.clear();
        back.clear();
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t i = keyEdges_.size(); i-- > 0;) {
                const KeyEdge &edge = keyEdges_[i];
                if (edge.first == frontEnd || edge.second == frontEnd) {
                    front.push_back(frontEnd);
                    frontEnd = edge.first == frontEnd ? edge.second : edge.first;
                } else if (edge.first == backEnd || edge.second == backEnd) {
                    backEnd = edge.first == backEnd ? edge.second : edge.first;
                    back.push_back(backEnd);
                } else {
                    continue;
                }
                // The new chain end is copied before this overwrite, since edge refers to the slot
                // being filled. Removal reorders the list and the chain end has moved, so the scan
                // starts again from the back.
                keyEdges_[i] = keyEdges_.back();
                keyEdges_.pop_back();
                found = true;
                break;
            }
        }
        // The back ends in reverse, the first edge's start, then the front ends;
        // the key closing the loop is not repeated.
        keys.assign(back.rbegin(), back.rend());
        keys.push_back(first.first);
        keys.insert(keys.end(), front.begin(), front.end());
        addKeyPolygon(keys);
    }
}

} // namespace isoOctree
