/*
 * Builds the constant matrices of a uniform B-spline and maps a time to its segment and the
 * fraction u within it. Callers multiply a basis matrix by the time polynomial to get one weight
 * per knot, and scale derivatives by the inverse spacing powers.
 */
#include "calib/spline/spline_basis.hpp"

#include <cmath>
#include <iostream>

#include "calib/utils/assertion.hpp"

namespace calib {

namespace {

double binomial(int n, int k) {
    double result = 1.0;
    for (int i = 1; i <= k; ++i) {
        // Multiplying before dividing keeps each intermediate value a whole number: for C(5, 2)
        // the result goes 1, 4, 10.
        result = result * double(n - k + i) / double(i);
    }
    return result;
}

SplineMatrix buildDerivativeCoeffs() {
    SplineMatrix m = SplineMatrix::Zero();
    m.row(0).setOnes();
    for (int d = 0; d + 1 < SPLINE_ORDER; ++d) {
        for (int p = d; p < SPLINE_ORDER; ++p) {
            // Row d holds the factors of the d-th derivative of u^p. The factor is 0 at p = d,
            // which clears the constant term; for order 5, row 2 is 0 0 2 6 12.
            m(d + 1, p) = double(p - d) * m(d, p);
        }
    }
    return m;
}

// 24 times the basis: integer-valued, divided by 4! by the callers.
SplineMatrix buildIntegerBasis() {
    constexpr int degree = SPLINE_ORDER - 1;
    SplineMatrix m;
    for (int j = 0; j < SPLINE_ORDER; ++j) {
        for (int i = 0; i < SPLINE_ORDER; ++i) {
            double sum = 0.0;
            for (int s = j; s < SPLINE_ORDER; ++s) {
                const double sign = (s - j) % 2 == 0 ? 1.0 : -1.0;
                // The last term relies on pow(0, 0) being 1. For j = 0, i = 0 the sum is 256 - 405
                // + 160 - 10 + 0 = 1, a weight of 1/24.
                sum += sign * binomial(SPLINE_ORDER, s - j) * std::pow(double(degree - s), degree - i);
            }
            m(j, i) = binomial(degree, i) * sum;
        }
    }
    return m;
}

SplineMatrix buildCumulativeBasis() {
    SplineMatrix integer = buildIntegerBasis();
    for (int j = 0; j < SPLINE_ORDER; ++j) {
        for (int k = j + 1; k < SPLINE_ORDER; ++k) {
            // Rows below j are still unsummed at this point, so going upwards in j makes the
            // in-place sum correct.
            integer.row(j) += integer.row(k);
        }
    }
    return integer / 24.0;
}

// Built at load time, before any spline exists.
const SplineMatrix DERIVATIVE_COEFFS = buildDerivativeCoeffs();
const SplineMatrix BASIS = buildIntegerBasis() / 24.0;
const SplineMatrix CUMULATIVE_BASIS = buildCumulativeBasis();

} // namespace

const SplineMatrix &splineDerivativeCoeffs() { return DERIVATIVE_COEFFS; }
const SplineMatrix &splineBasisMatrix() { return BASIS; }
const SplineMatrix &splineCumulativeBasisMatrix() { return CUMULATIVE_BASIS; }

SplineVector splineTimePolynomial(int derivative, double u) {
    SplineVector p = SplineVector::Zero();
    double power = 1.0;
    for (int i = derivative; i < SPLINE_ORDER; ++i) {
        // Entries below the derivative order stay 0. Derivative 1 at u = 0.5 gives 0, 1, 1, 0.75,
        // 0.5 for order 5.
        p(i) = DERIVATIVE_COEFFS(derivative, i) * power;
        power *= u;
    }
    return p;
}

SplineVector splineInverseSpacingPowers(std::int64_t spacing_ns) {
    SplineVector powers;
    powers(0) = 1.0;
    // Per second, not per nanosecond: a spacing of 10,000,000 ns gives 100, then 10,000 for the
    // second power.
    powers(1) = 1e9 / double(spacing_ns);
    for (int i = 2; i < SPLINE_ORDER; ++i) {
        powers(i) = powers(i - 1) * powers(1);
    }
    return powers;
}

SplineSegment splineSegment(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t spacing_ns,
                            std::size_t knotCount) {
    const std::int64_t st_ns = time_ns - start_t_ns;
    if (st_ns < 0) {
        std::cerr << "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns
                  << std::endl;
        CALIB_ASSERT(st_ns >= 0);
    }
    const std::int64_t s = st_ns / spacing_ns;
    if (s < 0) {
        std::cerr << "s " << s << std::endl;
        CALIB_ASSERT(s >= 0);
    }
    constexpr int N = SPLINE_ORDER;
    // A segment needs N knots from s on. With start 0, spacing 10 and time 25, s is 2 and u is
    // 0.5, so order 5 needs at least 7 knots.
    if (std::size_t(s + N) > knotCount) {
        std::cerr << "s " << s << " N " << N << " knots.size() " << knotCount << std::endl;
        abortOnFailedAssertion("size_t(s + N) <= knots_.size()", __PRETTY_FUNCTION__, __FILE__,
                               __LINE__);
    }
    // The remainder is taken in integers, so large timestamps lose no precision and u stays in [0,
    // 1).
    return {s, double(st_ns % spacing_ns) / double(spacing_ns)};
}

} // namespace calib
