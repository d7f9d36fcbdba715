#ifndef TERVALO_RECONSTRUCTION_SURFACE_SIGNED_DISTANCE_FIELD_HPP
#define TERVALO_RECONSTRUCTION_SURFACE_SIGNED_DISTANCE_FIELD_HPP

// SignedDistanceField: the truncated signed distance over the node octree of
// one build (positive in front of the surface, between it and the camera;
// negative behind it). integrate() writes every surface sample and companion
// samples on its ray toward the camera and behind it into the nodes;
// cornerValue() answers the field at lattice corners for the iso-surface
// extraction, from the nodes' sample planes or a local fit; estimateSurface()
// and vertexAttributes() give the finished surface its normals, confidences
// and colours. Owned by the synchronous reconstruction (with the random
// generator of the companion offsets, which persists across builds) and used
// by its worker thread only.

#include <array>
#include <cstdint>
#include <random>

#include <Eigen/Core>

#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/surface/node_octree.hpp"
#include "reconstruction/surface/sample_index.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct VertexAttributes {
    // Outward unit normal (toward the observing cameras); zero when no node
    // supports the vertex.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // min(1, 2.5 detail size / cell edge) of the depth that coloured the
    // vertex; 0 when uncoloured.
    float confidence = 0.0f;
    std::array<std::uint8_t, 3> color{0, 0, 0};
};

class SignedDistanceField {
public:
    // All three must outlive the field.
    SignedDistanceField(const odometry::ParametersSlam &parameters, SampleIndex &index,
                        NodeOctree &octree);

    // After NodeOctree::build(), for the index's samples in list order.
    void integrate(const std::vector<SurfaceSample> &samples);
    // Blends a value, clamped to the truncation band of the deepest node
    // holding the position, into that node; nothing when no node holds it.
    void addDistance(const Eigen::Vector3f &position, float value, float weight);

    // The field at a lattice corner, whose deepest node has `depth`.
    float cornerValue(std::uint64_t corner, int depth);
    // The field at a world position on the lattice (an extraction corner).
    float valueAt(const Eigen::Vector3f &position);
    // The refinement flag of the node of an extraction cell.
    bool isRefined(const isoOctree::CellInfo &cell) const;

    // Normal (toward the cameras) and position of the sample planes around
    // the position, from the finest depth that has any; false when none.
    bool estimateSurface(const Eigen::Vector3f &position, Eigen::Vector3f &normal,
                         Eigen::Vector3f &surfacePoint);
    VertexAttributes vertexAttributes(const Eigen::Vector3f &position);

private:
    float offsetFraction(unsigned i, unsigned count);

    const odometry::ParametersSlam &parameters;
    SampleIndex &index;
    NodeOctree &octree;
    std::mt19937 generator{0};
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
};

} // namespace reconstruction

#endif
