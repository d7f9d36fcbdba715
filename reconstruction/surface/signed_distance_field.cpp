/*
 * Blends signed distances into octree nodes and reads them back as a scalar field, normals and
 * colours. integrate() feeds addDistance(), which keeps a running weighted mean in each node it
 * hits. valueAt() snaps a position to a lattice corner and passes it to cornerValue(), which
 * prefers the sample planes of the surrounding cells and falls back to the stored distances.
 * estimateSurface() and vertexAttributes() search from the finest depth to the coarsest until one
 * gives support.
 */
#include "reconstruction/surface/signed_distance_field.hpp"

#include <algorithm>
#include <cmath>

#include "config/generated_parameter_blocks.hpp"
#include "util/error.hpp"

namespace reconstruction {
namespace {

// Points at equal distance in this measure form a cube, so falloffs built on it end on cube faces,
// like the cells. A difference of (0.1, -0.4, 0.2) gives 0.4.
float largestAbsDifference(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    return (a - b).cwiseAbs().maxCoeff();
}

} // namespace

SignedDistanceField::SignedDistanceField(const odometry::ParametersSlam &parameters,
                                         SampleIndex &index, NodeOctree &octree)
    : parameters(parameters), index(index), octree(octree) {}

void SignedDistanceField::addDistance(const Eigen::Vector3f &position, float value, float weight) {
    int depth;
    NodeData *node = octree.deepestAt(position, depth);
    if (!node) return;
    // The band scales with the node that takes the value: a cell edge of 0.1 and a depth factor of
    // 2 limit the magnitude to 0.2, so -0.5 is stored as -0.2.
    const float clamp = index.cellSize(depth) * parameters.reconstructionBehindSurfaceDepth;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    // Running weighted mean, which needs the old weight and so must come before the weight is
    // raised. Distance 0.1 at weight 1 blended with 0.3 at weight 3 gives 0.25.
    node->distance =
        (std::min(clamp, std::fabs(value)) * sign * weight + node->weight * node->distance) /
        (node->weight + weight);
    node->weight += weight;
}

// Random mode ignores i and advances the shared generator, so results depend on the order of
// calls. Otherwise callers pass i from 1, and the last fraction is exactly 1.
float SignedDistanceField::offsetFraction(unsigned i, unsigned count) {
    if (parameters.reconstructionRandomSamples) return static_cast<float>(uniform(generator));
    return static_cast<float>(i) / static_cast<float>(count);
}

void SignedDistanceField::integrate(const std::vector<SurfaceSample> &samples) {
    const unsigned freeSpace = parameters.reconstructionFreeSpaceSamples;
    const unsigned behind = parameters.reconstructionBehindSurfaceSamples;
    const double reach = 1.0 - static_cast<double>(parameters.reconstructionFreeSpaceReach);
    for (const SurfaceSample &sample : samples) {
        // Nearer observations count more: a sample at 2 m weighs 0.5, one at 4 m 0.25. The
        // distance must be above zero.
        const auto weight = static_cast<float>(1.0 / static_cast<double>(sample.distance));
        addDistance(sample.position, 0.0f, weight);
        int depth;
        octree.deepestAt(sample.position, depth);
        // A sample only the root holds would spread its companions over the whole cube.
        if (depth <= 0) continue;
        for (unsigned i = 1; i <= freeSpace; ++i) {
            const double f = offsetFraction(i, freeSpace);
            // Squaring crowds the companions near the surface: four over a 4 m reach lie at 0.25,
            // 1, 2.25 and 4 m.
            const auto t = static_cast<float>(f * f * (reach * sample.distance));
            // Dividing the weight lets all free-space companions together weigh as much as the
            // sample itself.
            addDistance(sample.position - t * sample.viewDirection, t, weight / freeSpace);
        }
        // Same band as the clamp in addDistance() at the sample's depth, so companions landing in
        // nodes of that depth keep their full value.
        const double band = static_cast<double>(index.cellSize(depth)) *
                            parameters.reconstructionBehindSurfaceDepth;
        for (unsigned i = 1; i <= behind; ++i) {
            const double f = offsetFraction(i, behind);
            const auto t = static_cast<float>(f * f * band);
            addDistance(sample.position + t * sample.normal, -t, weight / behind);
        }
    }
}

bool SignedDistanceField::isRefined(const isoOctree::CellInfo &cell) const {
    LatticePoint point;
    for (int k = 0; k < 3; ++k) {
        // Scales the cell offset to lattice units, as node keys expect: two levels above the
        // lattice depth, offset 3 becomes 12.
        point[k] = static_cast<std::uint32_t>(cell.offset[k] << (LATTICE_DEPTH - cell.depth));
    }
    if (const NodeData *node = octree.find({mortonEncode(point), cell.depth})) return node->refined;
    util::warn("should not happen\n");
    return false;
}

float SignedDistanceField::valueAt(const Eigen::Vector3f &position) {
    // Extraction corners lie on the lattice of the finest depth: snapping to it
    // stays exact where float positions are too coarse for the depth-20 lattice.
    const std::uint64_t corner =
        mortonEncode(index.cellCoordinates(position, octree.maxDepth(), true));
    const auto it = octree.cornerDepths().find(corner);
    if (it == octree.cornerDepths().end()) {
        util::warn("should not happen (vertex not found)\n");
        // Positive, so an unknown corner reads as lying in front of the surface.
        return 1.0f;
    }
    return cornerValue(corner, it->second);
}

float SignedDistanceField::cornerValue(std::uint64_t corner, int depth) {
    const Eigen::Vector3f q = index.cornerPosition(corner);
    std::array<NodeKey, 8> cells;
    const int count = cellsAroundCorner(corner, depth, cells);
    const bool usePlanes = parameters.reconstructionAverageSamples;
    float cellEdge = 1.0f;
    float distanceSum = 0.0f, weightSum = 0.0f, planeSum = 0.0f, planeSamples = 0.0f;
    int planes = 0;
    for (int c = 0; c < count; ++c) {
        const NodeData *node = octree.find(cells[c]);
        if (!node) continue;
        cellEdge = index.cellSize(depth);
        distanceSum += node->distance;
        weightSum += node->weight;
        // Such a node still contributes its stored distance above, but is no evidence of a plane.
        if (node->noPlane) continue;
        ++planes;
        if (usePlanes) {
            const auto samples = static_cast<float>(node->samples.size());
            // Stored normals point away from the camera, hence the minus: with normal (0, 0, 1)
            // and a plane at z = 2, a corner at z = 1.9 gets +0.1. Planes count by their number of
            // samples.
            planeSum -= (q - node->position).dot(node->normal) * samples;
            planeSamples += samples;
        }
    }
    // Averaging needs two planes, while the local fit below is tried from one; otherwise the
    // stored distances decide.
    if (planes >= 2 && usePlanes) return planeSum / planeSamples;
    if (planes > 0 && !usePlanes) {
        Eigen::Vector3f position, normal;
        if (index.localFit(q, cellEdge, parameters.reconstructionPlaneNeighbors, position,
                           normal)) {
            return -(q - position).dot(normal);
        }
    }
    // Not a weighted mean: nodes that saw no sample keep a tiny weight, which
    // pushes the value far from zero while keeping its sign.
    return weightSum > 0.0f ? distanceSum / weightSum : 0.5f * cellEdge;
}

bool SignedDistanceField::estimateSurface(const Eigen::Vector3f &position, Eigen::Vector3f &normal,
                                          Eigen::Vector3f &surfacePoint) {
    std::array<NodeKey, 8> cells;
    for (int depth = octree.maxDepth(); depth >= 0; --depth) {
        std::uint64_t corner;
        if (!octree.cornerAt(position, depth, corner)) continue;
        const float cell = index.cellSize(depth);
        normal.setZero();
        surfacePoint.setZero();
        float total = 0.0f;
        const int count = cellsAroundCorner(corner, depth, cells);
        for (int c = 0; c < count; ++c) {
            const NodeData *node = octree.find(cells[c]);
            if (!node || node->noPlane) continue;
            // Falls from 1 at the cell centre to 0 one edge away; a cell corner, half an edge off,
            // gets 0.5. Smoothed vertices leave the corners, so the weights then differ between
            // cells.
            float t = 1.0f - largestAbsDifference(position, index.cellCenter(cells[c])) / cell;
            if (t <= 0.0f) continue;
            t *= static_cast<float>(node->samples.size());
            normal -= node->normal * t;
            surfacePoint += node->position * t;
            total += t;
        }
        // Written as a negation so that a NaN total also moves on to the next coarser depth.
        if (!(total > 0.0f)) continue;
        Eigen::Vector3f fittedPosition, fittedNormal;
        if (!parameters.reconstructionAverageSamples &&
            index.localFit(position, cell, parameters.reconstructionPlaneNeighbors, fittedPosition,
                           fittedNormal)) {
            surfacePoint = fittedPosition;
            normal = -fittedNormal;
            // Scaling by the largest component first keeps the squares of a very small normal from
            // underflowing; a zero normal stays zero.
            const float largest = normal.cwiseAbs().maxCoeff();
            if (largest > 0.0f) {
                normal /= largest;
                normal.normalize();
            }
        } else {
            surfacePoint /= total;
            const float length = normal.norm();
            if (length > 0.0f) normal /= length;
        }
        return true;
    }
    normal.setZero();
    surfacePoint.setZero();
    return false;
}

VertexAttributes SignedDistanceField::vertexAttributes(const Eigen::Vector3f &position) {
    VertexAttributes attributes;
    Eigen::Vector3f surfacePoint;
    // The result can be ignored because a failed estimate leaves the normal zero, which marks an
    // unsupported vertex.
    estimateSurface(position, attributes.normal, surfacePoint);
    const float detail = parameters.reconstructionVoxelSize;
    std::array<NodeKey, 8> cells;
    for (int depth = octree.maxDepth(); depth >= 0; --depth) {
        std::uint64_t corner;
        if (!octree.cornerAt(position, depth, corner)) continue;
        const float cell = index.cellSize(depth);
        // Cells under twice the detail size are coloured from single samples, larger ones from
        // node colours. With detail 0.05, an edge of 0.08 is fine and 0.16 is not.
        const bool fine = static_cast<double>(detail) > static_cast<double>(cell) * 0.5;
        Eigen::Vector3f colorSum = Eigen::Vector3f::Zero();
        float total = 0.0f;
        const int count = cellsAroundCorner(corner, depth, cells);
        for (int c = 0; c < count; ++c) {
            const NodeData *node = octree.find(cells[c]);
            if (!node) continue;
            if (fine) {
                for (std::size_t i = node->samples.first; i < node->samples.last; ++i) {
                    const SurfaceSample &sample = index.sampleAt(i);
                    if (!sample.hasColor()) continue;
                    float t =
                        1.0f - largestAbsDifference(position, sample.position) / (cell * 0.5f);
                    if (t <= 0.0f) continue;
                    t /= sample.distance;
                    colorSum += t * sample.color;
                    total += t;
                }
                continue;
            }
            // Black stands for no colour here and must not darken the mean.
            if (node->color == std::array<std::uint8_t, 3>{0, 0, 0}) continue;
            float t = 1.0f - largestAbsDifference(position, index.cellCenter(cells[c])) / cell;
            if (t <= 0.0f) continue;
            t *= node->weight;
            colorSum +=
                t * Eigen::Vector3f(node->color[0], node->color[1], node->color[2]) / 255.0f;
            total += t;
        }
        if (total > 0.0f) {
            attributes.color = colorToBytes(colorSum / total);
            // With detail 0.05, an edge of 0.1 gives full confidence and an edge of 0.5 gives
            // 0.25.
            attributes.confidence = std::min(1.0f, detail / cell * 2.5f);
            break;
        }
    }
    return attributes;
}

} // namespace reconstruction
