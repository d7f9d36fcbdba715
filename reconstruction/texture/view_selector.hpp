#ifndef TERVALO_RECONSTRUCTION_TEXTURE_VIEW_SELECTOR_HPP
#define TERVALO_RECONSTRUCTION_TEXTURE_VIEW_SELECTOR_HPP

// ViewSelector decides, for every triangle of the finished iso-surface, which
// key-frame RGB images may texture it: the key frames whose samples lie in the
// finest octree cells around the triangle and that see its front within their
// image, scored by viewing angle and distance. The UV mapper then weights and
// thins the candidates, and the selector turns them into the per-triangle
// list of views (FaceView) that the mesh assembly and the texture renderer
// use. Owned by the synchronous reconstruction; its worker thread only.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/surface/node_octree.hpp"
#include "reconstruction/surface/signed_distance_field.hpp"
#include "reconstruction/texture/key_frame_views.hpp"
#include "reconstruction/texture/uv_mapper.hpp"
#include "reconstruction/texture/view_candidate.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct FaceView {
    std::int64_t triangle = 0;
    ViewCandidate candidate;
};

class ViewSelector {
public:
    // All must outlive the selector.
    ViewSelector(const odometry::ParametersSlam &parameters, const SampleIndex &index,
                 const NodeOctree &octree, const KeyFrameViews &views, UVMapper &mapper);

    // Fills faceViews in ascending triangle order: one or more views per
    // textured triangle, none for a triangle without a texture source.
    void select(const isoOctree::IsoMesh &mesh, const std::vector<VertexAttributes> &attributes,
                std::vector<FaceView> &faceViews);

private:
    // Ascending ids of the key frames whose samples lie in the node.
    const std::vector<std::int64_t> &viewsOf(const NodeKey &key);
    void searchCandidates(const Eigen::Vector3f (&corners)[3], const Eigen::Vector3f &normal);
    bool makeCandidate(std::int64_t id, const Eigen::Vector3f (&corners)[3],
                       const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
                       ViewCandidate &candidate) const;

    const odometry::ParametersSlam &parameters;
    const SampleIndex &index;
    const NodeOctree &octree;
    const KeyFrameViews &views;
    UVMapper &mapper;
    absl::flat_hash_map<NodeKey, std::vector<std::int64_t>> nodeViews;
    std::vector<ViewCandidate> candidates;
    std::vector<std::int64_t> ids;
};

} // namespace reconstruction

#endif
