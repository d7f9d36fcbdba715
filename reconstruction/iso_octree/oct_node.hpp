#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_OCT_NODE_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_OCT_NODE_HPP

// OctNode: one cell of the iso-surface octree. A node has no children or
// exactly eight, allocated together in corner order (child c occupies the
// octant at corner c) and owned by it. Belongs to one extraction; one thread.

#include <cstdint>
#include <memory>

namespace isoOctree {

struct OctNode {
    // Bits 0..7: corner c is below the iso-value. Bits 8..13 (resolved leaves):
    // face f's mean is below the iso-value.
    std::int32_t caseIndex = 0;
    OctNode *parent = nullptr;
    std::unique_ptr<OctNode[]> children;

    bool hasChildren() const { return children != nullptr; }

    // Replaces any children (and their descendants) with 8 fresh leaves.
    // Returns 1; throws std::runtime_error when memory runs out.
    int initChildren();
};

} // namespace isoOctree

#endif
