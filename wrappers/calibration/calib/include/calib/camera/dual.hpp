#ifndef TERVALO_CALIB_CAMERA_DUAL_HPP
#define TERVALO_CALIB_CAMERA_DUAL_HPP

// calib::Dual<N>, a forward-mode dual number: a value and its N partial
// derivatives. The Kannala-Brandt 18 model differentiates its distortion with
// it (N = 3 by the camera-frame point, N = 22 by the intrinsics). Only the
// operations that distortion needs. Plain value; any thread.

#include <cmath>

#include <Eigen/Core>

namespace calib {

template <int N>
struct Dual {
    using Gradient = Eigen::Matrix<double, N, 1>;

    double v = 0.0;
    Gradient d = Gradient::Zero();

    Dual() = default;
    // A constant: all derivatives 0.
    Dual(double value) : v(value) {}  // NOLINT: constants mix freely with duals
    Dual(double value, const Gradient &gradient) : v(value), d(gradient) {}

    // The independent variable `slot`: derivative 1 there, 0 elsewhere.
    static Dual variable(double value, int slot) {
        Dual x(value);
        x.d(slot) = 1.0;
        return x;
    }
};

template <int N>
Dual<N> operator+(const Dual<N> &a, const Dual<N> &b) {
    return Dual<N>(a.v + b.v, a.d + b.d);
}
template <int N>
Dual<N> operator+(const Dual<N> &a, double s) {
    return Dual<N>(a.v + s, a.d);
}
template <int N>
Dual<N> operator+(double s, const Dual<N> &a) {
    return a + s;
}
template <int N>
Dual<N> operator-(const Dual<N> &a) {
    return Dual<N>(-a.v, -a.d);
}
template <int N>
Dual<N> operator-(const Dual<N> &a, const Dual<N> &b) {
    return Dual<N>(a.v - b.v, a.d - b.d);
}
template <int N>
Dual<N> operator-(const Dual<N> &a, double s) {
    return Dual<N>(a.v - s, a.d);
}
template <int N>
Dual<N> operator-(double s, const Dual<N> &a) {
    return Dual<N>(s - a.v, -a.d);
}
template <int N>
Dual<N> operator*(const Dual<N> &a, const Dual<N> &b) {
    return Dual<N>(a.v * b.v, a.v * b.d + b.v * a.d);
}
template <int N>
Dual<N> operator*(const Dual<N> &a, double s) {
    return Dual<N>(a.v * s, s * a.d);
}
template <int N>
Dual<N> operator*(double s, const Dual<N> &a) {
    return a * s;
}

template <int N>
Dual<N> sqrt(const Dual<N> &a) {
    const double root = std::sqrt(a.v);
    return Dual<N>(root, a.d / (2.0 * root));
}

// 1 / a.
template <int N>
Dual<N> reciprocal(const Dual<N> &a) {
    return Dual<N>(1.0 / a.v, -a.d / (a.v * a.v));
}

template <int N>
Dual<N> acos(const Dual<N> &a) {
    return Dual<N>(std::acos(a.v), -a.d / std::sqrt(1.0 - a.v * a.v));
}

// The same operations on plain numbers, so that one template serves both.
inline double reciprocal(double a) { return 1.0 / a; }
inline double valueOf(double a) { return a; }
template <int N>
double valueOf(const Dual<N> &a) {
    return a.v;
}

} // namespace calib

#endif
