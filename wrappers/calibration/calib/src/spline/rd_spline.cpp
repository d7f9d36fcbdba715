/*
 * Evaluates a vector-valued uniform B-spline, or one of its time derivatives, as a weighted sum of
 * SPLINE_ORDER consecutive knots.
 */
#include "calib/spline/rd_spline.hpp"

namespace calib {

RdSpline::RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : UniformSplineKnots(spacing_ns, start_t_ns) {}

Eigen::Vector3d RdSpline::evaluateDerivative(int derivative, std::int64_t time_ns,
                                             JacobianStruct *J) const {
    const SplineSegment seg = segment(time_ns);
    // The polynomial is differentiated by u, the fraction of a segment; the spacing power converts
    // that to per-second units.
    const SplineVector weights = inv_spacing_powers_(derivative) * splineBasisMatrix() *
                                 splineTimePolynomial(derivative, seg.u);
    Eigen::Vector3d result = Eigen::Vector3d::Zero();
    for (int i = 0; i < SPLINE_ORDER; ++i) {
        result += weights(i) * knots_[std::size_t(seg.start_index + i)];
    }
    if (J) {
        // The result is linear in the knots, so one scalar weight per knot is the whole Jacobian.
        J->start_idx = std::size_t(seg.start_index);
        J->knot_weights = weights;
    }
    return result;
}

} // namespace calib
