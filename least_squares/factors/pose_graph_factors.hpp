#ifndef TERVALO_LEAST_SQUARES_FACTORS_POSE_GRAPH_FACTORS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_POSE_GRAPH_FACTORS_HPP

// Residual kinds 4 and 5: two key-frame poses tied by a measured relative
// pose, plainly (kind 4) or with an optimised weight in [0, 1] that can switch
// the link off at a price (kind 5). Plain records and pure evaluators in the
// convention of reprojection_factors.hpp.

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "least_squares/problem/problem_adapter.hpp"

// Kind 4. The measurement is the first pose expressed in the frame of the
// second; residual W (translation error, 2 vec(rotation error quaternion)).
struct slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint {
    static constexpr int KIND = 4;
    static constexpr int RESIDUALS = 6;
    static constexpr std::array<int, 4> BLOCK_SIZES{3, 4, 3, 4};

    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    // Quaternion (x, y, z, w).
    Eigen::Vector4d rotation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    // Rows and columns: translation x, y, z, rotation x, y, z.
    Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
    // Position 1, orientation 1, position 2, orientation 2.
    std::array<double *, 4> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const PoseGraphConstraint &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 5: kind 4 scaled by the weight block s, plus weightPrior (1 - s).
struct slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint {
    static constexpr int KIND = 5;
    static constexpr int RESIDUALS = 7;
    static constexpr std::array<int, 5> BLOCK_SIZES{3, 4, 3, 4, 1};

    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Vector4d rotation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    Eigen::Matrix<float, 6, 6> weight = Eigen::Matrix<float, 6, 6>::Identity();
    float weightPrior = 0.0f;
    // Position 1, orientation 1, position 2, orientation 2, weight (1 value).
    std::array<double *, 5> blocks{};

    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const RobustPoseGraphConstraint &record, const double *const *parameters,
                         T *residuals, std::type_identity_t<T> **jacobians);
};

#endif
