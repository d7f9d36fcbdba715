#ifndef TERVALO_API_INPUT_CHECKS_HPP
#define TERVALO_API_INPUT_CHECKS_HPP

// Validation of the numbers callers hand to the live session, so that no
// non-finite, absurdly large or malformed value reaches the recorder or the
// odometry. Failures throw std::runtime_error naming the input by its context
// string. Stateless; callable from any thread.

#include <string>

#include <Eigen/Core>

#include "tervalo/types.hpp"

namespace api {

// The magnitude limit of every input check.
constexpr double INPUT_LIMIT = 1e20;
constexpr float INPUT_LIMIT_FLOAT = 1e20f;

// Non-finite values fail; so do values above the limit in magnitude when the
// limit is positive (a value equal to the limit passes).
void checkFinite(const char *context, double value, double limit);
void checkFinite(const char *context, float value, float limit);
void checkFiniteVector(const char *context, const tervalo::Vector3d &v, double limit);
void checkFiniteVector(const char *context, const tervalo::WgsCoordinates &v, double limit);
void checkFiniteQuaternion(const char *context, const tervalo::Quaternion &q, double limit);
void checkFinitePose(const char *context, const tervalo::Pose &pose, double limit);
void checkFiniteMatrix(const char *context, const tervalo::Matrix3d &m, double limit);

// Rejects a covariance whose determinant is not positive, that is not
// symmetric, or that has a negative variance on its diagonal.
void checkCovariance(const char *context, const Eigen::Matrix3d &covariance);

// The row-major public matrix in internal form.
Eigen::Matrix3d toEigen(const tervalo::Matrix3d &m);

// "[[a, b, c], [d, e, f], [g, h, i]]" with one decimal per value.
std::string covarianceToString(const Eigen::Matrix3d &covariance);

// Whether the quaternion's norm (written to `norm`) is finite and within 0.001 of 1.
bool isUnitQuaternion(const tervalo::Quaternion &q, double &norm);

} // namespace api

#endif
