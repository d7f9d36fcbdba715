#ifndef TERVALO_ODOMETRY_PIXEL_SCALE_HPP
#define TERVALO_ODOMETRY_PIXEL_SCALE_HPP

// The visual update's use of the pixel scale (tracker/camera/pixel_scale.hpp):
// the visual update measures tracks in normalized coordinates with one noise,
// the pixel noise over the first camera's focal length, and scales each
// observation's rows into pixels of its own camera. Free functions without
// state, callable from any thread.

#include <vector>

#include <Eigen/Core>

#include "tracker/camera/pixel_scale.hpp"

namespace odometry {

using tracker::hasIdentityPixelScale;
using tracker::pixelScaleAt;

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
