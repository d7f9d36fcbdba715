#ifndef TERVALO_ROBUST_UPRIGHT_TWO_POINT_HPP
#define TERVALO_ROBUST_UPRIGHT_TWO_POINT_HPP

// Minimal solver for a pose with a rotation about a known up axis plus a
// translation, from two 3-D point / unit bearing correspondences, and the
// quadratic solver it uses. Pure functions; any thread may call.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace robust {

// Solutions (R, t) with R * p_k + t = depth_k * b_k, depth_k > 0; R about
// `upAxis` (unit length). Writes at most two solutions into the arrays and
// returns their count (0 when both bearings are perpendicular to the axis).
int solveUprightTwoPoint(const Eigen::Vector3d &upAxis, const Eigen::Vector3d &point1,
                         const Eigen::Vector3d &point2, const Eigen::Vector3d &bearing1,
                         const Eigen::Vector3d &bearing2, Eigen::Quaterniond rotations[2],
                         Eigen::Vector3d translations[2]);

// Roots of a s^2 + b s + c as (real, imaginary) pairs, cancellation-free;
// returns 1 when a is 0 (linear), 0 when a and b are 0, else 2.
int solveQuadratic(double a, double b, double c, double realParts[2], double imaginaryParts[2]);

// The real parts of solveQuadratic's roots (also of a complex pair), and
// their count.
int solveQuadraticReals(double a, double b, double c, double roots[2]);

} // namespace robust

#endif
