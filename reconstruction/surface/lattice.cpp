/*
 * Does the integer arithmetic of the octree: it converts between lattice points and interleaved
 * codes and derives a cell's neighbours, children, ancestors and corners from its key. The
 * functions that look sideways decode the code, shift the coordinates down to cell indices of the
 * wanted depth, step by whole cells, drop what leaves the cube and encode again. Moving up or down
 * the tree needs no decoding, since each level is one group of three bits in the code.
 */
#include "reconstruction/surface/lattice.hpp"

namespace reconstruction {
namespace {

// Spreads the low 21 bits of x to every third bit.
std::uint64_t spread(std::uint64_t x) {
    // Each step copies the upper half of every bit group upwards and masks off the leftovers. For
    // x = 3 the last step gives 3 | 12 = 15, masked to 9: bits 0 and 1 have moved to bits 0 and 3.
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// Undoes spread by halving the gaps step by step; the mask first removes the other two axes. For 9
// the first step gives 9 ^ 2 = 11, masked to 3.
std::uint32_t compact(std::uint64_t x) {
    x &= 0x1249249249249249ULL;
    x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ULL;
    x = (x ^ (x >> 4)) & 0x100f00f00f00f00fULL;
    x = (x ^ (x >> 8)) & 0x1f0000ff0000ffULL;
    x = (x ^ (x >> 16)) & 0x1f00000000ffffULL;
    x = (x ^ (x >> 32)) & 0x1fffff;
    return static_cast<std::uint32_t>(x);
}

NodeKey keyOfCell(const std::array<std::int64_t, 3> &cell, int depth) {
    // Cell indices must lie in 0 to 2^depth - 1, which both callers check first. At depth 18 the
    // shift is 2, so cell (3, 0, 0) starts at lattice point (12, 0, 0).
    const int shift = LATTICE_DEPTH - depth;
    return {mortonEncode({static_cast<std::uint32_t>(cell[0] << shift),
                          static_cast<std::uint32_t>(cell[1] << shift),
                          static_cast<std::uint32_t>(cell[2] << shift)}),
            depth};
}

} // namespace

std::uint64_t mortonEncode(const LatticePoint &point) {
    return spread(point[0]) | spread(point[1]) << 1 | spread(point[2]) << 2;
}

LatticePoint mortonDecode(std::uint64_t code) {
    return {compact(code), compact(code >> 1), compact(code >> 2)};
}

int cellsAroundCorner(std::uint64_t corner, int depth, std::array<NodeKey, 8> &cells) {
    const LatticePoint point = mortonDecode(corner);
    const int shift = LATTICE_DEPTH - depth;
    const std::int64_t cellsPerAxis = std::int64_t{1} << depth;
    int count = 0;
    for (int j = 0; j < 8; ++j) {
        std::array<std::int64_t, 3> cell;
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
            // Signed, so that the cell below index 0 becomes -1 and is rejected. At depth 1,
            // corner (2^19, 0, 0) has indices (1, 0, 0): x allows cells 0 and 1, y and z only cell
            // 0, so two cells are returned.
            const std::int64_t l = point[k] >> shift;
            cell[k] = (j >> k) & 1 ? l : l - 1;
            if (cell[k] < 0 || cell[k] >= cellsPerAxis) inside = false;
        }
        if (inside) cells[count++] = keyOfCell(cell, depth);
    }
    return count;
}

int neighbourKeys(const NodeKey &key, std::array<NodeKey, 26> &neighbours) {
    const LatticePoint point = mortonDecode(key.code);
    const int shift = LATTICE_DEPTH - key.depth;
    const std::int64_t cellsPerAxis = std::int64_t{1} << key.depth;
    int count = 0;
    for (int j = 0; j < 27; ++j) {
        // Reads j as three base-3 digits, each less one. The node itself is j = 13, with digits 1,
        // 1, 1, and is skipped.
        const std::array<int, 3> offset{j % 3 - 1, (j / 3) % 3 - 1, (j / 9) % 3 - 1};
        if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) continue;
        std::array<std::int64_t, 3> cell;
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
            cell[k] = static_cast<std::int64_t>(point[k] >> shift) + offset[k];
            if (cell[k] < 0 || cell[k] >= cellsPerAxis) inside = false;
        }
        if (inside) neighbours[count++] = keyOfCell(cell, key.depth);
    }
    return count;
}

bool childKeys(const NodeKey &key, std::array<NodeKey, 8> &children) {
    if (key.depth >= LATTICE_DEPTH) return false;
    const std::uint64_t base = key.code & depthMask(key.depth);
    // Places the child number in the three bits just below the parent's own: bits 57 to 59 for
    // children of the root, bits 0 to 2 at depth 19. Depth 20 has no bits left, hence the early
    // return.
    const int shift = 3 * (LATTICE_DEPTH - key.depth - 1);
    for (std::uint64_t i = 0; i < 8; ++i) children[i] = {base | i << shift, key.depth + 1};
    return true;
}

// Clearing the lower bit groups gives the ancestor's lowest corner. The value of levels must not
// exceed key.depth, or the depth turns negative.
NodeKey parentKey(const NodeKey &key, int levels) {
    const int depth = key.depth - levels;
    return {key.code & depthMask(depth), depth};
}

std::array<std::uint64_t, 8> nodeCorners(const NodeKey &key) {
    const LatticePoint point = mortonDecode(key.code);
    const std::uint32_t span = cellSpan(key.depth);
    std::array<std::uint64_t, 8> corners;
    for (int i = 0; i < 8; ++i) {
        // Upper corners on the cube's far faces reach 2^20, which is why the codes hold 21 bits
        // per axis. Adjacent cells produce equal codes for a shared corner, so a corner can serve
        // as a table key.
        corners[i] = mortonEncode({point[0] + (i & 1 ? span : 0), point[1] + (i & 2 ? span : 0),
                                   point[2] + (i & 4 ? span : 0)});
    }
    return corners;
}

} // namespace reconstruction
