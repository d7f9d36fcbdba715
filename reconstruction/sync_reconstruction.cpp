/*
 * Turns key frames into a coloured and, if enabled, textured triangle mesh. process() collects
 * samples from the point clouds, indexes them, builds the octree, integrates the distance field,
 * extracts and smooths the surface, then colours the vertices and assembles the faces. Extraction
 * calls back into the same object for the root cube, refinement and field values, so these must be
 * ready before it starts. Registered cameras, poses and working buffers persist between calls, and
 * a completed build ends by dropping stale views.
 */
#include "reconstruction/sync_reconstruction.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/surface/node_octree.hpp"
#include "reconstruction/surface/sample_index.hpp"
#include "reconstruction/surface/signed_distance_field.hpp"
#include "reconstruction/surface/surface_smoother.hpp"
#include "reconstruction/texture/key_frame_views.hpp"
#include "reconstruction/texture/texture_renderer.hpp"
#include "reconstruction/texture/uv_mapper.hpp"
#include "reconstruction/texture/view_selector.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"
#include "reconstruction/eigen_vector.hpp"

namespace reconstruction {
namespace {

using tervalo::mapping::Frame;
using tervalo::mapping::KeyFrame;

Eigen::Matrix4d cameraToWorld(const tervalo::CameraPose &cameraPose) {
    const tervalo::Pose &pose = cameraPose.pose;
    // Eigen's constructor takes w first, and normalising below keeps the matrix a pure rotation
    // when the stored quaternion is slightly off unit length.
    const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                               pose.orientation.z);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return m;
}


class SyncReconstructionImpl : public SyncReconstruction,
                               public isoOctree::Octree<float>::Traverser {
public:
    // Without reconstructionTexture the renderer, the mapper and therefore the selector stay null,
    // so the null tests further down also act as the switch for texturing.
    explicit SyncReconstructionImpl(const odometry::ParametersSlam &parameters)
        : parameters(parameters), octree(parameters, index), field(parameters, index, octree),
          renderer(parameters.reconstructionTexture ? TextureRenderer::create(parameters)
                                                    : nullptr),
          mapper(parameters.reconstructionTexture ? UVMapper::create() : nullptr) {
        if (mapper)
            selector = std::make_unique<ViewSelector>(parameters, index, octree, views, *mapper);
    }

    void process(const std::vector<KeyFrame> &keyFrames, Mesh &mesh) override {
        if (const auto stats = util::TimingStats::get(util::TimingStats::Slot::Reconstruction)) {
            stats->nextFrame();
        }
        // Cleared before the early returns, so a call without key frames or without usable colour
        // yields an empty mesh and not the previous one.
        mesh.clear();
        if (keyFrames.empty()) return;
        collectSamples(keyFrames);
        if (renderer && views.cameras.empty()) {
            util::warn("no color data for texturization\n");
            return;
        }
        index.build(samples, true);
        octree.build();
        // The extraction reads this cube through rootCube(), so it must match the index and octree
        // of the current build before extract() runs.
        root.center = {index.center().x(), index.center().y(), index.center().z()};
        root.size = index.size();
        root.maxDepth = octree.maxDepth();
        field.integrate(samples);
        isoOctree::Octree<float>::extract(*this, isoMesh);
        smoother.smooth(isoMesh, field);

        mesh.clear();
        attributes.clear();
        // Runs on the smoothed positions and keeps vertices, colours and attributes parallel.
        // assembleMesh() relies on this when it uses vertex indices for the colours and attributes
        // too.
        for (const auto &vertex : isoMesh.vertices) {
            mesh.vertices.push_back(vertex);
            attributes.push_back(field.vertexAttributes(toEigen(vertex)));
            const auto &color = attributes.back().color;
            mesh.colors.addRgb(color[0], color[1], color[2]);
        }
        if (renderer) {
            selector->select(isoMesh, attributes, faceViews);
            // Counts every colour-only candidate, including those of triangles that are later
            // dropped for low quality, so it is an upper bound on the colour triangles
            // assembleMesh() adds.
            const auto colorFaces =
                std::count_if(faceViews.begin(), faceViews.end(),
                              [](const FaceView &f) { return f.candidate.colorOnly; });
            renderer->reserveColorCells(static_cast<std::int32_t>(colorFaces));
            renderer->beginTexture();
        }
        assembleMesh(mesh);
        // Read only after assembleMesh(), whose calls to the renderer fill in the triangles.
        if (renderer) mesh.texture = renderer->getTexture().clone();
        forgetStaleViews(keyFrames);
    }

    const isoOctree::RootCube &rootCube() override { return root; }

    // The corner values are ignored: the refinement flags of the node octree alone decide, so the
    // extraction follows the tree that holds the samples.
    bool shouldRefine(const isoOctree::CellInfo &cell, const float *) override {
        return field.isRefined(cell);
    }

    float valueAt(float x, float y, float z) override { return field.valueAt({x, y, z}); }

private:
    void collectSamples(const std::vector<KeyFrame> &keyFrames) {
        samples.clear();
        std::size_t withoutPrimary = 0, withoutCloud = 0;
        for (const KeyFrame &keyFrame : keyFrames) {
            const Frame *primary =
                keyFrame.frameSet ? keyFrame.frameSet->primaryFrame.get() : nullptr;
            if (!primary) {
                ++withoutPrimary;
                continue;
            }
            const std::int64_t id = keyFrame.id;
            const Frame *rgb = keyFrame.frameSet->rgbFrame.get();
            // An image is handed over once per key frame id and reused by later builds while its
            // camera stays registered.
            if (renderer && rgb && rgb->image && rgb->cameraPose.camera &&
                !views.cameras.contains(id)) {
                renderer->addImage(id, *rgb->image);
                views.cameras[id] = {rgb->cameraPose.camera, rgb->image->getWidth(),
                                     rgb->image->getHeight()};
            }
            // Without an RGB frame the primary pose takes its place, which makes the
            // primary-to-RGB transform the identity up to rounding.
            const Eigen::Matrix4d primaryToWorld = cameraToWorld(primary->cameraPose);
            const Eigen::Matrix4d worldToRgb =
                cameraToWorld(rgb ? rgb->cameraPose : primary->cameraPose).inverse();
            // Overwritten on each build so that changed key frame poses take effect, and set
            // before the cloud test so that a view without a cloud still has its pose.
            views.poses[id] = worldToRgb.cast<float>();
            if (!keyFrame.pointCloud) {
                ++withoutCloud;
                continue;
            }
            const auto camera = views.cameras.find(id);
            // Null when no image was registered for this key frame; with texturing on, its samples
            // then get neither a view nor a colour.
            const RegisteredCamera *rgbCamera =
                camera == views.cameras.end() ? nullptr : &camera->second;
            addSamples(id, *keyFrame.pointCloud, primaryToWorld, worldToRgb * primaryToWorld,
                       rgbCamera);
        }
        if (withoutPrimary > 0)
            util::warn("%zu key frames without a primary frame skipped", withoutPrimary);
        if (withoutCloud > 0)
            util::warn("%zu key frames without a point cloud skipped", withoutCloud);
    }

    void addSamples(std::int64_t id, const tervalo::mapping::PointCloud &cloud,
                    const Eigen::Matrix4d &primaryToWorld, const Eigen::Matrix4d &primaryToRgb,
                    const RegisteredCamera *rgbCamera) {
        const Eigen::Matrix4f toWorld = primaryToWorld.cast<float>();
        const Eigen::Vector3f center = toWorld.topRightCorner<3, 1>();
        const Eigen::Matrix3f rotation = toWorld.topLeftCorner<3, 3>();
        const bool normals = cloud.hasNormals();
        const bool colors = cloud.hasColors();
        const bool requireColor = parameters.reconstructionRequireColor;
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            const Eigen::Vector3f p = toEigen(cloud.getPosition(i));
            const Eigen::Vector4f h = toWorld * p.homogeneous();
            SurfaceSample sample;
            sample.position = h.head<3>() / h.w();
            const Eigen::Vector3f offset = sample.position - center;
            sample.distance = offset.norm();
            // Limits the straight-line distance from the camera centre, not the depth along its
            // axis; both bounds are accepted. With a positive minimum this also keeps a zero
            // distance out of the division below.
            if (sample.distance < parameters.reconstructionMinDepth ||
                sample.distance > parameters.reconstructionMaxDepth) {
                continue;
            }
            sample.viewDirection = offset / sample.distance;
            // Only the rotation applies to a direction. The sign is flipped to the samples'
            // convention of normals pointing away from the camera; without cloud normals the
            // surface is taken to face the camera squarely.
            sample.normal = normals ? Eigen::Vector3f(-(rotation * toEigen(cloud.getNormal(i))))
                                    : sample.viewDirection;
            if (colors) {
                const auto rgb = cloud.getRGB24(i);
                sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
                // A pure black point counts as uncoloured and is dropped here when colour is
                // required. A cloud with no colours at all does not reach this test.
                if (requireColor && !sample.hasColor()) continue;
            }
            if (parameters.reconstructionTexture) {
                // Projects from the cloud's own coordinates in double precision, which avoids the
                // rounding of the float world position.
                const Eigen::Vector4d q = primaryToRgb * p.cast<double>().homogeneous();
                float x, y;
                // With texturing, a sample keeps its colour only if the key frame's image sees it.
                // Otherwise the view id stays 0, and the sample survives only if colour is not
                // required. The pixel position itself is not used.
                if (rgbCamera && rgbCamera->project(q.head<3>() / q.w(), x, y)) {
                    sample.viewId = id;
                } else {
                    sample.color.setZero();
                    if (requireColor) continue;
                }
            }
            samples.push_back(sample);
        }
    }

    void assembleMesh(Mesh &mesh) {
        const bool texturing = parameters.reconstructionTexture;
        // Walks the face views in step with the triangles, which needs them ordered by ascending
        // triangle index, with the candidate to be used first in each group.
        auto cursor = faceViews.cbegin();
        for (std::size_t i = 0; i < isoMesh.triangles.size(); ++i) {
            const auto &triangle = isoMesh.triangles[i];
            const Eigen::Vector3f v0 = toEigen(isoMesh.vertices[triangle[0]]);
            Eigen::Vector3f n = (toEigen(isoMesh.vertices[triangle[1]]) - v0)
                                    .cross(toEigen(isoMesh.vertices[triangle[2]]) - v0);
            const float length = n.norm();
            // A triangle without area keeps a zero normal, so its facing and quality come out as
            // 0.
            if (length > 0.0f) n /= length;
            float facing = 0.0f, confidence = 0.0f;
            for (std::uint64_t v : triangle) {
                // The best-aligned corner decides. Any angle up to 60 degrees from the vertex
                // normal scores 1, a cosine of 0.25 scores 0.5, and a face turned away from all
                // three stays at 0.
                facing = std::max(facing, std::min(1.0f, 2.0f * n.dot(attributes[v].normal)));
                confidence += attributes[v].confidence;
            }
            // Facing times mean confidence: facing 0.5 with confidences 1, 1 and 0.4 gives 0.5 *
            // 0.8 = 0.4.
            const float quality = facing * (confidence / 3.0f);
            const bool kept = quality > parameters.reconstructionMinWeight;
            const ViewCandidate *best = nullptr;
            if (texturing) {
                const auto triangleIndex = static_cast<std::int64_t>(i);
                // With texturing on, a triangle without any view entry is left out of the mesh;
                // the cursor stays put for the next one.
                if (cursor == faceViews.cend() || cursor->triangle != triangleIndex) continue;
                best = &cursor->candidate;
                faceViewList.clear();
                // The whole group is consumed before the quality test. Skipping a rejected
                // triangle earlier would leave the cursor behind, and no later triangle would
                // match it.
                for (; cursor != faceViews.cend() && cursor->triangle == triangleIndex; ++cursor) {
                    faceViewList.push_back(cursor->candidate);
                }
                if (!kept) continue;
                std::array<TextureRenderer::TexCoord, 3> coordinates;
                if (best->colorOnly) {
                    coordinates = renderer->addColorTriangle(*best);
                } else {
                    for (int k = 0; k < 3; ++k)
                        coordinates[k] = renderer->atlasCoordinates(best->viewId, best->uv[k]);
                }
                // Texture coordinates are not shared between faces: each kept face appends its own
                // three, so neighbours can use different views.
                const auto first = static_cast<std::uint32_t>(mesh.texCoords.size());
                for (const auto &coordinate : coordinates) mesh.texCoords.push_back(coordinate);
                mesh.faceTexCoords.push_back({first, first + 1, first + 2});
                mesh.faceTextured.push_back(true);
            }
            if (!kept) continue;
            // A renderer exists only with texturing, where triangles without a candidate were
            // already skipped, so best is set here. View id 0 means no key frame, leaving no image
            // to blend.
            if (renderer && parameters.reconstructionTextureBlend && best->viewId != 0) {
                renderer->renderTriangle(*best, faceViewList);
            }
            // Flat shading: one normal per face, referenced by all three corners.
            const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
            mesh.normals.push_back({n.x(), n.y(), n.z()});
            const Mesh::Triple corners{static_cast<std::uint32_t>(triangle[0]),
                                       static_cast<std::uint32_t>(triangle[1]),
                                       static_cast<std::uint32_t>(triangle[2])};
            mesh.faceVertices.push_back(corners);
            mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
            mesh.faceColors.push_back(corners);
            mesh.faceWeights.push_back(quality);
        }
    }

    void forgetStaleViews(const std::vector<KeyFrame> &keyFrames) {
        presentIds.clear();
        for (const KeyFrame &keyFrame : keyFrames) presentIds.insert(keyFrame.id);
        // Cleared even without a mapper, so that no ids from an earlier build can remove cameras
        // below.
        prunedSet.clear();
        if (mapper) {
            // The product is truncated: 10 key frames at a factor of 0.75 give a budget of 7.
            const auto budget = static_cast<std::int32_t>(static_cast<float>(keyFrames.size()) *
                                                          parameters.reconstructionChartFactor);
            mapper->pruneViews(budget, prunedIds);
            prunedSet.insert(prunedIds.begin(), prunedIds.end());
        }
        // A camera stays only while its key frame is present and not pruned. The renderer's image
        // goes with it, so a pruned key frame that appears again is registered anew by
        // collectSamples().
        for (auto it = views.cameras.begin(); it != views.cameras.end();) {
            if (presentIds.contains(it->first) && !prunedSet.contains(it->first)) {
                ++it;
                continue;
            }
            if (renderer) renderer->removeImage(it->first);
            it = views.cameras.erase(it);
        }
        // Poses depend on presence alone, so pruning a view does not remove its pose.
        for (auto it = views.poses.begin(); it != views.poses.end();) {
            it = presentIds.contains(it->first) ? std::next(it) : views.poses.erase(it);
        }
    }

    const odometry::ParametersSlam &parameters;
    std::vector<SurfaceSample> samples;
    // The field keeps references to the index and the octree, so both must stay declared before
    // it: members are constructed in this order and destroyed in reverse.
    SampleIndex index;
    NodeOctree octree;
    SignedDistanceField field;
    SurfaceSmoother smoother;
    isoOctree::RootCube root;
    isoOctree::IsoMesh isoMesh;
    std::vector<VertexAttributes> attributes;
    KeyFrameViews views;
    std::unique_ptr<TextureRenderer> renderer;
    std::unique_ptr<UVMapper> mapper;
    std::unique_ptr<ViewSelector> selector;
    std::vector<FaceView> faceViews;
    // Candidates of the triangle being assembled; refilled for each one and kept as a member to
    // reuse its memory.
    std::vector<ViewCandidate> faceViewList;
    std::vector<std::int64_t> prunedIds;
    absl::flat_hash_set<std::int64_t> prunedSet;
    absl::btree_set<std::int64_t> presentIds;
};

} // namespace

// The parameters are held by reference and must outlive the returned object.
std::unique_ptr<SyncReconstruction>
SyncReconstruction::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

} // namespace reconstruction
