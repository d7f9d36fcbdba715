#ifndef TERVALO_ODOMETRY_REGULAR_INVERSE_HPP
#define TERVALO_ODOMETRY_REGULAR_INVERSE_HPP

// The closed-form inverse of a small normal, information or covariance matrix
// of the per-track estimation, refused when the matrix is numerically
// singular. A pure function, callable from any thread.

#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>

namespace odometry {

// Below this ratio of |det| to the product of the column lengths (Hadamard's
// bound, so the ratio lies in [0, 1] whatever the scale) a 3x3 matrix counts as
// singular: well above rounding noise, far below any usable conditioning.
inline constexpr double MIN_RELATIVE_DETERMINANT = 1e-12;

// Writes the inverse (adjugate over determinant) and returns true, or returns
// false, with `inverse` unspecified, when m is not finite, singular by the
// relative determinant test, or its inverse is not finite.
inline bool invertRegular(const Eigen::Matrix3d &m, Eigen::Matrix3d &inverse) {
    const double bound = m.col(0).norm() * m.col(1).norm() * m.col(2).norm();
    const double determinant = m.determinant();
    // Written so that NaN fails too.
    if (!(std::abs(determinant) > MIN_RELATIVE_DETERMINANT * bound)) return false;
    if (!std::isfinite(bound)) return false;
    inverse = m.inverse();
    return inverse.allFinite();
}

} // namespace odometry

#endif
