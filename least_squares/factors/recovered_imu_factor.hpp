#ifndef TERVALO_LEAST_SQUARES_FACTORS_RECOVERED_IMU_FACTOR_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_RECOVERED_IMU_FACTOR_HPP

// aft::NonLinearRecoveredImuFactor, residual kind 11: the inertial constraint
// between two consecutive key-frame states in linearised Gaussian form,
// r = coefficients h(x) + offset, where h (23 values) follows the states
// exactly in the parts that rotate (gravity direction, relative rotation,
// position and velocity changes in the first key frame) and is linear in the
// biases. Made by IMU pre-integration and factor merging; a plain value (about
// 3 KB) copied by the map and the problems. Pure evaluator in the convention
// of reprojection_factors.hpp.
//
// h: 0-1 basis^T rot(q1*, (0, 0, -1)); 2-4 e(q1* (x) q2, referenceRotation);
// 5-7 rot(q1*, p2 - p1 - dt v1); 8-10 rot(q1*, v2 - v1); 11-13 gyroscope bias
// 1; 14-16 accelerometer bias 1; 17-19 gyroscope bias 2; 20-22 accelerometer
// bias 2.

#include <array>
#include <type_traits>

#include <Eigen/Core>

namespace aft {

struct NonLinearRecoveredImuFactor {
    static constexpr int KIND = 11;
    static constexpr int RESIDUALS = 15;
    static constexpr int STATE_FUNCTION_SIZE = 23;
    static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};

    // q1* (x) q2 at the linearisation point, (x, y, z, w).
    Eigen::Vector4d referenceRotation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    // Two orthonormal columns perpendicular to the gravity direction seen
    // from the first key frame at the linearisation point.
    Eigen::Matrix<double, 3, 2> gravityBasis = Eigen::Matrix<double, 3, 2>::Zero();
    Eigen::Matrix<double, 15, 23> coefficients = Eigen::Matrix<double, 15, 23>::Zero();
    Eigen::Matrix<double, 15, 1> offset = Eigen::Matrix<double, 15, 1>::Zero();
    // Seconds from the first key frame to the second.
    float dt = 0.0f;
    // Position, orientation, velocity-and-biases of the earlier key frame,
    // then of the later one.
    std::array<double *, 6> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const NonLinearRecoveredImuFactor &record, const double *const *parameters,
                         T *residuals, std::type_identity_t<T> **jacobians);
};

} // namespace aft

#endif
