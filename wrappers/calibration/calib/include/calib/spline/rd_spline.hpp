#ifndef TERVALO_CALIB_SPLINE_RD_SPLINE_HPP
#define TERVALO_CALIB_SPLINE_RD_SPLINE_HPP

// calib::RdSpline, the position half of the camera-IMU calibration's
// trajectory: a uniform B-spline of order 5 over 3-D control points, one per
// knot, knots `spacing` ns apart from the start time. Evaluates the position
// and its first two time derivatives (per second), each optionally with the
// weights of the five knots it blends. Owned by calib::Se3Spline; the spline
// optimiser resizes and moves the knots, evaluations only read. One thread
// at a time; evaluations allocate nothing.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "calib/spline/spline_basis.hpp"

namespace calib {

class RdSpline : public UniformSplineKnots<Eigen::Vector3d> {
public:
    // d value / d knot(start_idx + i) = knot_weights[i] * I (the weights
    // include 1 / spacing^D for the D-th derivative).
    struct JacobianStruct {
        std::size_t start_idx = 0;
        SplineVector knot_weights = SplineVector::Zero();
    };

    RdSpline(std::int64_t spacing_ns, std::int64_t start_t_ns);

    // D = 0 position, 1 velocity (per s), 2 acceleration (per s^2). The time
    // must lie in [minTimeNs(), maxTimeNs()] (checked).
    template <int D>
    Eigen::Vector3d evaluate(std::int64_t time_ns, JacobianStruct *J = nullptr) const {
        static_assert(D >= 0 && D <= 2, "position, velocity or acceleration");
        return evaluateDerivative(D, time_ns, J);
    }
    Eigen::Vector3d evaluateDerivative(int derivative, std::int64_t time_ns,
                                       JacobianStruct *J) const;
};

} // namespace calib

#endif
