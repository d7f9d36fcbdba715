/*
 * Gathers candidate views for each triangle from key frames sampled nearby, hands them to the UV
 * mapper, and turns what the mapper returns into the final list. select() passes over the
 * triangles twice with mapper.weightCandidates() in between, so candidates are read back only
 * after the whole mesh was added. In the first pass searchCandidates() goes from the finest octree
 * depth to coarser ones, gets key frame ids from viewsOf() and lets makeCandidate() accept or
 * reject each. The ids and candidates members are scratch buffers reused between triangles.
 */
#include "reconstruction/texture/view_selector.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/eigen_vector.hpp"

namespace reconstruction {

ViewSelector::ViewSelector(const odometry::ParametersSlam &parameters, const SampleIndex &index,
                           const NodeOctree &octree, const KeyFrameViews &views, UVMapper &mapper)
    : parameters(parameters), index(index), octree(octree), views(views), mapper(mapper) {}

// The ids are gathered once per node and select() call, and an absent node is cached as an empty
// list. The returned reference points into a flat_hash_map, which moves its values when it grows,
// so copy the ids out before the next call.
const std::vector<std::int64_t> &ViewSelector::viewsOf(const NodeKey &key) {
    auto [it, inserted] = nodeViews.try_emplace(key);
    if (!inserted) return it->second;
    std::vector<std::int64_t> &ids = it->second;
    if (const NodeData *node = octree.find(key)) {
        for (std::size_t i = node->samples.first; i < node->samples.last; ++i) {
            // Id 0 is skipped because ViewCandidate uses it for vertex-coloured faces.
            const std::int64_t id = index.sampleAt(i).viewId;
            if (id != 0) ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool ViewSelector::makeCandidate(std::int64_t id, const Eigen::Vector3f (&corners)[3],
                                 const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
                                 ViewCandidate &candidate) const {
    const WorldToCamera &m = views.poses.at(id);
    const Eigen::Vector4f h = m * centroid.homogeneous();
    const Eigen::Vector3f y = h.head<3>() / h.w();
    if (y.z() < 0.0f) return false;
    const float distance = y.norm();
    const Eigen::Vector3f ray = y / distance;
    const Eigen::Vector3f rotated = m.topLeftCorner<3, 3>() * normal;
    // Cosine of the face toward the camera times cosine of the ray off the optical axis.
    const float score = -rotated.dot(ray) * ray.z();
    // The negated test also rejects NaN: a centroid exactly at the camera centre gives distance 0
    // and a ray of 0 / 0.
    if (!(score > 0.0f)) return false;
    candidate.viewId = id;
    candidate.colorOnly = false;
    // A face seen head-on along the optical axis scores 1, so it weighs 0.5 at distance 1 and 0.25
    // at distance 3.
    candidate.weight = static_cast<float>(1.0 / (static_cast<double>(distance) + 1.0) * score);
    const RegisteredCamera &camera = views.cameras.at(id);
    const Eigen::Matrix4d md = m.cast<double>();
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector4d z = md * corners[k].cast<double>().homogeneous();
        float x, yPixel;
        // One corner that fails to project rejects the whole view; the caller then drops the
        // half-filled candidate.
        if (!camera.project(z.head<3>() / z.w(), x, yPixel)) return false;
        candidate.uv[k] = {x / static_cast<float>(camera.width),
                           1.0f - yPixel / static_cast<float>(camera.height)};
    }
    return true;
}

void ViewSelector::searchCandidates(const Eigen::Vector3f (&corners)[3],
                                    const Eigen::Vector3f &normal) {
    const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    const double viewCellLimit = static_cast<double>(parameters.reconstructionViewSearchFactor) *
                                 parameters.reconstructionVoxelSize;
    std::array<NodeKey, 8> cells;
    for (int depth = octree.maxDepth(); depth >= 0; --depth) {
        std::uint64_t corner;
        if (!octree.cornerAt(centroid, depth, corner)) continue;
        ids.clear();
        const int count = cellsAroundCorner(corner, depth, cells);
        for (int c = 0; c < count; ++c) {
            const std::vector<std::int64_t> &nodeIds = viewsOf(cells[c]);
            ids.insert(ids.end(), nodeIds.begin(), nodeIds.end());
        }
        // Ascending ids: the candidate order, and so ties in the weighting, are reproducible.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // The loop moves toward coarser cells, so the first size over the limit ends the search; a
        // factor of 4 and a voxel size of 0.05 give a limit of 0.2.
        if (parameters.reconstructionLimitViewSearch && index.cellSize(depth) > viewCellLimit)
            return;
        for (std::int64_t id : ids) {
            ViewCandidate candidate;
            if (makeCandidate(id, corners, centroid, normal, candidate))
                candidates.push_back(candidate);
        }
        // The finest depth with a usable view wins; when all views at a depth are rejected, the
        // search goes on one depth coarser.
        if (!candidates.empty()) return;
    }
}

void ViewSelector::select(const isoOctree::IsoMesh &mesh,
                          const std::vector<VertexAttributes> &attributes,
                          std::vector<FaceView> &faceViews) {
    mapper.clearCandidates();
    nodeViews.clear();
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        const auto &triangle = mesh.triangles[i];
        const Eigen::Vector3f corners[3] = {toEigen(mesh.vertices[triangle[0]]),
                                            toEigen(mesh.vertices[triangle[1]]),
                                            toEigen(mesh.vertices[triangle[2]])};
        Eigen::Vector3f faceNormal = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
        const float length = faceNormal.norm();
        // A degenerate triangle keeps its zero normal, so the dot product below is 0 and the
        // search still runs.
        if (length > 0.0f) faceNormal /= length;
        const Eigen::Vector3f &vertexNormal = attributes[triangle[0]].normal;
        candidates.clear();
        if (!(vertexNormal.dot(faceNormal) < 0.0f)) searchCandidates(corners, vertexNormal);
        for (const ViewCandidate &candidate : candidates) {
            mapper.addCandidate(static_cast<std::int32_t>(i), candidate);
        }
    }
    mapper.weightCandidates(mesh);
    faceViews.clear();
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        const auto triangle = static_cast<std::int64_t>(i);
        mapper.getCandidates(static_cast<std::int32_t>(i), candidates);
        if (candidates.empty()) {
            // Without the search limit a triangle that has no view is left out; with it, the
            // triangle falls back to its corner colours.
            if (!parameters.reconstructionLimitViewSearch) continue;
            ViewCandidate colored;
            colored.colorOnly = true;
            colored.weight = 1.0f;
            for (int k = 0; k < 3; ++k)
                colored.vertexColors[k] = attributes[mesh.triangles[i][k]].color;
            faceViews.push_back({triangle, colored});
        } else if (!parameters.reconstructionTextureBlend || candidates.front().colorOnly) {
            // The mapper's order decides here: its first candidate becomes the whole texture.
            ViewCandidate best = candidates.front();
            best.weight = 1.0f;
            faceViews.push_back({triangle, best});
        } else {
            float sum = 0.0f;
            for (const ViewCandidate &candidate : candidates) sum += candidate.weight;
            // Weights 1 and 3 become 0.25 and 0.75; the floor prevents a division by zero when the
            // sum is 0.
            const float scale = std::max(1e-10f, sum);
            for (ViewCandidate candidate : candidates) {
                candidate.weight /= scale;
                faceViews.push_back({triangle, candidate});
            }
        }
    }
}

} // namespace reconstruction
