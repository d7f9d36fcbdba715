#ifndef TERVALO_LEAST_SQUARES_FACTORS_VIO_FACTOR_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_VIO_FACTOR_HPP

// Residual kind 12: what the odometry knew about the motion between two key
// frames when it marginalised its window, as a linearised Gaussian
// r = coefficients h(x) + offset over 26 relative coordinates h that do not
// change when both states move by a common translation or turn about the
// vertical. Made by the VIO factor recoverer and kept by the map; a plain
// value (about 6 KB). Pure evaluator in the convention of
// reprojection_factors.hpp.
//
// h: 0-1 basis^T rot(q1*, (0, 0, -1)); 2-4 rot(q1*, p2 - p1); 5-7
// rot(q1*, v2 - v1); 8-10 rot(q1*, v1); 11-13 e(q1* (x) q2,
// referenceRotation); 14-16 gyroscope bias 1; 17-19 accelerometer bias 1;
// 20-22 gyroscope bias 2; 23-25 accelerometer bias 2.

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "least_squares/problem/problem_adapter.hpp"

struct slam::ProblemAdapter::ResidualBlock::VioFactor {
    static constexpr int KIND = 12;
    static constexpr int RESIDUALS = 26;
    static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};

    // q1* (x) q2 at the linearisation point, (x, y, z, w).
    Eigen::Vector4d referenceRotation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    // Two unit columns orthogonal to each other and to the gravity direction
    // seen from the first key frame at the linearisation point.
    Eigen::Matrix<double, 3, 2> gravityBasis = Eigen::Matrix<double, 3, 2>::Zero();
    // coefficients^T coefficients is the information of h.
    Eigen::Matrix<double, 26, 26> coefficients = Eigen::Matrix<double, 26, 26>::Zero();
    Eigen::Matrix<double, 26, 1> offset = Eigen::Matrix<double, 26, 1>::Zero();
    // Position, orientation, velocity-and-biases of the first key frame, then
    // of the second.
    std::array<double *, 6> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const VioFactor &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

#endif
