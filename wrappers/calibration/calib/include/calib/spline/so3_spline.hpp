#ifndef TERVALO_CALIB_SPLINE_SO3_SPLINE_HPP
#define TERVALO_CALIB_SPLINE_SO3_SPLINE_HPP

// calib::So3Spline, the orientation half of the camera-IMU calibration's
// trajectory: a cumulative uniform B-spline of order 5 on SO(3), one rotation
// knot per `spacing` ns from the start time. Evaluates the orientation (body
// to reference frame) and the body angular velocity, each optionally with its
// derivative by the five knots it blends. Knot increments and the result's
// perturbation are both left-multiplied: R <- Exp(d) R. Owned by
// calib::Se3Spline; one thread at a time; evaluations allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "calib/lie/so3.hpp"
#include "calib/spline/spline_basis.hpp"

namespace calib {

class So3Spline : public UniformSplineKnots<lie::SO3> {
public:
    // knot_blocks[i] = d result / d increment of knot(start_idx + i).
    struct JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix3d, SPLINE_ORDER> knot_blocks;
    };

    So3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns);

    // The orientation at a time in [minTimeNs(), maxTimeNs()] (checked).
    lie::SO3 evaluate(std::int64_t time_ns, JacobianStruct *J = nullptr) const;
    // The angular velocity in the body frame, rad/s.
    Eigen::Vector3d velocityBody(std::int64_t time_ns) const { return velocityBody(time_ns, nullptr); }
    Eigen::Vector3d velocityBody(std::int64_t time_ns, JacobianStruct *J) const;
};

} // namespace calib

#endif
