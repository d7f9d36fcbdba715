#ifndef TERVALO_LEAST_SQUARES_FACTORS_FIXED_SIZE_PRIORS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_FIXED_SIZE_PRIORS_HPP

// Residual kinds on a single parameter block: normal priors on a 3- or
// 4-value block (kinds 6, 7), the velocity-and-biases prior whose weights
// come from the noise parameters (kind 13), and the gauge fix that holds an
// orientation's rotation about z (kind 16), and the time-shift prior (kind
// 20). Plain records and pure evaluators
// in the convention of reprojection_factors.hpp.

#include <array>
#include <type_traits>
#include <cstdint>

#include <Eigen/Core>

#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/problem_adapter.hpp"

// Kind 6: A (x - mean); A is the square root of the prior's information.
struct slam::ProblemAdapter::ResidualBlock::Vector3Prior {
    static constexpr int KIND = 6;
    static constexpr int RESIDUALS = 3;
    static constexpr std::array<int, 1> BLOCK_SIZES{3};

    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Matrix3f matrix = Eigen::Matrix3f::Identity();
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const Vector3Prior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 7: the same on a 4-value block; on an orientation the difference is
// taken on the stored coefficients (q and -q differ).
struct slam::ProblemAdapter::ResidualBlock::Vector4Prior {
    static constexpr int KIND = 7;
    static constexpr int RESIDUALS = 4;
    static constexpr std::array<int, 1> BLOCK_SIZES{4};

    Eigen::Vector4d mean = Eigen::Vector4d::Zero();
    Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const Vector4Prior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 13: W x with W = diag(velocity, gyroscope-bias, accelerometer-bias
// weights) of the noise parameters, or the velocity weight alone.
struct slam::ProblemAdapter::ResidualBlock::VelocityAndBiasPrior {
    static constexpr int KIND = 13;
    static constexpr int RESIDUALS = 9;
    static constexpr std::array<int, 1> BLOCK_SIZES{9};

    // Non-zero: weight the velocity only.
    std::int32_t velocityOnly = 0;
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const VelocityAndBiasPrior &record, const slam::NoiseParameters &noise,
                         const double *const *parameters, T *residuals, std::type_identity_t<T> **jacobians);
};

// Kind 16: gaugeFixWeight times the z component of q (x) reference*, which is
// sin(theta/2) for q the reference turned by theta about z and 0 for turns
// about x or y.
struct slam::ProblemAdapter::ResidualBlock::GaugeFixConstraint {
    static constexpr int KIND = 16;
    static constexpr int RESIDUALS = 1;
    static constexpr std::array<int, 1> BLOCK_SIZES{4};

    // (x, y, z, w).
    Eigen::Vector4f reference = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
    // Orientation.
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const GaugeFixConstraint &record, const slam::NoiseParameters &noise,
                         const double *const *parameters, T *residuals, std::type_identity_t<T> **jacobians);
};

// Kind 20: weight (x - mean) on the one-value time shift.
struct slam::ProblemAdapter::ResidualBlock::TimeShiftPrior {
    static constexpr int KIND = 20;
    static constexpr int RESIDUALS = 1;
    static constexpr std::array<int, 1> BLOCK_SIZES{1};

    double mean = 0.0;
    // 1 / standard deviation (1 / seconds).
    double weight = 1.0;
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const TimeShiftPrior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

#endif
