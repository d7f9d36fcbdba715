#ifndef TERVALO_RECONSTRUCTION_TEXTURE_UV_MAPPER_HPP
#define TERVALO_RECONSTRUCTION_TEXTURE_UV_MAPPER_HPP

// UVMapper orders, for every face of a mesh, the key-frame views that can
// texture it: it lowers the weight of views near the border of the region a
// view covers and far from where that view is already the best, sorts every
// face's views by weight and drops those without positive weight, and on
// request removes whole views that serve the fewest faces to keep within an
// image budget. Owned by the synchronous reconstruction (only when texturing)
// and used by its worker thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/texture/view_candidate.hpp"

namespace reconstruction {

class UVMapper {
public:
    virtual ~UVMapper() = default;

    virtual void clearCandidates() = 0;
    virtual void addCandidate(std::int32_t face, const ViewCandidate &candidate) = 0;
    // The face's candidates in their current order (empty when it has none).
    virtual void getCandidates(std::int32_t face, std::vector<ViewCandidate> &out) const = 0;
    // Reweights, sorts (ties keep insertion order) and trims every face's
    // candidates; faces are positions in mesh.triangles.
    virtual void weightCandidates(const isoOctree::IsoMesh &mesh) = 0;
    // Removes the views serving the fewest faces as their best view until at
    // most maxViews remain, never the lowest or highest id (pruning stops at
    // them); the removed ids go to `removed` in removal order. Meaningful
    // after weightCandidates.
    virtual void pruneViews(std::int32_t maxViews, std::vector<std::int64_t> &removed) = 0;

    static std::unique_ptr<UVMapper> create();
};

} // namespace reconstruction

#endif
