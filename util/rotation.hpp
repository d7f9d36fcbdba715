#ifndef TERVALO_UTIL_ROTATION_HPP
#define TERVALO_UTIL_ROTATION_HPP

// Rotation helpers: quaternion order conversions, the yaw-only rotation and
// horizontal uncertainty of global-pose outputs, and rigid alignment of two
// point sets. Pure functions, callable from any thread.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// (w, x, y, z) 4-vector to a quaternion (stored x, y, z, w).
inline Eigen::Quaterniond quaternionFromWxyz(const Eigen::Vector4d &wxyz) {
    return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3));
}

// Quaternion to a (w, x, y, z) 4-vector.
inline Eigen::Vector4d quaternionToWxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The rotation about +z by the yaw of R.
Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d &rotation);

// (w, x, y, z) quaternions a and b (normalised first): b turned about the z
// axis by the yaw of R(b)^T R(a), i.e. the quaternion of R(b) Y. Equals a
// (up to sign) when a and b differ only by such a turn.
Eigen::Vector4d replaceYaw(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

// Square root of the Frobenius norm of the horizontal 2x2 block of a position
// covariance.
double horizontalUncertainty(const Eigen::Matrix3d &covariance);

// The proper rigid transform T(x) = R (x - pCentroid) + qCentroid that best maps
// the p set onto the q set, from the cross-covariance
// H = sum (p_i - pCentroid)(q_i - qCentroid)^T. Never a reflection.
Eigen::Matrix4d alignPointSets(const Eigen::Matrix3d &crossCovariance,
                               const Eigen::Vector3d &pCentroid,
                               const Eigen::Vector3d &qCentroid);

} // namespace util

#endif
