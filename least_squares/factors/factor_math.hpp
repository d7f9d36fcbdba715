#ifndef TERVALO_LEAST_SQUARES_FACTORS_FACTOR_MATH_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_FACTOR_MATH_HPP

// Fixed-size building blocks of the factor evaluators, templated on the
// precision: Hamilton products of quaternions stored (x, y, z, w), rotations,
// the homogeneous rotation matrix with its derivatives, the logarithm and the
// error vector, and views of caller buffers as row-major Jacobians. Included
// by the factor sources only (public forms: quaternion_helpers.hpp). Pure and
// allocation-free.

#include <cmath>
#include <type_traits>

#include <Eigen/Core>

#include "util/homogeneous_rotation.hpp"

// The helpers are small and run in every evaluation: inline them always.
#define TERVALO_FACTOR_INLINE [[gnu::always_inline]] inline

namespace aft::math {

template <class T> using Vec2 = Eigen::Matrix<T, 2, 1>;
template <class T> using Vec3 = Eigen::Matrix<T, 3, 1>;
template <class T> using Vec4 = Eigen::Matrix<T, 4, 1>;
template <class T> using Mat2 = Eigen::Matrix<T, 2, 2>;
template <class T> using Mat3 = Eigen::Matrix<T, 3, 3>;
template <class T> using Mat4 = Eigen::Matrix<T, 4, 4>;
template <class T> using Mat34 = Eigen::Matrix<T, 3, 4>;
template <class T> using Mat94 = Eigen::Matrix<T, 9, 4>;

// A value given as a float constant in single precision, as a double
// constant in double precision.
template <class T>
constexpr T constant(float single, double twin) {
    if constexpr (std::is_same_v<T, float>) {
        return single;
    } else {
        return twin;
    }
}

// A caller's buffer of R x C values stored row by row.
template <class T, int R, int C>
using RowMajorMap = Eigen::Map<Eigen::Matrix<T, R, C, (C == 1 && R != 1) ? Eigen::ColMajor : Eigen::RowMajor>>;

// Writes a 3x3 matrix given by rows into column-major storage (the comma
// initializer costs calls in these hot paths).
template <class T>
TERVALO_FACTOR_INLINE void storeRows3(T *m, T a00, T a01, T a02, T a10, T a11, T a12, T a20, T a21, T a22) {
    m[0] = a00, m[1] = a10, m[2] = a20;
    m[3] = a01, m[4] = a11, m[5] = a21;
    m[6] = a02, m[7] = a12, m[8] = a22;
}

template <class T>
TERVALO_FACTOR_INLINE Mat3<T> rows3(T a00, T a01, T a02, T a10, T a11, T a12, T a20, T a21, T a22) {
    Mat3<T> m;
    storeRows3(m.data(), a00, a01, a02, a10, a11, a12, a20, a21, a22);
    return m;
}

// A 4x4 matrix given by rows.
template <class T>
TERVALO_FACTOR_INLINE Mat4<T> rows4(const T (&r)[16]) {
    Mat4<T> m;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m(i, j) = r[4 * i + j];
    }
    return m;
}

// rowMajor<R, C>(buffer) = expression; writes a caller's buffer.
template <int R, int C, class T>
TERVALO_FACTOR_INLINE RowMajorMap<T, R, C> rowMajor(T *data) {
    return RowMajorMap<T, R, C>(data);
}

template <class T>
TERVALO_FACTOR_INLINE Vec3<T> loadVector3(const double *values) {
    return Vec3<T>(T(values[0]), T(values[1]), T(values[2]));
}

template <class T>
TERVALO_FACTOR_INLINE Vec4<T> loadQuaternion(const double *values) {
    return Vec4<T>(T(values[0]), T(values[1]), T(values[2]), T(values[3]));
}

// a - b formed in double from the double values, then rounded.
template <class T>
TERVALO_FACTOR_INLINE Vec3<T> difference3(const double *a, const double *b) {
    return Vec3<T>(T(a[0] - b[0]), T(a[1] - b[1]), T(a[2] - b[2]));
}

template <class T>
TERVALO_FACTOR_INLINE Vec3<T> cross(const Vec3<T> &a, const Vec3<T> &b) {
    return Vec3<T>(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}

template <class T>
TERVALO_FACTOR_INLINE Vec4<T> conjugate(const Vec4<T> &q) {
    return Vec4<T>(-q.x(), -q.y(), -q.z(), q.w());
}

// Hamilton product p (x) q.
template <class T>
TERVALO_FACTOR_INLINE Vec4<T> multiply(const Vec4<T> &p, const Vec4<T> &q) {
    const Vec3<T> pv = p.template head<3>(), qv = q.template head<3>();
    Vec4<T> r;
    r.template head<3>() = p.w() * qv + q.w() * pv + cross(pv, qv);
    r.w() = p.w() * q.w() - pv.dot(qv);
    return r;
}

// rot(q, a) = a + w t + v x t with t = 2 v x a; the unit-quaternion rotation.
template <class T>
TERVALO_FACTOR_INLINE Vec3<T> rotate(const Vec4<T> &q, const Vec3<T> &a) {
    const Vec3<T> v = q.template head<3>();
    const Vec3<T> t = T(2) * cross(v, a);
    return a + q.w() * t + cross(v, t);
}

// M(q): the matrix of rot(q, .), the rotation matrix in unit form.
template <class T>
TERVALO_FACTOR_INLINE Mat3<T> unitRotationMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    return rows3<T>(T(1) - T(2) * (y * y + z * z), T(2) * (x * y - z * w), T(2) * (x * z + y * w),
                    T(2) * (x * y + z * w), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - x * w),
                    T(2) * (x * z - y * w), T(2) * (y * z + x * w), T(1) - T(2) * (x * x + y * y));
}

// q (x) p = QL(q) p.
template <class T>
TERVALO_FACTOR_INLINE Mat4<T> leftProductMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    return rows4<T>({w, -z, y, x,
                     z, w, -x, y,
                     -y, x, w, z,
                     -x, -y, -z, w});
}

// p (x) q = QR(q) p.
template <class T>
TERVALO_FACTOR_INLINE Mat4<T> rightProductMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    return rows4<T>({w, z, -y, x,
                     -z, w, x, y,
                     y, -x, w, z,
                     -x, -y, -z, w});
}

// diag(-1, -1, -1, 1) applied on the right: the derivative of q* by q.
template <class T, int R>
TERVALO_FACTOR_INLINE Eigen::Matrix<T, R, 4> timesConjugateDerivative(const Eigen::Matrix<T, R, 4> &m) {
    Eigen::Matrix<T, R, 4> r = m;
    r.template leftCols<3>() *= T(-1);
    return r;
}

// The homogeneous rotation matrix R(q) (|q|^2 times the rotation) and its
// derivative by x, y, z, w: column j of `derivative` is dR/dq_j stacked
// column by column.
template <class T>
TERVALO_FACTOR_INLINE Mat3<T> rotationWithDerivative(const Vec4<T> &q, Mat94<T> &derivative) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    util::storeHomogeneousRotationDerivatives(derivative.col(3).data(), derivative.col(0).data(),
                                              derivative.col(1).data(), derivative.col(2).data(), w,
                                              x, y, z);
    return util::homogeneousRotation(w, x, y, z);
}

// dR/dq_j out of the stacked derivative.
template <class T>
TERVALO_FACTOR_INLINE Eigen::Map<const Mat3<T>> rotationDerivative(const Mat94<T> &derivative, int j) {
    return Eigen::Map<const Mat3<T>>(derivative.col(j).data());
}

// Rotation vector of q (its sign does not matter) and, optionally, its
// derivative by x, y, z, w. Near the identity (|w| >= 0.99999) the
// small-angle form 2 v.
template <class T>
TERVALO_FACTOR_INLINE Vec3<T> log(const Vec4<T> &q, Mat34<T> *jacobian) {
    const Vec3<T> v = q.template head<3>();
    const T w = q.w();
    const T sign = w < T(0) ? T(-1) : T(1);
    const T absW = std::abs(w);
    T k, kByW;
    if (absW < constant<T>(0.99999f, 0.99999)) {
        const T theta = std::acos(absW);
        const T s = std::sqrt(T(1) - w * w);
        k = T(2) * sign * theta / s;
        kByW = T(2) * sign * w * theta * std::pow(s * s, T(-1.5)) - T(2) / (s * s);
    } else {
        k = T(2) * sign;
        kByW = T(0);
    }
    if (jacobian) {
        jacobian->template leftCols<3>() = k * Mat3<T>::Identity();
        jacobian->col(3) = kByW * v;
    }
    return k * v;
}

// e(a, b) = Log(b* (x) a) / 2 and, optionally, its derivative by a.
template <class T>
TERVALO_FACTOR_INLINE Vec3<T> errorVector(const Vec4<T> &a, const Vec4<T> &b, Mat34<T> *jacobian) {
    const Vec4<T> bConjugate = conjugate(b);
    const Vec4<T> r = multiply(bConjugate, a);
    const T half = constant<T>(0.5f, 0.5);
    if (!jacobian) return half * log<T>(r, nullptr);
    Mat34<T> logJacobian;
    const Vec3<T> e = half * log<T>(r, &logJacobian);
    *jacobian = half * logJacobian * leftProductMatrix(bConjugate);
    return e;
}

} // namespace aft::math

#undef TERVALO_FACTOR_INLINE

// The two precisions of a record's evaluate, instantiated where it is defined.
#define TERVALO_EVALUATE_TWINS(Record)                                                                       \
    template bool Record::evaluate<double>(const Record &, const double *const *, double *, double **);     \
    template bool Record::evaluate<float>(const Record &, const double *const *, float *, float **);
#define TERVALO_EVALUATE_TWINS_WITH_NOISE(Record)                                                            \
    template bool Record::evaluate<double>(const Record &, const slam::NoiseParameters &, const double *const *, \
                                           double *, double **);                                             \
    template bool Record::evaluate<float>(const Record &, const slam::NoiseParameters &, const double *const *,  \
                                          float *, float **);

#endif
