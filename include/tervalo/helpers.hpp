#ifndef TERVALO_API_HELPERS_HPP
#define TERVALO_API_HELPERS_HPP

// Free helpers of the public interface: version, Euler angles and covariance
// figures. Pure functions, callable from any thread. Angles in degrees.

#include <string>

#include "tervalo/types.hpp"

namespace tervalo {

std::string getSdkVersion();

// Rotation about z by yaw, then y by pitch, then x by roll (intrinsic), as a quaternion.
Quaternion eulerToQuaternion(double yaw, double pitch, double roll);

// The inverse of eulerToQuaternion with yaw in [0, 180].
double getQuaternionYaw(const Quaternion &q);
double getQuaternionPitch(const Quaternion &q);
double getQuaternionRoll(const Quaternion &q);

// diag(h^2, h^2, v^2) from horizontal and vertical standard deviations.
Matrix3d buildCovarianceMatrix(double horizontalStdDev, double verticalStdDev);
// Square root of the Frobenius norm of the horizontal 2x2 block.
double getHorizontalUncertainty(const Matrix3d &covariance);
// Square root of the vertical variance.
double getVerticalUncertainty(const Matrix3d &covariance);

} // namespace tervalo

#endif
