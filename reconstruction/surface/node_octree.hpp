#ifndef TERVALO_RECONSTRUCTION_SURFACE_NODE_OCTREE_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_NODE_OCTREE_HPP

// NodeOctree: the adaptive octree of one build, kept as a hash table from
// NodeKey to NodeData. Nodes are refined where samples are dense (down to
// twice the detail size), then the tree is balanced so that every refined
// node has its eight children and every node its same-depth neighbours,
// which the iso-surface extraction needs to walk it. cornerDepths holds, for
// every lattice corner of a node, the deepest depth at which it occurs.
// Rebuilt from scratch by build(); owned by the synchronous reconstruction
// and used by its worker thread only.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "reconstruction/surface/lattice.hpp"
#include "reconstruction/surface/sample_index.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct NodeData {
    SampleIndex::Range samples;
    // Has, or must get, its eight children.
    bool refined = false;
    // Too few samples for a mean position and normal.
    bool noPlane = true;
    // Signed distance: positive in front of the surface, negative behind it.
    float distance = 1.0f;
    float weight = 1e-6f;
    // Unit mean normal of the samples (valid with a plane).
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Mean position of the samples with a plane, otherwise the cell centre.
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Mean R, G, B of the coloured samples; black when none.
    std::array<std::uint8_t, 3> color{0, 0, 0};
};

class NodeOctree {
public:
    using NodeTable = absl::flat_hash_map<NodeKey, NodeData>;
    using CornerDepths = absl::flat_hash_map<std::uint64_t, std::int32_t>;

    // Both must outlive the octree.
    NodeOctree(const odometry::ParametersSlam &parameters, const SampleIndex &index);

    // Builds and balances the tree over the index's current samples.
    void build();

    // Statistics of a cell; records its corners in cornerDepths.
    NodeData computeNodeData(const NodeKey &key);
    bool shouldSubdivide(const NodeKey &key, const NodeData &data) const;
    // Inserts the node (if absent) with fresh statistics and, with refine,
    // subdivides it recursively where the rule says so.
    void buildNode(const NodeKey &key, bool refine);
    void balance(std::vector<NodeKey> list);

    const NodeData *find(const NodeKey &key) const;
    NodeData *find(const NodeKey &key);
    // The deepest node holding the position, or null; its depth into `depth`.
    NodeData *deepestAt(const Eigen::Vector3f &position, int &depth);
    // The corner nearest to the position at `depth` when some node of at
    // least that depth has it.
    bool cornerAt(const Eigen::Vector3f &position, int depth, std::uint64_t &corner) const;

    const NodeTable &nodes() const { return nodes_; }
    const CornerDepths &cornerDepths() const { return cornerDepths_; }
    int maxDepth() const { return maxDepth_; }

private:
    const odometry::ParametersSlam &parameters;
    const SampleIndex &index;
    NodeTable nodes_;
    CornerDepths cornerDepths_;
    std::vector<NodeKey> nodeList;
    int maxDepth_ = 1;
};

} // namespace reconstruction

#endif
