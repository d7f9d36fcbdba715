#ifndef TERVALO_LEAST_SQUARES_PROBLEM_SKEW_SYMMETRIC_HPP
#define TERVALO_LEAST_SQUARES_PROBLEM_SKEW_SYMMETRIC_HPP

// The cross-product matrix [a]x with [a]x b = a x b, in both precisions of the
// factor evaluators. Pure; any thread.

#include <Eigen/Core>

namespace slam::optimization {

template <class T>
inline Eigen::Matrix<T, 3, 3> skewSymmetricOf(const Eigen::Matrix<T, 3, 1> &a) {
    Eigen::Matrix<T, 3, 3> m;
    m(0, 0) = T(0), m(0, 1) = -a.z(), m(0, 2) = a.y();
    m(1, 0) = a.z(), m(1, 1) = T(0), m(1, 2) = -a.x();
    m(2, 0) = -a.y(), m(2, 1) = a.x(), m(2, 2) = T(0);
    return m;
}

inline Eigen::Matrix3d skewSymmetric(const Eigen::Vector3d &a) { return skewSymmetricOf(a); }
inline Eigen::Matrix3f skewSymmetric(const Eigen::Vector3f &a) { return skewSymmetricOf(a); }

} // namespace slam::optimization

#endif
