#ifndef TERVALO_ODOMETRY_PIXEL_SCALE_HPP
#define TERVALO_ODOMETRY_PIXEL_SCALE_HPP

// How a residual in normalized coordinates reads in pixels of its camera. The
// visual update measures tracks in normalized coordinates with one noise, the
// pixel noise over the first camera's focal length; that holds only where a
// step in normalized coordinates is the same number of pixels everywhere (a
// pinhole camera without distortion). A fisheye lens squeezes the image edge:
// there the same pixel error is a normalized error several times larger, and
// without this scale the edge's observations would count several times too
// much. Free functions without state, callable from any thread.

#include <vector>

#include <Eigen/Core>

namespace tracker {
class Camera;
}

namespace odometry {

// d pixel / d (x, y) of `camera` at the normalized coordinates (x, y) (the
// ray (x, y, 1)), over `noiseFocalLength`; identity when the ray does not
// project. Exactly the identity on a pinhole camera without distortion whose
// focal lengths both equal noiseFocalLength.
Eigen::Matrix2d pixelScaleAt(const tracker::Camera &camera, const Eigen::Vector2d &coordinates,
                             double noiseFocalLength);

// Whether pixelScaleAt is the identity all over the camera's image: a pinhole
// without distortion or rectification whose focal lengths equal
// noiseFocalLength. Lets the caller skip the projection per measurement.
bool hasIdentityPixelScale(const tracker::Camera &camera, double noiseFocalLength);

// The covariance of a stereo point (3 x 4 Jacobian by the two cameras'
// coordinates) for unit noise in scaled pixels of both cameras:
// J diag(S1^-1 S1^-T, S2^-1 S2^-T) J^T. Unchanged (J J^T) for identity scales.
Eigen::Matrix3d scaledPairCovariance(const Eigen::Matrix<double, 3, 4> &jacobian,
                                     const Eigen::Matrix2d &first, const Eigen::Matrix2d &second);

// Multiplies rows 2l, 2l + 1 by scales[l]; throws std::out_of_range when
// the scales do not cover the rows. Identity scales leave their rows untouched.
void scaleObservationRows(Eigen::MatrixXd &rows, const std::vector<Eigen::Matrix2d> &scales);
void scaleObservationValues(Eigen::VectorXd &values, const std::vector<Eigen::Matrix2d> &scales);

} // namespace odometry

#endif
