#ifndef TERVALO_CALIB_SPLINE_SPLINE_BASIS_HPP
#define TERVALO_CALIB_SPLINE_SPLINE_BASIS_HPP

// What the calibration's uniform B-splines of order 5 (degree 4) share: the
// blending matrices, the time polynomial and the step that turns a time into
// a knot segment. The matrices are built once at load time and read-only
// afterwards, so any thread may read them.

#include <cstddef>
#include <cstdint>
#include <deque>

#include <Eigen/Core>
#include <Eigen/StdDeque>

namespace calib {

// Every evaluation blends this many consecutive knots.
inline constexpr int SPLINE_ORDER = 5;

using SplineMatrix = Eigen::Matrix<double, SPLINE_ORDER, SPLINE_ORDER>;
using SplineVector = Eigen::Matrix<double, SPLINE_ORDER, 1>;

// (d, p) = p! / (p - d)! for p >= d, else 0: the coefficient of u^(p-d) in
// the d-th derivative of u^p.
const SplineMatrix &splineDerivativeCoeffs();
// Row j = knot j of a segment, column i = power of u.
const SplineMatrix &splineBasisMatrix();
// The basis with row j replaced by the sum of rows j..4 (cumulative form of
// the rotation spline).
const SplineMatrix &splineCumulativeBasisMatrix();

// Entry i = derivative_coeffs(D, i) u^(i-D) for i >= D, else 0.
SplineVector splineTimePolynomial(int derivative, double u);

// Powers 0..4 of 1e9 / spacing_ns (the inverse spacing in 1/s).
SplineVector splineInverseSpacingPowers(std::int64_t spacing_ns);

// The knot segment of a time: the first of the five knots used and the
// normalised time u in [0, 1). A time before the start or past the last
// full segment is a broken invariant of the caller: the values are printed
// to standard error and the consistency check fails.
struct SplineSegment {
    std::int64_t start_index;
    double u;
};
SplineSegment splineSegment(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t spacing_ns,
                            std::size_t knotCount);

// The last time that splineSegment accepts: start + (knots - 4) spacing - 1.
inline std::int64_t splineMaxTimeNs(std::int64_t start_t_ns, std::int64_t spacing_ns,
                                    std::size_t knotCount) {
    return start_t_ns + (std::int64_t(knotCount) - (SPLINE_ORDER - 1)) * spacing_ns - 1;
}

// What both member splines of the trajectory share: one knot per `spacing`
// ns from the start time, in a deque of separately allocated knots (resizing
// never moves a knot), the time bounds and the segment of a time.
template <typename Knot>
class UniformSplineKnots {
public:
    using Knots = std::deque<Knot, Eigen::aligned_allocator<Knot>>;

    UniformSplineKnots(std::int64_t spacing_ns, std::int64_t start_t_ns)
        : spacing_ns_(spacing_ns), start_t_ns_(start_t_ns),
          inv_spacing_powers_(splineInverseSpacingPowers(spacing_ns)) {}

    Knots &getKnots() { return knots_; }
    const Knots &getKnots() const { return knots_; }

    std::int64_t minTimeNs() const { return start_t_ns_; }
    std::int64_t maxTimeNs() const { return splineMaxTimeNs(start_t_ns_, spacing_ns_, knots_.size()); }
    std::int64_t spacingNs() const { return spacing_ns_; }
    void setStartTimeNs(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

protected:
    SplineSegment segment(std::int64_t time_ns) const {
        return splineSegment(time_ns, start_t_ns_, spacing_ns_, knots_.size());
    }

    Knots knots_;
    std::int64_t spacing_ns_;
    std::int64_t start_t_ns_;
    SplineVector inv_spacing_powers_;
};

} // namespace calib

#endif
