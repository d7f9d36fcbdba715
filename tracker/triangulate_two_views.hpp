#ifndef TERVALO_ODOMETRY_TRIANGULATE_TWO_VIEWS_HPP
#define TERVALO_ODOMETRY_TRIANGULATE_TWO_VIEWS_HPP

// Triangulation of one point seen by two cameras of known relative pose
// (typically the two cameras of a stereo pair), in inverse-depth coordinates
// of the first camera, with an optional first-order covariance. A pure
// function without state or allocation, callable from any thread.

#include <Eigen/Core>

namespace odometry {

// `first` and `second` are normalized image coordinates (the rays (x, y, 1))
// in the two cameras; `relativePose` = [R t; 0 1] maps second-camera
// coordinates into the first camera's (X1 = R X2 + t, t in metres).
//
// On success writes `result` = (X.x / X.z, X.y / X.z, 1 / X.z) of the point X
// in first-camera coordinates and returns true. When `covariance` is given it
// also receives J J^T, J the derivative of the result by (x1, y1, x2, y2), the
// covariance for unit noise on the four coordinates; `jacobian` receives J
// only when the covariance is requested too.
//
// Returns false and writes nothing for a baseline below 1 mm, exactly parallel
// rays, a point behind either camera, or a non-finite result or derivative.
bool triangulateTwoViews(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                         const Eigen::Matrix4d &relativePose, Eigen::Vector3d &result,
                         Eigen::Matrix3d *covariance = nullptr,
                         Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

} // namespace odometry

#endif
