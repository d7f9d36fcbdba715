#ifndef TERVALO_SLAM_OPTIMIZATION_CERES_COST_FUNCTIONS_HPP
#define TERVALO_SLAM_OPTIMIZATION_CERES_COST_FUNCTIONS_HPP

// The Ceres cost functions of the residual kinds: thin wrappers that hold a
// copy of the record (without its handles) and hand it, the parameter values
// and Ceres's output buffers to the kind's double-precision evaluator, so
// that Ceres evaluates every kind with the same computation as the own
// solver; and the variable-intrinsics terms of kinds 2 and 3, which measure
// in image coordinates through a caller's projection function.
//
// A reprojection whose point is not in front of the camera (kinds 0, 2, 3)
// is evaluated as an outlier instead of a failed evaluation, as on the own
// solver: a residual 1000 deviations long with zero Jacobians, so that one
// such point neither fails a whole solve nor rewards steps that move points
// behind cameras. A failed projection function fails the evaluation.
//
// The caller (the Ceres problem) takes ownership of the returned function.
// Functions of kinds 10 and 16 keep a pointer to the noise parameters,
// which must outlive them. Evaluate is a pure function of the copy, the noise
// parameters and the parameter values; no allocation.

#include <memory>

#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/problem_adapter.hpp"

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

using ResidualBlock = ProblemAdapter::ResidualBlock;

// The length of the residual that stands for a point behind the camera.
inline constexpr double BEHIND_CAMERA_RESIDUAL = 1000.0;

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::ReprojectionError &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::ReprojectionErrorWithDepth &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::PoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::RobustPoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::PosePrior &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::AbsolutePositionPrior &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::NonLinearRecoveredImuFactor &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::VioFactor &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::GravityPrior &record);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::ImuFactor &record,
                                                      const NoiseParameters *noise);
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ResidualBlock::GaugeFixConstraint &record,
                                                      const NoiseParameters *noise);

// The variable-intrinsics terms, one class per intrinsics count (kind 2: 3 or
// 4; kind 3: 0, 3 or 4). Another count throws std::runtime_error
// "Tervalo error: unsupported number of intrinsics %d".
std::unique_ptr<ceres::CostFunction>
makeCostFunction(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &record);
std::unique_ptr<ceres::CostFunction>
makeCostFunction(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &record);

} // namespace slam::optimization

#endif
