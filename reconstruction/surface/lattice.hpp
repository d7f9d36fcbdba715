#ifndef TERVALO_RECONSTRUCTION_SURFACE_LATTICE_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_LATTICE_HPP

// The lattice of the reconstruction's node octree: depths 0 to 20 split the
// root cube into 2^depth cells per axis; positions are 20-bit integer lattice
// coordinates per axis (corners run to 2^20 inclusive) interleaved into
// Morton codes, so that every cell's depth-20 codes form one contiguous range.
// A node is its lowest corner's code and its depth (NodeKey). Pure functions
// of values; any thread.

#include <array>
#include <cstdint>
#include <utility>

namespace reconstruction {

inline constexpr int LATTICE_DEPTH = 20;

using LatticePoint = std::array<std::uint32_t, 3>;

struct NodeKey {
    std::uint64_t code = 0;
    std::int32_t depth = 0;

    friend bool operator==(const NodeKey &a, const NodeKey &b) {
        return a.code == b.code && a.depth == b.depth;
    }
    friend bool operator!=(const NodeKey &a, const NodeKey &b) { return !(a == b); }
    template <typename H> friend H AbslHashValue(H state, const NodeKey &key) {
        return H::combine(std::move(state), key.code, key.depth);
    }
};

// Bit j of x goes to bit 3j, of y to 3j + 1, of z to 3j + 2 (21 bits per axis).
std::uint64_t mortonEncode(const LatticePoint &point);
LatticePoint mortonDecode(std::uint64_t code);

// Lattice units per cell edge at `depth`.
inline std::uint32_t cellSpan(int depth) {
    return std::uint32_t{1} << (LATTICE_DEPTH - depth);
}

// The code with the bits below a depth-`depth` cell cleared.
inline std::uint64_t depthMask(int depth) {
    const int low = 3 * (LATTICE_DEPTH - depth);
    return low >= 64 ? 0 : ~((std::uint64_t{1} << low) - 1);
}

// The cells of `depth` that touch a lattice corner (which must lie on the
// depth's lattice), skipping those outside the cube, in order of j = 0..7
// (bit k of j set: the cell on the upper side along axis k). Returns the count.
int cellsAroundCorner(std::uint64_t corner, int depth, std::array<NodeKey, 8> &cells);

// The up to 26 same-depth neighbours inside the cube, in order of the offset
// index (x fastest, then y, then z, each -1, 0, +1). Returns the count.
int neighbourKeys(const NodeKey &key, std::array<NodeKey, 26> &neighbours);

// The 8 children in child order (bit 0 x, bit 1 y, bit 2 z); false at depth 20.
bool childKeys(const NodeKey &key, std::array<NodeKey, 8> &children);

NodeKey parentKey(const NodeKey &key, int levels);

// The node's 8 corner codes in corner order (bit k of i: upper side along axis k).
std::array<std::uint64_t, 8> nodeCorners(const NodeKey &key);

} // namespace reconstruction

#endif
