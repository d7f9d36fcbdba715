#ifndef TERVALO_ODOMETRY_TRIANGULATE_TWO_VIEWS_HPP
#define TERVALO_ODOMETRY_TRIANGULATE_TWO_VIEWS_HPP

// Stand-in until the full two-view triangulation lands: the point only, the
// optional covariance and Jacobian are not computed (requesting them fails).
// A pure function, callable from any thread.

#include <Eigen/Core>

namespace odometry {

// `first` and `second` are normalized image coordinates in the two cameras;
// `relativePose` = [R t; 0 1] maps second-camera coordinates into the first
// camera's. On success writes (X.x / X.z, X.y / X.z, 1 / X.z) of the point X
// in first-camera coordinates. False, nothing written, for a baseline below
// 1 mm, parallel rays, a point behind either camera or a non-finite result.
bool triangulateTwoViews(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                         const Eigen::Matrix4d &relativePose, Eigen::Vector3d &result,
                         Eigen::Matrix3d *covariance = nullptr,
                         Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

} // namespace odometry

#endif
