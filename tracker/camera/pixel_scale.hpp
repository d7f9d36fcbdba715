#ifndef TERVALO_TRACKER_CAMERA_PIXEL_SCALE_HPP
#define TERVALO_TRACKER_CAMERA_PIXEL_SCALE_HPP

// How a residual in normalized coordinates (x/z, y/z) reads in pixels of its
// camera. Estimators that weigh normalized residuals with one noise, a pixel
// noise over a focal length, are right only where a normalized step is the
// same number of pixels everywhere (a pinhole camera without distortion). A
// fisheye lens squeezes its image edge: there one pixel is a normalized step
// several times larger, and without this scale the edge's observations count
// several times too much. The odometry's visual update and SLAM's map
// optimisation both weigh their residuals with it. Free functions without
// state, callable from any thread.

#include <Eigen/Core>

namespace tracker {

class Camera;

// d pixel / d (x, y) of `camera` at the normalized coordinates (x, y) (the
// ray (x, y, 1)), over `noiseFocalLength`; identity when the ray does not
// project. Exactly the identity on a pinhole camera without distortion whose
// focal lengths both equal noiseFocalLength.
Eigen::Matrix2d pixelScaleAt(const Camera &camera, const Eigen::Vector2d &coordinates, double noiseFocalLength);

// Whether pixelScaleAt is the identity all over the camera's image: a pinhole
// without distortion or rectification whose focal lengths equal
// noiseFocalLength. Lets the caller skip the projection per measurement.
bool hasIdentityPixelScale(const Camera &camera, double noiseFocalLength);

} // namespace tracker

#endif
