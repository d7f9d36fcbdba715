#ifndef TERVALO_SLAM_OPTIMIZATION_OBSERVATION_SCALE_HPP
#define TERVALO_SLAM_OPTIMIZATION_OBSERVATION_SCALE_HPP

// The weights that put a map-point observation's residual into pixels of the
// camera that made it. The map optimisation measures observations in
// normalized coordinates (or, with a measured depth, in the plane at right
// angles to the observed ray) with one noise, `slamReprojectionNoise`; on a
// fisheye lens one pixel is a normalized step several times larger at the
// image edge than at the centre, and without these weights the edge's
// observations would pull several times too hard on the key-frame poses.
// Free functions without state, callable from any thread.

#include <Eigen/Core>

namespace slam {

struct Camera;

// Pixels of camera's lens per normalized unit at the normalized coordinates
// n, over the lens's focal length. Exactly the identity for a camera without
// a lens and for a pinhole lens.
Eigen::Matrix2f imagePlaneScale(const Camera &camera, const Eigen::Vector2d &n);

// The same per unit of the plane at right angles to the ray of n, in the
// coordinates `rayAlignment` (the rotation taking that ray onto the optical
// axis) gives it. Exactly the identity for a camera without a lens and for a
// pinhole lens, where the residuals keep their own units.
Eigen::Matrix2f rayPlaneScale(const Camera &camera, const Eigen::Vector2d &n, const Eigen::Matrix3f &rayAlignment);

} // namespace slam

#endif
