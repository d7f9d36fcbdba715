#ifndef TERVALO_LEAST_SQUARES_FACTORS_REPROJECTION_FACTORS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_REPROJECTION_FACTORS_HPP

// Residual kinds 0 and 1: a map point seen by a key frame through one camera,
// on the normalised image plane (kind 0, camera extrinsics as parameter
// blocks) or with the measured depth (kind 1, extrinsics fixed in the record).
// Records are plain values, copied by the problem when added; the handles
// point at caller-owned parameter blocks. The evaluators are pure functions
// (any thread, no allocation); the robust loss is the caller's.
//
// Evaluator convention, shared by every factor kind: parameters holds the
// blocks' current double values in the record's block order; residuals
// receives RESIDUALS values of the evaluator's precision; jacobians is null
// (residuals only) or one pointer per block, each null (skipped) or a
// RESIDUALS x (block size) matrix stored row by row, one column per stored
// value (4 for an orientation). What is written does not depend on which
// other pointers are null.

#include <array>
#include <type_traits>

#include <Eigen/Core>

#include "least_squares/problem/problem_adapter.hpp"
#include "least_squares/problem/rolling_shutter_data.hpp"
#include "util/se3.hpp"

namespace aft {

// Points closer to the image plane than this (camera coordinates, along the
// optical axis) have no reprojection residual.
inline constexpr double MIN_PROJECTION_DEPTH = 1e-6;

} // namespace aft

// Kind 0. Frames: the key-frame pose (p, q) maps body to world, the camera
// transform (t_c, q_c) maps body to camera (+z the optical axis).
struct slam::ProblemAdapter::ResidualBlock::ReprojectionError {
    static constexpr int KIND = 0;
    static constexpr int RESIDUALS = 2;
    static constexpr std::array<int, 5> BLOCK_SIZES{3, 4, 3, 3, 4};

    // The observation on the camera's normalised image plane.
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    // From the normalised-plane error to the residual (column by column).
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    // Minus the time from the key frame's instant to the observation's
    // capture (rolling shutter), seconds; 0 for none.
    float timeOffset = 0.0f;
    // The key frame's camera motion, or null; not owned.
    const slam::RollingShutterData *motion = nullptr;
    // Key-frame position, key-frame orientation, map point, camera
    // translation, camera orientation.
    std::array<double *, 5> blocks{};

    // False, with zero residuals and no Jacobian written, when the point is
    // not in front of the camera (depth <= MIN_PROJECTION_DEPTH or NaN).
    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const ReprojectionError &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians);
};

// Kind 1: the error of the point against the observed viewing ray and of its
// inverse depth.
struct slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth {
    static constexpr int KIND = 1;
    static constexpr int RESIDUALS = 3;
    static constexpr std::array<int, 3> BLOCK_SIZES{3, 4, 3};

    // Rotation taking the observed ray onto the optical axis (column by column).
    Eigen::Matrix3f rayAlignment = Eigen::Matrix3f::Identity();
    // 1 / measured depth.
    float inverseDepth = 0.0f;
    // Rows and columns: x error, y error, inverse-depth error.
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    // Body to camera.
    util::SE3 camera;
    // Key-frame position, key-frame orientation, map point.
    std::array<double *, 3> blocks{};

    // Always true; depths along the ray below 0.001 count as 0.001.
    // T: double, or float for the own solver's single-precision problem.
    template <class T>
    static bool evaluate(const ReprojectionErrorWithDepth &record, const double *const *parameters,
                         T *residuals, std::type_identity_t<T> **jacobians);
};

// Kinds 18 and 19: kinds 0 and 1 with the camera time shift as a sixth
// (fourth) one-value block. The image shows the scene at the key frame's
// time minus the shift: to first order the point's camera coordinates move
// to c + tau (w x c + v), tau = timeOffset + shift, with the observing
// camera's motion (w, v) in its own coordinates. The motion counts as
// known: its dependence on the blocks is second order in tau.
struct slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift {
    static constexpr int KIND = 18;
    static constexpr int RESIDUALS = 2;
    static constexpr std::array<int, 6> BLOCK_SIZES{3, 4, 3, 3, 4, 1};

    // As in kind 0; timeOffset is the rolling-shutter part of tau.
    Eigen::Vector2f observation = Eigen::Vector2f::Zero();
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    float timeOffset = 0.0f;
    // The camera's motion (RollingShutterData's convention, this camera's
    // coordinates); the rolling-shutter fields are not read.
    slam::RollingShutterData motion;
    // The stereo partner: the same point in the same frame set seen by the
    // camera this view was matched from. Such a pair shares most of its
    // pixel error, so with a partner (partnerScale not 0) the residual is
    // this view's error given the partner's,
    // weight diag(partnerScale) (e - diag(partnerSlope) e_partner), the
    // partner's own error being another record's. The partner's camera (body
    // to camera) is held constant; its observation, motion and time offset
    // are as this view's fields.
    Eigen::Vector2f partnerSlope = Eigen::Vector2f::Zero();
    Eigen::Vector2f partnerScale = Eigen::Vector2f::Zero();
    Eigen::Vector2f partnerObservation = Eigen::Vector2f::Zero();
    float partnerTimeOffset = 0.0f;
    util::SE3 partnerCamera;
    slam::RollingShutterData partnerMotion;
    // Kind 0's five blocks, then the time shift.
    std::array<double *, 6> blocks{};

    // As kind 0 (with a partner: false also when the point is not in front
    // of the partner camera). The camera blocks' Jacobians leave out the
    // correction's first-order factor, as kind 0's do.
    template <class T>
    static bool evaluate(const ReprojectionErrorWithTimeShift &record, const double *const *parameters,
                         T *residuals, std::type_identity_t<T> **jacobians);
    // This view's and the partner's unweighted errors (normalised plane) at
    // the values the blocks hold; false when either view cannot be evaluated.
    static bool pairErrors(const ReprojectionErrorWithTimeShift &record, Eigen::Vector2d &own,
                           Eigen::Vector2d &partner);
};

struct slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndTimeShift {
    static constexpr int KIND = 19;
    static constexpr int RESIDUALS = 3;
    static constexpr std::array<int, 4> BLOCK_SIZES{3, 4, 3, 1};

    // As in kind 1, plus tau's rolling-shutter part and the camera's motion.
    Eigen::Matrix3f rayAlignment = Eigen::Matrix3f::Identity();
    float inverseDepth = 0.0f;
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    util::SE3 camera;
    float timeOffset = 0.0f;
    slam::RollingShutterData motion;
    // Key-frame position, key-frame orientation, map point, time shift.
    std::array<double *, 4> blocks{};

    // As kind 1.
    template <class T>
    static bool evaluate(const ReprojectionErrorWithDepthAndTimeShift &record, const double *const *parameters,
                         T *residuals, std::type_identity_t<T> **jacobians);
};

namespace aft {

// The motion record `motion`, given in the coordinates of the camera with
// body-to-camera transform `from`, in those of the camera `to`.
slam::RollingShutterData motionInCamera(const slam::RollingShutterData &motion, const util::SE3 &from,
                                        const util::SE3 &to);

// The kind-0 computation with a projection from the normalised plane to the
// image in place of the identity, for the variable-intrinsics terms:
// observation in pixels; parameters and jacobians as kind 0 (five blocks);
// intrinsics: the intrinsics values handed to the projection (null: the
// model's own); intrinsicsJacobian: null or 2 x intrinsicsCount, row by row.
// False when the point is not in front of the camera or the projection fails.
bool evaluateProjectedReprojection(const slam::ProblemAdapter::ResidualBlock::ReprojectionError &record,
                                   const slam::ProblemAdapter::ProjectionFunction &projection,
                                   const double *intrinsics, int intrinsicsCount,
                                   const double *const *parameters, double *residuals, double **jacobians,
                                   double *intrinsicsJacobian);

} // namespace aft

#endif
