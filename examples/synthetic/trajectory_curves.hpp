#ifndef TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_CURVES_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_CURVES_HPP

// Scalar functions of time with their first two derivatives, the building
// blocks of the synthetic trajectories: a smooth start envelope and its
// integral, sines, sums and products. Header-only pure functions.

#include <cmath>

namespace test {

// Value and first two derivatives of a scalar function of time.
struct Curve {
    double value = 0.0;
    double first = 0.0;
    double second = 0.0;
};

inline Curve operator+(const Curve &a, const Curve &b) {
    return {a.value + b.value, a.first + b.first, a.second + b.second};
}

inline Curve operator*(double s, const Curve &c) {
    return {s * c.value, s * c.first, s * c.second};
}

// The quintic smoothstep from 0 (before start) to 1 (after start + duration).
inline Curve envelope(double t, double start, double duration) {
    const double x = (t - start) / duration;
    if (x <= 0.0) return {};
    if (x >= 1.0) return {1.0, 0.0, 0.0};
    const double x2 = x * x, x3 = x2 * x;
    return {x3 * (10.0 - 15.0 * x + 6.0 * x2), 30.0 * x2 * (1.0 - x) * (1.0 - x) / duration,
            60.0 * x * (1.0 - 3.0 * x + 2.0 * x2) / (duration * duration)};
}

// The integral of envelope() from -infinity to t: the distance covered at a
// speed that fades in from rest to 1.
inline Curve envelopeIntegral(double t, double start, double duration) {
    const double x = (t - start) / duration;
    if (x <= 0.0) return {};
    if (x >= 1.0) return {0.5 * duration + (t - start - duration), 1.0, 0.0};
    const double x2 = x * x, x3 = x2 * x, x4 = x3 * x;
    const Curve e = envelope(t, start, duration);
    return {duration * x4 * (2.5 - 3.0 * x + x2), e.value, e.first};
}

inline Curve sine(double t, double amplitude, double frequency, double phase) {
    const double s = std::sin(frequency * t + phase);
    const double c = std::cos(frequency * t + phase);
    return {amplitude * s, amplitude * frequency * c, -amplitude * frequency * frequency * s};
}

// e * g with the product rule.
inline Curve product(const Curve &e, const Curve &g) {
    return {e.value * g.value, e.first * g.value + e.value * g.first,
            e.second * g.value + 2.0 * e.first * g.first + e.value * g.second};
}

} // namespace test

#endif
