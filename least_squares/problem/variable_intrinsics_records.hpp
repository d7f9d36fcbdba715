#ifndef TERVALO_LEAST_SQUARES_PROBLEM_VARIABLE_INTRINSICS_RECORDS_HPP
#define TERVALO_LEAST_SQUARES_PROBLEM_VARIABLE_INTRINSICS_RECORDS_HPP

// The residual records that only the Ceres implementation of the problem
// takes: observations measured through a camera model whose intrinsics may be
// a parameter block (kinds 2 and 3), and the normal prior on an intrinsics
// block (kind 15). Plain values, copied when a residual block is added; the
// handles and the pointers to the motion record and the projection function
// are not owned and must stay valid while the problem is evaluated.

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "least_squares/problem/problem_adapter.hpp"
#include "least_squares/problem/rolling_shutter_data.hpp"
#include "util/se3.hpp"

// Kind 2: M_w (project(n(c)) - observation), with the camera extrinsics as
// parameter blocks and the intrinsics as the last block.
struct slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableIntrinsics {
    static constexpr int KIND = 2;
    static constexpr int RESIDUALS = 2;

    // Image (camera model) coordinates.
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    // Column by column.
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    // As in kind 0: minus the capture time offset, seconds; 0 for none.
    float timeOffset = 0.0f;
    const slam::RollingShutterData *motion = nullptr;
    // 3 or 4.
    std::int32_t intrinsicsCount = 0;
    const ProjectionFunction *projection = nullptr;
    // Key-frame position, key-frame orientation, map point, camera
    // translation, camera orientation, intrinsics.
    std::array<double *, 6> blocks{};
};

// Kind 3: W (u - o, 1/c_z - d) in image coordinates with the camera
// extrinsics held in the record; the intrinsics block is optional.
struct slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics {
    static constexpr int KIND = 3;
    static constexpr int RESIDUALS = 3;

    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    // Compared with 1 / c_z, the inverse distance along the optical axis.
    float inverseDepth = 0.0f;
    // Rows and columns: image x error, image y error, inverse-depth error.
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    // Body to camera.
    util::SE3 camera;
    // 0 (the projection's own intrinsics, or none), 3 or 4.
    std::int32_t intrinsicsCount = 0;
    // Null: the residual lives on the normalised plane.
    const ProjectionFunction *projection = nullptr;
    float timeOffset = 0.0f;
    const slam::RollingShutterData *motion = nullptr;
    // Key-frame position, key-frame orientation, map point, intrinsics (null
    // when intrinsicsCount is 0).
    std::array<double *, 4> blocks{};
};

// Kind 15: weight (x - b) with b = (1, ..., 1, 0, ..., 0), leadingOnes ones:
// pulls an intrinsics correction towards the identity.
struct slam::ProblemAdapter::ResidualBlock::IntrinsicsPrior {
    static constexpr int KIND = 15;

    float weight = 0.0f;
    // Values of the block.
    std::int32_t count = 0;
    // 0 <= leadingOnes <= count.
    std::int32_t leadingOnes = 0;
    double *block = nullptr;
};

#endif
