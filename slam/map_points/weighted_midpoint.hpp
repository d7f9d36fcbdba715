#ifndef TERVALO_SLAM_MAP_POINTS_WEIGHTED_MIDPOINT_HPP
#define TERVALO_SLAM_MAP_POINTS_WEIGHTED_MIDPOINT_HPP

// Two-view triangulation by the generalized weighted midpoint (Lee and
// Civera): the point between the two rays, weighted towards the ray that is
// better conditioned, with a cheirality test and a distance window. A pure
// function; any thread.

#include <Eigen/Core>

namespace slam {

// `reference` and `other` are unit rays in their cameras; (rotation,
// translation) maps the other camera's coordinates into the reference
// camera's. On success `point` (reference-camera coordinates) lies in front
// of both cameras with minDistance^2 < |point|^2 <= maxDistance^2.
bool triangulateWeightedMidpoint(const Eigen::Vector3d &reference, const Eigen::Vector3d &other,
                                 const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                                 double minDistance, double maxDistance, Eigen::Vector3d &point);

} // namespace slam

#endif
