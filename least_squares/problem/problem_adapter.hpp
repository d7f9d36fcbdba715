#ifndef TERVALO_LEAST_SQUARES_PROBLEM_PROBLEM_ADAPTER_HPP
#define TERVALO_LEAST_SQUARES_PROBLEM_PROBLEM_ADAPTER_HPP

// slam::ProblemAdapter: the non-linear least-squares problem behind every
// bundle adjustment, implemented over Ceres Solver and by the own solver.
// Its client (the map optimiser) registers parameter blocks, arrays of doubles
// it owns and that stay put until clear(); adds residual blocks, each a record
// of one residual kind; finishes, solves, and finds the optimised values in
// its own arrays.
//
// Residual records are plain values; the problem copies what it needs when a
// block is added. The records of the factor kinds and their evaluators live
// with the factors (least_squares/factors/*.hpp); kinds 2, 3 and 15 belong to the Ceres
// implementation, kinds 18 to 20 and the time-shift block to the own solver. An implementation that does not support a kind throws the
// internal-check error before changing anything.
//
// The map optimiser that owns a problem uses it from one thread at a time.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

namespace aft {
struct NonLinearRecoveredImuFactor;
}

namespace slam {

class ProblemAdapter {
public:
    // Identifies an added residual block until clear().
    using ResidualHandle = std::uint64_t;

    // Results of solve().
    static constexpr int SOLVE_IMPROVED = 0;
    static constexpr int SOLVE_NOT_IMPROVED = 1;
    static constexpr int SOLVE_FAILED = 2;

    // Maps a point on the normalised image plane to the image with the given
    // intrinsics (null: the camera model's own), optionally with its 2x2
    // derivative by the point and its 2xN derivative by the intrinsics (both
    // column by column); false when the projection fails.
    using ProjectionFunction = std::function<bool(const Eigen::Vector2d &normalized, const double *intrinsics,
                                                  Eigen::Vector2d &image, Eigen::Matrix2d *imageByNormalized,
                                                  double *imageByIntrinsics)>;

    // A block of 9 (velocity-and-biases) or 3 (map point) values.
    struct VariableBlock {
        double *values = nullptr;
        bool constant = false;
    };

    // A key frame's position (3) and orientation (4: unit quaternion x, y, z, w).
    struct PoseBlocks {
        double *position = nullptr;
        double *orientation = nullptr;
        bool positionConstant = false;
        bool orientationConstant = false;
    };

    // A camera's body-to-camera position and orientation and its intrinsics
    // (3 or 4 values; null and 0 when absent). Constant intrinsics are not
    // registered at all.
    struct CameraBlocks {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        std::int32_t intrinsicsCount = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        bool intrinsicsConstant = true;
    };

    // The residual records, one type per kind (numbers as in the comments).
    struct ResidualBlock {
        struct ReprojectionError;                                             // 0
        struct ReprojectionErrorWithDepth;                                    // 1
        struct ReprojectionErrorWithVariableIntrinsics;                       // 2
        struct ReprojectionErrorWithDepthAndVariableIntrinsics;               // 3
        struct PoseGraphConstraint;                                           // 4
        struct RobustPoseGraphConstraint;                                     // 5
        struct Vector3Prior;                                                  // 6
        struct Vector4Prior;                                                  // 7
        struct PosePrior;                                                     // 8
        struct AbsolutePositionPrior;                                         // 9
        struct ImuFactor;                                                     // 10
        using NonLinearRecoveredImuFactor = aft::NonLinearRecoveredImuFactor; // 11
        struct VioFactor;                                                     // 12
        struct VelocityAndBiasPrior;                                          // 13
        struct GravityPrior;                                                  // 14
        struct IntrinsicsPrior;                                               // 15
        struct GaugeFixConstraint;                                            // 16
        struct MarginalizationPrior;                                          // 17
        struct ReprojectionErrorWithTimeShift;                                // 18
        struct ReprojectionErrorWithDepthAndTimeShift;                        // 19
        struct TimeShiftPrior;                                                // 20
    };

    // Registration: every block a residual block refers to is registered once,
    // before it (the kind-5 weight block excepted: the implementation takes
    // care of it). withPoses: the block's key frame is among the problem's key
    // frames (the own solver orders it with the poses).
    virtual void addVelocityAndBiasesBlock(const VariableBlock &block, bool withPoses) = 0;
    virtual void addPointBlock(const VariableBlock &block) = 0;
    virtual void addPoseBlocks(const PoseBlocks &blocks) = 0;
    virtual void addCameraBlocks(const CameraBlocks &blocks) = 0;
    // The one-value time shift of kinds 18 to 20 (seconds). It couples every
    // observation it moves, so the own solver keeps it with the cameras.
    virtual void addTimeShiftBlock(const VariableBlock &block) = 0;

    // One residual block per call. The kind-17 prior also takes its blocks in
    // the order of its columns.
    virtual ResidualHandle addResidualBlock(const ResidualBlock::MarginalizationPrior &prior,
                                            const std::vector<double *> &blocks) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::IntrinsicsPrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::TimeShiftPrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndTimeShift &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithTimeShift &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::VelocityAndBiasPrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::VioFactor &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::NonLinearRecoveredImuFactor &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::ImuFactor &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::GaugeFixConstraint &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::GravityPrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::AbsolutePositionPrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::PosePrior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::Vector4Prior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::Vector3Prior &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::RobustPoseGraphConstraint &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::PoseGraphConstraint &record) = 0;
    virtual ResidualHandle
    addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &record) = 0;
    virtual ResidualHandle
    addResidualBlock(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepth &record) = 0;
    virtual ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionError &record) = 0;

    // Called once after the last block.
    virtual void finishProblem() = 0;

    // Half the squared norm of the block's weighted residual at the current
    // values, without the robust loss, on both implementations, so that one
    // threshold means the same whichever solver ran.
    virtual double residualBlockCost(ResidualHandle handle) = 0;

    // At most maxIterations Levenberg-Marquardt iterations starting from the
    // damping initialLambda. SOLVE_IMPROVED when the cost decreased,
    // SOLVE_NOT_IMPROVED when not, SOLVE_FAILED on numerical failure (never an
    // exception). Orientation blocks hold unit quaternions afterwards unless
    // the solve failed.
    virtual int solve(int maxIterations, double initialLambda) = 0;
    // The total cost (robust loss applied) where the last solve ended;
    // negative when unknown.
    virtual double lastSolveCost() const { return -1.0; }

    // After a solve that did not fail: the implementation takes the optimised
    // values as its new state.
    virtual void synchronizeState() = 0;

    // Forwarded by the map optimiser from its caller; no implementation uses it.
    virtual void hook(std::int64_t first, std::int64_t second, const void *data) {}

    // Own solver only: marginalises the listed blocks into `prior` (Hessian
    // form over the kept blocks); false when it fails. damping comes from the
    // caller unchanged.
    virtual bool marginalize(std::vector<double *> blocks, double damping,
                             ResidualBlock::MarginalizationPrior &prior) = 0;

    // The whole problem at the current values; each output may be null:
    // Jacobian by the variable blocks' tangent coordinates, residuals,
    // J^T J and -J^T r. Returns the cost.
    virtual double evaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *hessian,
                            Eigen::VectorXd *negativeGradient) = 0;

    // Empties the problem (blocks, residual blocks, handles); settings stay.
    virtual void clear() = 0;

    virtual ~ProblemAdapter() = default;
};

} // namespace slam

#endif
