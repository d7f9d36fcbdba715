#include "util/inertial_math.hpp"

#include <unsupported/Eigen/MatrixFunctions>

namespace util {
namespace {

// Omega(omega) q = (0, omega) * q for q = (w, x, y, z).
Eigen::Matrix4d omegaMatrix(const Eigen::Vector3d &omega) {
    const double a = omega.x(), b = omega.y(), c = omega.z();
    Eigen::Matrix4d result;
    result << 0.0, -a, -b, -c,
              a, 0.0, -c, b,
              b, c, 0.0, -a,
              c, -b, a, 0.0;
    return result;
}

Eigen::Matrix4d commutator(const Eigen::Matrix4d &x, const Eigen::Matrix4d &y) {
    return x * y - y * x;
}

} // namespace

Eigen::Matrix4d quaternionTransitionMatrix(const Eigen::Vector3d &omega, double dt,
                                           std::array<Eigen::Matrix4d, 3> *derivatives) {
    const Eigen::Matrix4d m = (-0.5 * dt) * omegaMatrix(omega);
    const Eigen::Matrix4d transition = m.exp();
    if (derivatives) {
        for (int k = 0; k < 3; ++k) {
            // M is linear in omega, so its derivative is M of the unit axis.
            const Eigen::Matrix4d dk = (-0.5 * dt) * omegaMatrix(Eigen::Vector3d::Unit(k));
            const Eigen::Matrix4d first = commutator(m, dk);
            (*derivatives)[k] =
                transition * (dk - 0.5 * first + (1.0 / 6.0) * commutator(m, first));
        }
    }
    return transition;
}

} // namespace util
