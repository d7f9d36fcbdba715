#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_LATTICE_KEYS_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_LATTICE_KEYS_HPP

// Keys of the octree's lattice, unique for trees up to MAX_SUPPORTED_DEPTH:
// - CornerKey: a lattice point, the same whichever node reaches it. Its
//   coordinates count finest-cell edges (0 .. 2^maxDepth), 21 bits per axis.
// - RootKey: an edge segment of one depth (the place of a crossing): its axis,
//   the two fixed lattice coordinates and its extent along the axis numbered in
//   heap order (2^depth - 1 + offset), which encodes depth and position.
// Value types; any thread.

#include <cstdint>
#include <utility>

#include "reconstruction/iso_octree/cube_numbering.hpp"
#include "reconstruction/iso_octree/octree.hpp"

namespace isoOctree {

using CornerKey = std::uint64_t;

inline constexpr int LATTICE_BITS = 21;

struct RootKey {
    // axis | first fixed coordinate << 2 | second fixed coordinate << 23.
    std::uint64_t line = 0;
    // 2^depth - 1 + offset along the axis.
    std::uint64_t span = 0;

    friend bool operator==(const RootKey &a, const RootKey &b) {
        return a.line == b.line && a.span == b.span;
    }
    template <typename H> friend H AbslHashValue(H state, const RootKey &key) {
        return H::combine(std::move(state), key.line, key.span);
    }

    // One number for diagnostics: the edge's axis, fixed coordinates (in
    // half-finest-cell units) and span packed at bits 0, 5, 25 and 45.
    long long printable() const {
        const std::uint64_t axis = line & 3;
        const std::uint64_t mask = (std::uint64_t{1} << LATTICE_BITS) - 1;
        const std::uint64_t first = ((line >> 2) & mask) << 1;
        const std::uint64_t second = ((line >> (2 + LATTICE_BITS)) & mask) << 1;
        return static_cast<long long>(axis | (first << 5) | (second << 25) | (span << 45));
    }
};

// Lattice coordinate of (offset + bit) at `depth` in a tree of `maxDepth`.
inline std::uint64_t latticeCoordinate(std::int32_t offset, int bit, int depth, int maxDepth) {
    return static_cast<std::uint64_t>(offset + bit) << (maxDepth - depth);
}

inline CornerKey cornerKey(const NodeIndex &index, int corner, int maxDepth) {
    CornerKey key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        key |= latticeCoordinate(index.offset[axis], cornerBit(corner, axis), index.depth, maxDepth)
               << (LATTICE_BITS * axis);
    }
    return key;
}

inline RootKey rootKey(const NodeIndex &index, int edge, int maxDepth) {
    const int axis = edgeAxis(edge);
    const std::array<int, 2> others = otherAxes(axis);
    const std::uint64_t first =
        latticeCoordinate(index.offset[others[0]], edge & 1, index.depth, maxDepth);
    const std::uint64_t second =
        latticeCoordinate(index.offset[others[1]], (edge >> 1) & 1, index.depth, maxDepth);
    RootKey key;
    key.line = static_cast<std::uint64_t>(axis) | (first << 2) | (second << (2 + LATTICE_BITS));
    key.span = (std::uint64_t{1} << index.depth) - 1 + static_cast<std::uint64_t>(index.offset[axis]);
    return key;
}

} // namespace isoOctree

#endif
