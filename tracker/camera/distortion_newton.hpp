#ifndef TERVALO_TRACKER_DISTORTION_NEWTON_HPP
#define TERVALO_TRACKER_DISTORTION_NEWTON_HPP

// Inversion of a lens distortion of normalised image points by Newton's
// method, shared by the perspective camera models. Header-only, no state.

#include <Eigen/Core>

#include "tracker/camera/perspective_division.hpp"

namespace tracker {

// Solves J x = b for a 2x2 J by Cramer's rule (no pivoting needed at this size).
inline Eigen::Vector2d solve2x2(const Eigen::Matrix2d &j, const Eigen::Vector2d &b) {
    const double det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
    return Eigen::Vector2d(j(1, 1) * b.x() - j(0, 1) * b.y(),
                           j(0, 0) * b.y() - j(1, 0) * b.x()) /
           det;
}

// The point whose distortion is `target`, starting from the target itself:
// each step solves with the Jacobian at the estimate for the residual; stops
// when a step is at most 1e-5 long or after 100 steps. `distort(point, J)`
// returns the distorted point and writes its 2x2 Jacobian.
template <typename Distort>
Eigen::Vector2d undistortByNewton(const Eigen::Vector2d &target, const Distort &distort) {
    constexpr int MAX_STEPS = 100;
    constexpr double STEP_TOLERANCE = 1e-5;
    Eigen::Vector2d estimate = target;
    Eigen::Matrix2d jacobian;
    for (int i = 0; i < MAX_STEPS; ++i) {
        const Eigen::Vector2d residual = target - distort(estimate, jacobian);
        const Eigen::Vector2d step = solve2x2(jacobian, residual);
        estimate += step;
        if (step.norm() <= STEP_TOLERANCE) break;
    }
    return estimate;
}

} // namespace tracker

#endif
