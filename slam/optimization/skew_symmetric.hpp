#ifndef TERVALO_SLAM_OPTIMIZATION_SKEW_SYMMETRIC_HPP
#define TERVALO_SLAM_OPTIMIZATION_SKEW_SYMMETRIC_HPP

// The cross-product matrix [a]x with [a]x b = a x b, in both precisions of the
// factor evaluators. Pure; any thread.

#include <Eigen/Core>

namespace slam::optimization {

template <class T>
inline Eigen::Matrix<T, 3, 3> skewSymmetricOf(const Eigen::Matrix<T, 3, 1> &a) {
    Eigen::Matrix<T, 3, 3> m;
    m << T(0), -a.z(), a.y(),
         a.z(), T(0), -a.x(),
         -a.y(), a.x(), T(0);
    return m;
}

inline Eigen::Matrix3d skewSymmetric(const Eigen::Vector3d &a) { return skewSymmetricOf(a); }
inline Eigen::Matrix3f skewSymmetric(const Eigen::Vector3f &a) { return skewSymmetricOf(a); }

} // namespace slam::optimization

#endif
