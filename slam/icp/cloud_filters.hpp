#ifndef TERVALO_SLAM_ICP_CLOUD_FILTERS_HPP
#define TERVALO_SLAM_ICP_CLOUD_FILTERS_HPP

// The point-cloud filters that prepare ICP clouds: octree subsampling,
// surface normals from the k nearest neighbours, orienting normals toward
// the sensor, and dropping points whose normal could not be estimated.
// Stateless free functions working in place on a util::PointCloud (normals
// empty or one per point); callable from any thread on its own clouds.

#include <Eigen/Core>

#include "util/point_cloud.hpp"

namespace slam {

// Splits the bounding cube of the points into octants until a cell's edge is
// at most maxCellSize or holds one point, and keeps the first point (with its
// normal) of every cell, in the original order.
void octreeSubsample(util::PointCloud &cloud, float maxCellSize);

// Normal of each point from its `neighbours` nearest points (itself
// included) within maxDistance: the direction of least spread. Fewer than 3
// such neighbours give the zero normal.
void estimateNormals(util::PointCloud &cloud, int neighbours, float maxDistance);

// Flips every normal whose direction points away from the sensor position.
void orientNormalsTowardSensor(util::PointCloud &cloud, const Eigen::Vector3f &sensor);

// Keeps the points whose normal has a component other than exactly 0 (a NaN
// counts as other), in order. A cloud without normals throws
// "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors."
// (std::runtime_error with the "Tervalo error: " prefix).
void removePointsWithoutNormals(util::PointCloud &cloud);

} // namespace slam

#endif
