#ifndef TERVALO_AFT_FACTORS_FACTOR_MATH_HPP
#define TERVALO_AFT_FACTORS_FACTOR_MATH_HPP

// Fixed-size building blocks of the factor evaluators, templated on the
// precision: Hamilton products of quaternions stored (x, y, z, w), rotations,
// the homogeneous rotation matrix with its derivatives, the logarithm and the
// error vector, and views of caller buffers as row-major Jacobians. Included
// by the factor sources only (public forms: quaternion_helpers.hpp). Pure and
// allocation-free.

#include <cmath>
#include <type_traits>

#include <Eigen/Core>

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

// rowMajor<R, C>(buffer) = expression; writes a caller's buffer.
template <int R, int C, class T>
inline RowMajorMap<T, R, C> rowMajor(T *data) {
    return RowMajorMap<T, R, C>(data);
}

template <class T>
inline Vec3<T> loadVector3(const double *values) {
    return Vec3<T>(T(values[0]), T(values[1]), T(values[2]));
}

template <class T>
inline Vec4<T> loadQuaternion(const double *values) {
    return Vec4<T>(T(values[0]), T(values[1]), T(values[2]), T(values[3]));
}

// a - b formed in double from the double values, then rounded.
template <class T>
inline Vec3<T> difference3(const double *a, const double *b) {
    return Vec3<T>(T(a[0] - b[0]), T(a[1] - b[1]), T(a[2] - b[2]));
}

template <class T>
inline Vec3<T> cross(const Vec3<T> &a, const Vec3<T> &b) {
    return Vec3<T>(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}

template <class T>
inline Vec4<T> conjugate(const Vec4<T> &q) {
    return Vec4<T>(-q.x(), -q.y(), -q.z(), q.w());
}

// Hamilton product p (x) q.
template <class T>
inline Vec4<T> multiply(const Vec4<T> &p, const Vec4<T> &q) {
    const Vec3<T> pv = p.template head<3>(), qv = q.template head<3>();
    Vec4<T> r;
    r.template head<3>() = p.w() * qv + q.w() * pv + cross(pv, qv);
    r.w() = p.w() * q.w() - pv.dot(qv);
    return r;
}

// rot(q, a) = a + w t + v x t with t = 2 v x a; the unit-quaternion rotation.
template <class T>
inline Vec3<T> rotate(const Vec4<T> &q, const Vec3<T> &a) {
    const Vec3<T> v = q.template head<3>();
    const Vec3<T> t = T(2) * cross(v, a);
    return a + q.w() * t + cross(v, t);
}

// M(q): the matrix of rot(q, .), the rotation matrix in unit form.
template <class T>
inline Mat3<T> unitRotationMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Mat3<T> m;
    m << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - z * w), T(2) * (x * z + y * w),
         T(2) * (x * y + z * w), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - x * w),
         T(2) * (x * z - y * w), T(2) * (y * z + x * w), T(1) - T(2) * (x * x + y * y);
    return m;
}

// q (x) p = QL(q) p.
template <class T>
inline Mat4<T> leftProductMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Mat4<T> m;
    m << w, -z, y, x,
         z, w, -x, y,
         -y, x, w, z,
         -x, -y, -z, w;
    return m;
}

// p (x) q = QR(q) p.
template <class T>
inline Mat4<T> rightProductMatrix(const Vec4<T> &q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Mat4<T> m;
    m << w, z, -y, x,
         -z, w, x, y,
         y, -x, w, z,
         -x, -y, -z, w;
    return m;
}

// diag(-1, -1, -1, 1) applied on the right: the derivative of q* by q.
template <class T, int R>
inline Eigen::Matrix<T, R, 4> timesConjugateDerivative(const Eigen::Matrix<T, R, 4> &m) {
    Eigen::Matrix<T, R, 4> r = m;
    r.template leftCols<3>() *= T(-1);
    return r;
}

// The homogeneous rotation matrix R(q) (|q|^2 times the rotation) and its
// derivative by x, y, z, w: column j of `derivative` is dR/dq_j stacked
// column by column.
template <class T>
inline Mat3<T> rotationWithDerivative(const Vec4<T> &q, Mat94<T> &derivative) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Mat3<T> r;
    r << w * w + x * x - y * y - z * z, T(2) * (x * y - w * z), T(2) * (x * z + w * y),
         T(2) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2) * (y * z - w * x),
         T(2) * (x * z - w * y), T(2) * (y * z + w * x), w * w - x * x - y * y + z * z;
    const T x2 = T(2) * x, y2 = T(2) * y, z2 = T(2) * z, w2 = T(2) * w;
    Eigen::Map<Mat3<T>>(derivative.col(0).data()) << x2, y2, z2, y2, -x2, -w2, z2, w2, -x2;
    Eigen::Map<Mat3<T>>(derivative.col(1).data()) << -y2, x2, w2, x2, y2, z2, -w2, z2, -y2;
    Eigen::Map<Mat3<T>>(derivative.col(2).data()) << -z2, -w2, x2, w2, -z2, y2, x2, y2, z2;
    Eigen::Map<Mat3<T>>(derivative.col(3).data()) << w2, -z2, y2, z2, w2, -x2, -y2, x2, w2;
    return r;
}

// dR/dq_j out of the stacked derivative.
template <class T>
inline Eigen::Map<const Mat3<T>> rotationDerivative(const Mat94<T> &derivative, int j) {
    return Eigen::Map<const Mat3<T>>(derivative.col(j).data());
}

// Rotation vector of q (its sign does not matter) and, optionally, its
// derivative by x, y, z, w. Near the identity (|w| >= 0.99999) the
// small-angle form 2 v.
template <class T>
inline Vec3<T> log(const Vec4<T> &q, Mat34<T> *jacobian) {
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
inline Vec3<T> errorVector(const Vec4<T> &a, const Vec4<T> &b, Mat34<T> *jacobian) {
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

#endif
