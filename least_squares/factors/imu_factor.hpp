#ifndef TERVALO_LEAST_SQUARES_FACTORS_IMU_FACTOR_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_IMU_FACTOR_HPP

// Residual kind 10: two consecutive key-frame states tied by one IMU sample
// held constant over dt (first-order step; biases as random walks). The
// record holds the measurement only; weights and gravity come from the
// problem's noise parameters. Plain record, pure evaluator in the convention
// of reprojection_factors.hpp.

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/problem_adapter.hpp"

// Residuals: position 0-2, velocity 3-5, rotation 6-8, accelerometer bias
// 9-11, gyroscope bias 12-14. Velocity-and-biases blocks hold velocity,
// gyroscope bias, accelerometer bias; world gravity is (0, 0, -gravityNorm).
struct slam::ProblemAdapter::ResidualBlock::ImuFactor {
    static constexpr int KIND = 10;
    static constexpr int RESIDUALS = 15;
    static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 9, 3, 4, 9};

    // Seconds from the first key frame to the second; positive (the problem
    // construction skips others).
    float dt = 0.0f;
    // Gyroscope (rad/s) and accelerometer (m/s^2) readings, body frame.
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    // Position, orientation, velocity-and-biases of the earlier key frame,
    // then of the later one.
    std::array<double *, 6> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const ImuFactor &record, const slam::NoiseParameters &noise,
                         const double *const *parameters, T *residuals, std::type_identity_t<T> **jacobians);
};

#endif
