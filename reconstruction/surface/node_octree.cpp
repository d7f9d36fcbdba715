/*
 * Grows an octree over the indexed samples and completes it for neighbour lookups. build splits
 * cells recursively from the root while they are large and full enough, then balance adds missing
 * neighbours, their ancestors and the remaining children. Each node goes through buildNode, which
 * takes its statistics from the sample index and records its corners in cornerDepths_. The index
 * must therefore be built before build is called, and its cube must not change while the tree is
 * in use.
 */
#include "reconstruction/surface/node_octree.hpp"

#include <algorithm>
#include <cmath>

#include "config/generated_parameter_blocks.hpp"

namespace reconstruction {
namespace {

// Every computed node starts with this weight, with samples or without.
constexpr float EMPTY_WEIGHT = 1e-6f;

// A snapshot of the keys, so that callers can insert into the table while they loop; an insertion
// may rehash it and invalidate its iterators.
std::vector<NodeKey> keysOf(const NodeOctree::NodeTable &nodes) {
    std::vector<NodeKey> keys;
    keys.reserve(nodes.size());
    for (const auto &entry : nodes) keys.push_back(entry.first);
    return keys;
}

} // namespace

NodeOctree::NodeOctree(const odometry::ParametersSlam &parameters, const SampleIndex &index)
    : parameters(parameters), index(index) {}

NodeData NodeOctree::computeNodeData(const NodeKey &key) {
    NodeData data;
    data.samples = index.cellRange(key.code, key.depth);
    data.position = index.cellCenter(key);
    for (std::uint64_t corner : nodeCorners(key)) {
        // Balancing can add a coarse node after a finer one at the same corner, so the larger
        // depth is kept whatever the order.
        auto [it, inserted] = cornerDepths_.try_emplace(corner, key.depth);
        if (!inserted) it->second = std::max(it->second, key.depth);
    }
    data.weight = EMPTY_WEIGHT;
    if (data.samples.empty()) {
        // An empty cell gets half its edge length as a positive distance, which places it in front
        // of the surface.
        data.distance = index.cellSize(key.depth) * 0.5f;
        return data;
    }
    data.distance = 1.0f;
    Eigen::Vector3f positionSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
    int colored = 0;
    for (std::size_t i = data.samples.first; i < data.samples.last; ++i) {
        const SurfaceSample &sample = index.sampleAt(i);
        positionSum += sample.position;
        normalSum += sample.normal;
        if (sample.hasColor()) {
            colorSum += sample.color;
            ++colored;
        }
    }
    const float length = normalSum.norm();
    // Opposite normals can cancel out; the sum then stays zero rather than being divided by zero.
    if (length > 0.0f) normalSum /= length;
    const std::size_t count = data.samples.size();
    // The comparison is strict: with a minimum of 3, three samples keep the cell centre and
    // noPlane, while four give a mean position and normal. The colour is set in both cases.
    if (count > parameters.reconstructionMinCellPoints) {
        data.position = positionSum / static_cast<float>(count);
        data.normal = normalSum;
        data.noPlane = false;
    }
    // Divides by the coloured samples only, so uncoloured ones do not darken the mean; the 1
    // avoids 0/0 when there are none.
    data.color = colorToBytes(colorSum / static_cast<float>(std::max(colored, 1)));
    return data;
}

bool NodeOctree::shouldSubdivide(const NodeKey &key, const NodeData &data) const {
    if (key.depth >= LATTICE_DEPTH) return false;
    // Half a cell is the edge of a child, so no split makes cells smaller than the voxel size.
    // With a voxel size of 0.02, a cell of 0.05 may split (0.025) but one of 0.03 may not (0.015).
    const double halfCell = 0.5 * static_cast<double>(index.cellSize(key.depth));
    if (static_cast<double>(parameters.reconstructionVoxelSize) > halfCell) return false;
    const std::size_t count = data.samples.size();
    // Both limits apply: with a minimum of 10 and reconstructionCountA of 10, a cell needs 11
    // samples.
    return count > parameters.reconstructionMinCellPoints &&
           count >= parameters.reconstructionCountA;
}

void NodeOctree::buildNode(const NodeKey &key, bool refine) {
    nodes_.try_emplace(key);
    // Calling this for a node already in the table resets its statistics and its refined flag, so
    // balance calls it for absent keys only.
    NodeData data = computeNodeData(key);
    data.refined = false;
    const bool split = refine && shouldSubdivide(key, data);
    data.refined = split;
    // The table may grow during the recursion: no reference is kept across it.
    nodes_[key] = data;
    if (!split) return;
    std::array<NodeKey, 8> children;
    // The result can be ignored: shouldSubdivide has already refused depth 20, the one case in
    // which no children are written.
    childKeys(key, children);
    for (const NodeKey &child : children) buildNode(child, true);
}

void NodeOctree::build() {
    nodes_.clear();
    cornerDepths_.clear();
    maxDepth_ = 1;
    buildNode({0, 0}, true);
    nodeList = keysOf(nodes_);
    // Taken before balancing, which adds no deeper level: neighbours have their node's depth, and
    // children are added only under nodes that already have a child in the table.
    for (const NodeKey &key : nodeList) maxDepth_ = std::max(maxDepth_, key.depth);
    balance(nodeList);
}

void NodeOctree::balance(std::vector<NodeKey> list) {
    std::array<NodeKey, 26> neighbours;
    // The second pass also visits the nodes that the first one added, using the key list refreshed
    // at the end of the pass.
    for (int pass = 0; pass < 2; ++pass) {
        for (const NodeKey &key : list) {
            const int count = neighbourKeys(key, neighbours);
            for (int n = 0; n < count; ++n) {
                NodeKey node = neighbours[n];
                if (nodes_.contains(node)) continue;
                buildNode(node, false);
                // Links a new node to the tree by creating missing ancestors until one exists.
                // That one already has its own path to the root, so the walk can end there.
                while (node.depth > 0) {
                    const NodeKey parent = parentKey(node, 1);
                    if (NodeData *data = find(parent)) {
                        data->refined = true;
                        break;
                    }
                    buildNode(parent, false);
                    // Set after buildNode, which stores the flag as false.
                    nodes_[parent].refined = true;
                    node = parent;
                }
            }
        }
        list = keysOf(nodes_);
    }
    std::array<NodeKey, 8> children;
    // The walk up creates one child per new ancestor and can turn a former leaf into a refined
    // node; the missing children are filled in here, themselves unrefined.
    for (const NodeKey &key : list) {
        if (!nodes_[key].refined || !childKeys(key, children)) continue;
        for (const NodeKey &child : children) {
            if (!nodes_.contains(child)) buildNode(child, false);
        }
    }
    nodeList = std::move(list);
}

const NodeData *NodeOctree::find(const NodeKey &key) const {
    const auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
}

NodeData *NodeOctree::find(const NodeKey &key) {
    const auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
}

NodeData *NodeOctree::deepestAt(const Eigen::Vector3f &position, int &depth) {
    // Tries the finest level first, so the first hit is the smallest node around the position.
    // Positions outside the cube are clamped to a border cell, and depth is -1 when nothing is
    // found. The returned pointer is valid only until the next insertion.
    for (depth = maxDepth_; depth >= 0; --depth) {
        const NodeKey key{mortonEncode(index.cellCoordinates(position, depth, false)), depth};
        if (NodeData *data = find(key)) return data;
    }
    return nullptr;
}

bool NodeOctree::cornerAt(const Eigen::Vector3f &position, int depth, std::uint64_t &corner) const {
    // The corner is written even when the result is false. A corner recorded at depth 6 is
    // accepted for depth 5 but not for depth 7.
    corner = mortonEncode(index.cellCoordinates(position, depth, true));
    const auto it = cornerDepths_.find(corner);
    return it != cornerDepths_.end() && it->second >= depth;
}

} // namespace reconstruction
