#ifndef TERVALO_LEAST_SQUARES_FACTORS_POSE_PRIORS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_POSE_PRIORS_HPP

// Residual kinds 8, 9 and 14: priors on one key-frame pose (full pose, the
// world position of a body point, the tilt seen from the body). Plain records
// and pure evaluators in the convention of reprojection_factors.hpp.

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "least_squares/problem/problem_adapter.hpp"

// Kind 8: W (rot(q_m*, p - t_m), 2 vec(q_m* (x) q)).
struct slam::ProblemAdapter::ResidualBlock::PosePrior {
    static constexpr int KIND = 8;
    static constexpr int RESIDUALS = 6;
    static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};

    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Quaternion (x, y, z, w).
    Eigen::Vector4d orientation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    // Rows and columns: translation x, y, z, rotation x, y, z.
    Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
    // Position, orientation.
    std::array<double *, 2> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const PosePrior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 9: W (p + rot(q, leverArm) - position), the measured world position of
// the body point at the lever arm.
struct slam::ProblemAdapter::ResidualBlock::AbsolutePositionPrior {
    static constexpr int KIND = 9;
    static constexpr int RESIDUALS = 3;
    static constexpr std::array<int, 2> BLOCK_SIZES{3, 4};

    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Body coordinates.
    Eigen::Vector3f leverArm = Eigen::Vector3f::Zero();
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    // Position, orientation.
    std::array<double *, 2> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const AbsolutePositionPrior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 14: W B^T rot(q*, direction): the world direction seen from the body,
// across it (rotation about it stays free).
struct slam::ProblemAdapter::ResidualBlock::GravityPrior {
    static constexpr int KIND = 14;
    static constexpr int RESIDUALS = 2;
    static constexpr std::array<int, 1> BLOCK_SIZES{4};

    // Two body-frame vectors (columns).
    Eigen::Matrix<float, 3, 2> basis = Eigen::Matrix<float, 3, 2>::Zero();
    // World coordinates.
    Eigen::Vector3f direction = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    // Orientation.
    std::array<double *, 1> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const GravityPrior &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

#endif
