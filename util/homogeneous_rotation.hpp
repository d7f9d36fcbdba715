#ifndef TERVALO_UTIL_HOMOGENEOUS_ROTATION_HPP
#define TERVALO_UTIL_HOMOGENEOUS_ROTATION_HPP

// The homogeneous rotation matrix of a quaternion w + xi + yj + zk and its
// derivatives by the four components, in any precision. The components are
// passed by name, so that the filter's (w, x, y, z) vectors, the factors'
// (x, y, z, w) vectors and the public records share one formula. Pure and
// allocation-free: any thread, any rate.

#include <Eigen/Core>

namespace util {

// |q|^2 times the rotation of q (not divided by the squared norm, so every
// entry is quadratic in q and its derivatives are linear), written into
// column-major storage of nine values. Entries are stored one by one: the
// comma initializer costs calls in the factors' hot paths.
template <class T>
[[gnu::always_inline]] inline void storeHomogeneousRotation(T *m, T w, T x, T y, T z) {
    m[0] = w * w + x * x - y * y - z * z;
    m[1] = T(2) * (x * y + w * z);
    m[2] = T(2) * (x * z - w * y);
    m[3] = T(2) * (x * y - w * z);
    m[4] = w * w - x * x + y * y - z * z;
    m[5] = T(2) * (y * z + w * x);
    m[6] = T(2) * (x * z + w * y);
    m[7] = T(2) * (y * z - w * x);
    m[8] = w * w - x * x - y * y + z * z;
}

template <class T>
[[gnu::always_inline]] inline Eigen::Matrix<T, 3, 3> homogeneousRotation(T w, T x, T y, T z) {
    Eigen::Matrix<T, 3, 3> m;
    storeHomogeneousRotation(m.data(), w, x, y, z);
    return m;
}

// The derivatives of the homogeneous rotation by w, x, y and z, each written
// into column-major storage of nine values.
template <class T>
[[gnu::always_inline]] inline void storeHomogeneousRotationDerivatives(T *byW, T *byX, T *byY,
                                                                       T *byZ, T w, T x, T y, T z) {
    const T w2 = T(2) * w, x2 = T(2) * x, y2 = T(2) * y, z2 = T(2) * z;
    byW[0] = w2, byW[3] = -z2, byW[6] = y2;
    byW[1] = z2, byW[4] = w2, byW[7] = -x2;
    byW[2] = -y2, byW[5] = x2, byW[8] = w2;
    byX[0] = x2, byX[3] = y2, byX[6] = z2;
    byX[1] = y2, byX[4] = -x2, byX[7] = -w2;
    byX[2] = z2, byX[5] = w2, byX[8] = -x2;
    byY[0] = -y2, byY[3] = x2, byY[6] = w2;
    byY[1] = x2, byY[4] = y2, byY[7] = z2;
    byY[2] = -w2, byY[5] = z2, byY[8] = -y2;
    byZ[0] = -z2, byZ[3] = -w2, byZ[6] = x2;
    byZ[1] = w2, byZ[4] = -z2, byZ[7] = y2;
    byZ[2] = x2, byZ[5] = y2, byZ[8] = z2;
}

} // namespace util

#endif
