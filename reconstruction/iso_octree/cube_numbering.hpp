#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_CUBE_NUMBERING_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_CUBE_NUMBERING_HPP

// The numbering of a cube's corners, edges and faces that the case tables and
// the iso-surface octree share. Pure functions; callable from any thread.
//
// - Corner c = x + 2y + 4z, x, y, z in {0, 1}.
// - Edge e: axis e / 4; its two free bits (e & 1, (e >> 1) & 1) are the other
//   two coordinates in increasing axis order ((y, z), (x, z) or (x, y)).
// - Face f = 2 * axis + side, side 0 at coordinate 0 and side 1 at 1.

#include <array>

namespace isoOctree {

inline constexpr int CUBE_CORNERS = 8;
inline constexpr int CUBE_EDGES = 12;
inline constexpr int CUBE_FACES = 6;

// The two axes other than `axis`, in increasing order.
constexpr std::array<int, 2> otherAxes(int axis) {
    return axis == 0 ? std::array<int, 2>{1, 2}
                     : (axis == 1 ? std::array<int, 2>{0, 2} : std::array<int, 2>{0, 1});
}

constexpr int cornerIndex(int x, int y, int z) { return x + 2 * y + 4 * z; }

// Coordinate `axis` (0 x, 1 y, 2 z) of corner c.
constexpr int cornerBit(int corner, int axis) { return (corner >> axis) & 1; }

constexpr int edgeAxis(int edge) { return edge / 4; }

// The edge along `axis` whose coordinates on the two other axes are (first, second).
constexpr int edgeIndex(int axis, int first, int second) { return 4 * axis + first + 2 * second; }

// Lower (coordinate 0 along the axis) and upper corner of an edge.
constexpr std::array<int, 2> edgeCorners(int edge) {
    const int axis = edgeAxis(edge);
    const std::array<int, 2> others = otherAxes(axis);
    const int fixed = (((edge & 1)) << others[0]) | (((edge >> 1) & 1) << others[1]);
    return {fixed, fixed | (1 << axis)};
}

// The edge joining two corners that differ in exactly one coordinate.
constexpr int edgeBetween(int cornerA, int cornerB) {
    const int differing = cornerA ^ cornerB;
    const int axis = differing == 1 ? 0 : (differing == 2 ? 1 : 2);
    const std::array<int, 2> others = otherAxes(axis);
    return edgeIndex(axis, cornerBit(cornerA, others[0]), cornerBit(cornerA, others[1]));
}

// The two faces an edge lies on: across its first free coordinate, then its second.
constexpr std::array<int, 2> edgeFaces(int edge) {
    const std::array<int, 2> others = otherAxes(edgeAxis(edge));
    return {2 * others[0] + (edge & 1), 2 * others[1] + ((edge >> 1) & 1)};
}

// The face both edges lie on, or -1 when they share none (or are equal).
constexpr int commonFace(int edgeA, int edgeB) {
    if (edgeA == edgeB) return -1;
    const std::array<int, 2> a = edgeFaces(edgeA);
    const std::array<int, 2> b = edgeFaces(edgeB);
    for (int fa : a) {
        for (int fb : b) {
            if (fa == fb) return fa;
        }
    }
    return -1;
}

// The edge mirrored across the mid-plane of `axis`: unchanged for an edge along
// that axis, else its coordinate along the axis is flipped.
constexpr int mirrorEdge(int edge, int axis) {
    const int edgeAxisValue = edgeAxis(edge);
    if (edgeAxisValue == axis) return edge;
    const std::array<int, 2> others = otherAxes(edgeAxisValue);
    return edge ^ (others[0] == axis ? 1 : 2);
}

// The edge diagonally across: both free coordinates flipped.
constexpr int diagonalEdge(int edge) { return (edge & ~3) | (3 - (edge & 3)); }

constexpr int faceAxis(int face) { return face / 2; }
constexpr int faceSide(int face) { return face & 1; }

} // namespace isoOctree

#endif
