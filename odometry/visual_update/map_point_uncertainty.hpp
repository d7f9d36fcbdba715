#ifndef TERVALO_ODOMETRY_MAP_POINT_UNCERTAINTY_HPP
#define TERVALO_ODOMETRY_MAP_POINT_UNCERTAINTY_HPP

// The uncertainty of a SLAM map point in the filter's map-point update. The
// map holds points without covariance, so the point's position covariance is
// taken from the geometry of its key-frame observations (each one a ray with
// the pixel noise of one visual measurement); projected into the observing
// trail cameras it is added to the update's pixel noise. Without it the
// update holds the point exactly where the map put it, and a point whose
// depth the map hardly knows (a short baseline, one view) pulls the filter as
// hard as a well triangulated one. Free functions of the visual update's
// odometry thread; they hold no state.

#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/trail_camera_pose.hpp"
#include "slam/slam.hpp"

namespace odometry {

// d(x/z, y/z) / dX of a world point X seen by a camera with world-to-camera
// rotation `worldToCamera`, where `cameraPoint` = the point in that camera.
Eigen::Matrix<double, 2, 3> projectionByPoint(const Eigen::Vector3d &cameraPoint,
                                              const Eigen::Matrix3d &worldToCamera);

// Covariance of the map point from its observations in `keyFrames` (the
// result's key frames), each with standard deviation `observationSigma` in
// normalized coordinates. Directions no observation constrains (the depth of
// a point seen once) get the variance of `farSigma` metres.
Eigen::Matrix3d mapPointCovariance(const slam::Slam::MapPointOutput &point,
                                   const std::vector<slam::Slam::KeyFramePose> &keyFrames,
                                   double observationSigma, double farSigma);

// Whitens the stacked rows of one map point (Jacobian, prediction and
// measurement, 2 per camera in `cameraPoses`) so that an update with noise
// `sigma` on each row carries the noise sigma^2 I + G C G^T, G the rows'
// derivative by the point and C its covariance. False when the noise is not
// positive definite (the rows are left as they were).
bool whitenByPointCovariance(const std::vector<TrailCameraPose> &cameraPoses,
                             const Eigen::Vector3d &point, const Eigen::Matrix3d &covariance,
                             double sigma, Eigen::MatrixXd &jacobian, Eigen::VectorXd &predicted,
                             Eigen::VectorXd &measured);

} // namespace odometry

#endif
