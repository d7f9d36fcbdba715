#ifndef TERVALO_LEAST_SQUARES_FACTORS_EVALUATE_BLOCK_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_EVALUATE_BLOCK_HPP

// aft::evaluateBlock<Kind, T>: evaluates one stored residual block for the
// own solver (T = float or double) and reports it to the solver's callback.
// It reads each parameter block's values through its entry (constant data,
// or the state from the entry's offset), runs the kind's evaluator, turns
// orientation Jacobians into the entry's tangent coordinates, applies the
// robust loss of the reprojection kinds and returns the block's cost.
//
// With a callback, per block one addResidualBlock: the residual (for the
// reprojection kinds 0, 1, 18 and 19 scaled by the loss) and one Jacobian
// block per variable parameter block in block order.
// A block whose parameter blocks are all constant still reports its residual,
// except the single-block priors of kinds 6, 7, 13 and 20, which then report
// nothing. Kind 17 reports as described in marginalization_prior.hpp. Without
// a callback no Jacobian is computed.
//
// A reprojection (kind 0) whose point is not in front of the camera counts
// as an outlier: a zero residual without Jacobian blocks, and the cost of a
// residual of 1000 deviations, so that steps moving points behind cameras
// are not rewarded and outlier checks drop the observation.
//
// Pure functions of their arguments on the solver's thread; no allocation.

#include <Eigen/Core>

#include "least_squares/solver_interfaces/optimization_problem.hpp"
#include "least_squares/solver_interfaces/parameter_block_entry.hpp"
#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/problem_adapter.hpp"

namespace aft {

// The records under the own solver's names.
using ReprojectionError = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionErrorWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;
using PoseGraphConstraint = slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint;
using RobustPoseGraphConstraint = slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint;
using Kind6 = slam::ProblemAdapter::ResidualBlock::Vector3Prior;
using Kind7 = slam::ProblemAdapter::ResidualBlock::Vector4Prior;
using PosePrior = slam::ProblemAdapter::ResidualBlock::PosePrior;
using AbsolutePositionPrior = slam::ProblemAdapter::ResidualBlock::AbsolutePositionPrior;
using ImuFactor = slam::ProblemAdapter::ResidualBlock::ImuFactor;
using RecoveredImuFactor = slam::ProblemAdapter::ResidualBlock::NonLinearRecoveredImuFactor;
using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;
using Kind13 = slam::ProblemAdapter::ResidualBlock::VelocityAndBiasPrior;
using GravityPrior = slam::ProblemAdapter::ResidualBlock::GravityPrior;
using GaugeFixConstraint = slam::ProblemAdapter::ResidualBlock::GaugeFixConstraint;
using Kind17 = slam::ProblemAdapter::ResidualBlock::MarginalizationPrior;
using ReprojectionErrorWithTimeShift = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift;
using ReprojectionErrorWithDepthAndTimeShift =
    slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepthAndTimeShift;
using TimeShiftPrior = slam::ProblemAdapter::ResidualBlock::TimeShiftPrior;

// Which cost evaluateBlock returns. Every kind counts half its squared
// residual norm, so that the solver's objective is the one whose Gauss-Newton
// model the normal equations (J^T J, -J^T r, every kind alike) describe.
enum class BlockCost {
    // The solver's objective: half the squared residual norm; for kinds 0
    // and 1 half the robust loss of the squared norm; for kind 17 the prior's
    // quadratic (marginalization_prior.hpp).
    Solver,
    // Half the squared norm without the robust loss, on every kind: the
    // problem's residualBlockCost, the same measure as on Ceres. Differs
    // from Solver on kinds 0 and 1 only.
    HalfSquaredNorm,
};

// blocks: one entry per parameter block of the record, in its block order
// (for kind 17 the prior's blocks), blockCount of them. The Huber threshold
// is noise.huberThreshold (the trivial loss when it is not above 0); kinds 10,
// 13 and 16 read their weights from `noise`. halfSquaredNorm, when given,
// also receives the block's BlockCost::HalfSquaredNorm cost of the same
// evaluation, the bits a second evaluation with that cost kind returns.
template <class Kind, class T>
T evaluateBlock(const Kind &record, int firstRow, const Eigen::VectorXd &state,
                const ParameterBlockEntry *const *blocks, int blockCount, const slam::NoiseParameters &noise,
                typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                BlockCost cost = BlockCost::Solver, T *halfSquaredNorm = nullptr);

// The records with a visitor; each is instantiated in both precisions.
#define TERVALO_VISITED_KINDS(X)                                                                             \
    X(ReprojectionError)                                                                                     \
    X(ReprojectionErrorWithDepth) X(PoseGraphConstraint) X(RobustPoseGraphConstraint) X(Kind6) X(Kind7)      \
        X(PosePrior) X(AbsolutePositionPrior) X(ImuFactor) X(RecoveredImuFactor) X(VioFactor) X(Kind13)      \
            X(GravityPrior) X(GaugeFixConstraint) X(Kind17) X(ReprojectionErrorWithTimeShift)                \
                X(ReprojectionErrorWithDepthAndTimeShift) X(TimeShiftPrior)
#define TERVALO_EVALUATE_BLOCK_INSTANCE(prefix, Kind, T)                                                     \
    prefix template T evaluateBlock<Kind, T>(                                                                \
        const Kind &, int, const Eigen::VectorXd &, const ParameterBlockEntry *const *, int,                 \
        const slam::NoiseParameters &, OptimizationProblem<T>::ResidualBlockCallback *, BlockCost, T *);
#define TERVALO_DECLARE_EVALUATE_BLOCK(Kind)                                                                 \
    TERVALO_EVALUATE_BLOCK_INSTANCE(extern, Kind, float) TERVALO_EVALUATE_BLOCK_INSTANCE(extern, Kind, double)
TERVALO_VISITED_KINDS(TERVALO_DECLARE_EVALUATE_BLOCK)
#undef TERVALO_DECLARE_EVALUATE_BLOCK

} // namespace aft

#endif
