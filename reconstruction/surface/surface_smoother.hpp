#ifndef TERVALO_RECONSTRUCTION_SURFACE_SURFACE_SMOOTHER_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_SURFACE_SMOOTHER_HPP

// SurfaceSmoother: relaxes an extracted iso-surface with five Laplacian
// passes of falling strength; the first four also pull each vertex toward its
// start position and back toward the sample planes of the signed distance
// field, so smoothing removes the lattice's staircase without shrinking the
// surface. Keeps its adjacency arrays between builds; owned by the
// synchronous reconstruction and used by its worker thread only.

#include <cstdint>
#include <utility>
#include <vector>

#include "reconstruction/iso_octree/octree.hpp"

namespace reconstruction {

class SignedDistanceField;

class SurfaceSmoother {
public:
    // Per vertex, its neighbours: once for every triangle edge it shares with them.
    void buildAdjacency(const isoOctree::IsoMesh &mesh);
    void smooth(isoOctree::IsoMesh &mesh, SignedDistanceField &field);

    const std::vector<std::uint64_t> &adjacency() const { return adjacency_; }
    // [first, last) into adjacency() per vertex.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges() const { return ranges_; }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::uint64_t> adjacency_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

} // namespace reconstruction

#endif
