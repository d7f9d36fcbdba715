/*
 * Thins point clouds and gives them usable normals, editing each cloud in place. Subsampling and
 * the removal of points without normals both build an ascending list of indices to keep and hand
 * it to keepPoints, which compacts points and normals together and drops the colours. The normal
 * filters depend on order: estimation overwrites all normals and leaves their sign arbitrary,
 * orientation then fixes the sign, and removal takes out the zero normals that estimation leaves
 * where it found too few neighbours.
 */
#include "slam/icp/cloud_filters.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/icp/nearest_neighbours.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// Collects the first index of every leaf cell below `indices`.
void subdivide(const std::vector<Eigen::Vector3f> &points, std::vector<std::size_t> &indices,
               std::size_t begin, std::size_t end, const Eigen::Vector3f &corner, float edge,
               float maxCellSize, std::vector<std::size_t> &kept) {
    // A range is never empty here, as empty octants are skipped and octreeSubsample returns early
    // on an empty cloud. Edges halve, so cells may be well below the limit: from 1.0 with a limit
    // of 0.3 they go 0.5, then 0.25, and stop.
    if (end - begin <= 1 || edge <= maxCellSize) {
        kept.push_back(*std::min_element(indices.begin() + begin, indices.begin() + end));
        return;
    }
    const float half = 0.5f * edge;
    const Eigen::Vector3f centre = corner + Eigen::Vector3f::Constant(half);
    // Partition by the x, then y, then z half; each pass keeps the order of
    // the indices stable within a part.
    std::size_t bounds[9];
    // Octant k owns the indices from bounds[k] up to, but not including, bounds[k + 1].
    bounds[0] = begin;
    bounds[8] = end;
    auto split = [&](std::size_t from, std::size_t to, int axis) {
        // The strict comparison puts a point lying exactly on the centre plane into the upper
        // half, so each point lands in exactly one child.
        return std::size_t(std::stable_partition(indices.begin() + from, indices.begin() + to,
                                                 [&](std::size_t i) { return points[i][axis] < centre[axis]; }) -
                           indices.begin());
    };
    // The x split has to be first, since bounds[4] delimits both y splits, and these in turn
    // delimit the four z splits.
    bounds[4] = split(begin, end, 0);
    bounds[2] = split(bounds[0], bounds[4], 1);
    bounds[6] = split(bounds[4], bounds[8], 1);
    bounds[1] = split(bounds[0], bounds[2], 2);
    bounds[3] = split(bounds[2], bounds[4], 2);
    bounds[5] = split(bounds[4], bounds[6], 2);
    bounds[7] = split(bounds[6], bounds[8], 2);
    for (int octant = 0; octant < 8; ++octant) {
        if (bounds[octant] == bounds[octant + 1]) continue;
        // Bit 2 of the octant number selects the upper x half, bit 1 the upper y half and bit 0
        // the upper z half, matching the order of the splits. Octant 5 is binary 101, so with
        // corner (0, 0, 0) and half 0.5 its corner is (0.5, 0, 0.5).
        const Eigen::Vector3f child = corner + half * Eigen::Vector3f(float((octant >> 2) & 1),
                                                                     float((octant >> 1) & 1),
                                                                     float(octant & 1));
        subdivide(points, indices, bounds[octant], bounds[octant + 1], child, half, maxCellSize, kept);
    }
}

// Needs `kept` ascending and free of duplicates. Then kept[i] >= i, so the forward copy never
// reads an entry it has already overwritten: for {0, 2, 5}, slot 1 takes point 2 and slot 2 takes
// point 5.
void keepPoints(util::PointCloud &cloud, const std::vector<std::size_t> &kept) {
    const bool hasNormals = cloud.normals.size() == cloud.points.size();
    const bool hasColors = cloud.colors.size() == cloud.points.size() && !cloud.colors.empty();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        cloud.points[i] = cloud.points[kept[i]];
        if (hasNormals) cloud.normals[i] = cloud.normals[kept[i]];
    }
    cloud.points.resize(kept.size());
    if (hasNormals) cloud.normals.resize(kept.size());
    // Colours are not used by the alignment; drop them rather than let them
    // disagree with the points.
    if (hasColors || !cloud.colors.empty()) cloud.colors.clear();
}

} // namespace

void octreeSubsample(util::PointCloud &cloud, float maxCellSize) {
    if (cloud.points.empty()) return;
    Eigen::Vector3f lower = cloud.points.front();
    Eigen::Vector3f upper = lower;
    for (const Eigen::Vector3f &point : cloud.points) {
        lower = lower.cwiseMin(point);
        upper = upper.cwiseMax(point);
    }
    const float edge = (upper - lower).maxCoeff();
    std::vector<std::size_t> indices(cloud.points.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    std::vector<std::size_t> kept;
    subdivide(cloud.points, indices, 0, indices.size(), lower, edge, maxCellSize, kept);
    // Leaves are collected in octant order, not index order. Sorting restores the original order
    // and meets the precondition of keepPoints.
    std::sort(kept.begin(), kept.end());
    keepPoints(cloud, kept);
}

void estimateNormals(util::PointCloud &cloud, int neighbours, float maxDistance) {
    NearestNeighbours tree;
    tree.build(cloud.points);
    cloud.normals.assign(cloud.points.size(), Eigen::Vector3f::Zero());
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        // A negative neighbour count is treated as 0, because converting it to an unsigned size
        // would ask for a huge number.
        tree.nearestK(cloud.points[i], std::size_t(std::max(neighbours, 0)), maxDistance, found);
        // One or two points do not fix a plane, so the zero normal assigned above stays as the
        // marker that removePointsWithoutNormals looks for.
        if (found.size() < 3) continue;
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (std::size_t j : found) mean += cloud.points[j];
        mean /= float(found.size());
        Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
        for (std::size_t j : found) {
            const Eigen::Vector3f d = cloud.points[j] - mean;
            scatter += d * d.transpose();
        }
        // Eigen sorts the eigenvalues in ascending order, so column 0 is the direction of least
        // spread. For neighbours in the plane z = 0 it is the z axis, with either sign. The
        // scatter is not divided by the count, since scaling leaves eigenvectors unchanged.
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
        cloud.normals[i] = solver.eigenvectors().col(0).normalized();
    }
}

void orientNormalsTowardSensor(util::PointCloud &cloud, const Eigen::Vector3f &sensor) {
    for (std::size_t i = 0; i < cloud.normals.size() && i < cloud.points.size(); ++i) {
        // For a point at (0, 0, 2), the sensor at the origin and normal (0, 0, 1), the dot product
        // is -2 and the normal becomes (0, 0, -1). A zero normal gives 0 and is left alone.
        if (cloud.normals[i].dot(sensor - cloud.points[i]) < 0.0f) cloud.normals[i] = -cloud.normals[i];
    }
}

void removePointsWithoutNormals(util::PointCloud &cloud) {
    if (cloud.normals.size() != cloud.points.size() || (cloud.normals.empty() && !cloud.points.empty())) {
        util::throwError("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < cloud.normals.size(); ++i) {
        const Eigen::Vector3f &n = cloud.normals[i];
        // NaN != 0 is true, so a NaN normal is kept as the filter promises.
        if (n.x() != 0.0f || n.y() != 0.0f || n.z() != 0.0f) kept.push_back(i);
    }
    keepPoints(cloud, kept);
}

} // namespace slam
