/*
 * Evaluates a cumulative B-spline on rotations and its body-frame angular velocity. Both start
 * from the segment's first knot and apply the scaled logarithms of the steps between neighbouring
 * knots in turn. The Jacobians refer to left increments, Exp(eta) R, on each knot.
 */
#include "calib/spline/so3_spline.hpp"

#include "calib/lie/so3_jacobians.hpp"

namespace calib {

namespace {
constexpr int SEGMENTS = SPLINE_ORDER - 1;
}

So3Spline::So3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : UniformSplineKnots(spacing_ns, start_t_ns) {}

lie::SO3 So3Spline::evaluate(std::int64_t time_ns, JacobianStruct *J) const {
    const SplineSegment seg = segment(time_ns);
    const std::size_t s = std::size_t(seg.start_index);
    const SplineVector k = splineCumulativeBasisMatrix() * splineTimePolynomial(0, seg.u);

    // The first cumulative weight is 1 for every u, so the first knot enters whole and the loop
    // uses k(1) onwards.
    lie::SO3 result = knots_[s];
    Eigen::Matrix3d carried = Eigen::Matrix3d::Identity();
    for (int j = 0; j < SEGMENTS; ++j) {
        const lie::SO3 &from = knots_[s + j];
        const Eigen::Vector3d delta = (from.inverse() * knots_[s + j + 1]).log();
        const Eigen::Vector3d scaled = k(j + 1) * delta;
        if (J) {
            Eigen::Matrix3d jl, jlInv;
            lie::leftJacobianSO3(scaled, jl);
            lie::leftJacobianInvSO3(delta, jlInv);
            // Effect of the step's later knot on the result. It needs the product before this
            // step, so result is updated only afterwards.
            const Eigen::Matrix3d x =
                k(j + 1) * result.matrix() * jl * jlInv * from.matrix().transpose();
            // A knot ends one step and begins the next with opposite sign. The blocks therefore
            // sum to the identity: turning all knots together turns the result equally.
            J->knot_blocks[j] = carried - x;
            carried = x;
        }
        result = result * lie::SO3::exp(scaled);
    }
    if (J) {
        J->start_idx = s;
        J->knot_blocks[SEGMENTS] = carried;
    }
    return result;
}

Eigen::Vector3d So3Spline::velocityBody(std::int64_t time_ns, JacobianStruct *J) const {
    const SplineSegment seg = segment(time_ns);
    const std::size_t s = std::size_t(seg.start_index);
    const SplineVector k = splineCumulativeBasisMatrix() * splineTimePolynomial(0, seg.u);
    const SplineVector kDot = inv_spacing_powers_(1) * splineCumulativeBasisMatrix() *
                              splineTimePolynomial(1, seg.u);

    std::array<Eigen::Vector3d, SEGMENTS> delta;
    std::array<lie::SO3, SEGMENTS> step;
    for (int j = 0; j < SEGMENTS; ++j) {
        delta[j] = (knots_[s + j].inverse() * knots_[s + j + 1]).log();
        // The negated exponent gives the inverse step, which brings the velocity gathered so far
        // into the frame after step j.
        step[j] = lie::SO3::exp(-k(j + 1) * delta[j]);
    }

    if (!J) {
        Eigen::Vector3d omega = Eigen::Vector3d::Zero();
        for (int j = 0; j < SEGMENTS; ++j) {
            omega = step[j] * omega + kDot(j + 1) * delta[j];
        }
        return omega;
    }

    // after[j]: the product of the steps applied after step j (identity for
    // the last); each step's rotation of omega carries earlier terms forward.
    std::array<Eigen::Matrix3d, SEGMENTS + 1> after;
    after[SEGMENTS - 1] = Eigen::Matrix3d::Identity();
    for (int j = SEGMENTS - 1; j > 0; --j) {
        after[j - 1] = after[j] * step[j].matrix();
    }
    // The loop below adds to two neighbouring blocks per step, so they must start from zero.
    for (Eigen::Matrix3d &block : J->knot_blocks) {
        block.setZero();
    }
    J->start_idx = s;

    Eigen::Vector3d omega = Eigen::Vector3d::Zero();
    for (int j = 0; j < SEGMENTS; ++j) {
        Eigen::Matrix3d jrInv, jr;
        lie::rightJacobianInvSO3(delta[j], jrInv);
        const Eigen::Matrix3d byDelta = jrInv * knots_[s + j + 1].matrix().transpose();
        Eigen::Matrix3d g = kDot(j + 1) * after[j];
        // Second path: delta also changes the step that rotates the earlier velocity. For j = 0
        // that velocity is zero and after[j - 1] does not exist.
        if (j > 0) {
            lie::rightJacobianSO3(-k(j + 1) * delta[j], jr);
            g += k(j + 1) * after[j - 1] * lie::SO3::hat(omega) * jr;
        }
        const Eigen::Matrix3d y = g * byDelta;
        // Equal left increments on both knots leave delta unchanged, hence the opposite signs.
        J->knot_blocks[j] -= y;
        J->knot_blocks[j + 1] += y;
        // Updated last, because the term above needs omega from before this step.
        omega = step[j] * omega + kDot(j + 1) * delta[j];
    }
    return omega;
}

} // namespace calib
