#ifndef TERVALO_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATION_HPP
#define TERVALO_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATION_HPP

// Splits one closed, not necessarily planar polygon into triangles over its own
// vertices, choosing a split of least total area, and keeps its orientation:
// every triangle lists its corners in the polygon's cyclic order. Stateless;
// callable from any thread.

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

using PolygonPoint = std::array<float, 3>;
using PolygonTriangle = std::array<std::uint64_t, 3>;

// Replaces `triangles` with n - 2 triangles of indices into `points` (none for
// fewer than 3 points). Never fails: a polygon whose costs are not finite
// (non-finite or overflowing coordinates) becomes a fan around point 0.
void triangulatePolygon(const std::vector<PolygonPoint> &points,
                        std::vector<PolygonTriangle> &triangles);

} // namespace isoOctree

#endif
