/*
 * Translates variable blocks and residual records into a Ceres problem that works directly on the
 * caller's arrays, then solves it, evaluates it or reports how it ran. Blocks are registered
 * first, residuals that point at them follow, and solve() or evaluate() comes last; clear() starts
 * a new problem. Registration also fills a list of blocks, which solve() uses to save and put back
 * values and evaluate() uses to choose its columns. Two flags set during registration, for
 * variable points and variable velocity blocks, decide the linear solver.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <ceres/ceres.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <Eigen/Sparse>

#include "least_squares/factors/residual_blocks.hpp"
#include "config/parameters.hpp"
#include "slam/optimization/ceres_cost_functions.hpp"
#include "slam/optimization/ceres_solver_options.hpp"
#include "least_squares/problem/noise_parameters.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using optimization::makeCostFunction;
using ResidualBlock = ProblemAdapter::ResidualBlock;

// Solves whose final cost exceeds this count as failed.
constexpr double MAX_FINAL_COST = 1e10;
// Orientation blocks whose squared norm leaves this range count as failed.
constexpr double MIN_QUATERNION_SQUARED_NORM = 1e-6;
// With the lower limit, this accepts quaternion norms from 0.001 to 1000.
constexpr double MAX_QUATERNION_SQUARED_NORM = 1e6;

// Each residual gets its own cost function, which Ceres deletes with the problem. The loss and the
// manifolds are members of the adapter shared by many blocks, so Ceres must not delete them. Fast
// removal stays off because blocks are not removed one by one: clear() replaces the whole problem.
ceres::Problem::Options problemOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.enable_fast_removal = false;
    options.disable_all_safety_checks = false;
    return options;
}

// The priors keep their weights in float, while ceres::NormalPrior takes a double matrix.
ceres::Matrix widened(const Eigen::MatrixXf &matrix) { return matrix.cast<double>(); }

class CeresProblemAdapter final : public ProblemAdapter {
public:
    explicit CeresProblemAdapter(const odometry::Parameters &parameters)
        : noise_(NoiseParameters::fromParameters(parameters)), verticalFixManifold_(3, {2}),
          // The own solver uses no robust loss for a threshold that is not
          // positive; neither does this back end (Huber needs a > 0).
          huberLoss_(noise_.huberThreshold > 0.0f
                         ? std::make_unique<ceres::HuberLoss>(double(noise_.huberThreshold))
                         : nullptr),
          fixVerticalPosition_(parameters.slam.slamPlanarMotion) {
        // Creates the first problem; without it the first registration would go through a null
        // problem_.
        clear();
    }

    void addVelocityAndBiasesBlock(const VariableBlock &block, bool) override {
        registerBlock(block.values, 9);
        if (block.constant) {
            problem_->SetParameterBlockConstant(block.values);
        } else {
            // One variable block is enough to keep solve() off DENSE_SCHUR, and the flag holds
            // until clear().
            hasVariableVelocityBlocks_ = true;
        }
    }

    void addPointBlock(const VariableBlock &block) override {
        registerBlock(block.values, 3);
        if (block.constant) {
            problem_->SetParameterBlockConstant(block.values);
        } else {
            hasVariablePoints_ = true;
        }
    }

    void addPoseBlocks(const PoseBlocks &blocks) override {
        registerRigidBlocks(blocks.position, blocks.orientation, blocks.positionConstant,
                            blocks.orientationConstant);
        // The manifold holds coordinate 2 constant, so a position (1, 2, 3) can move in its first
        // two values only and takes two columns in evaluate() instead of three. Camera positions
        // do not get it.
        if (fixVerticalPosition_) problem_->SetManifold(blocks.position, &verticalFixManifold_);
    }

    void addCameraBlocks(const CameraBlocks &blocks) override {
        registerRigidBlocks(blocks.position, blocks.orientation, blocks.positionConstant,
                            blocks.orientationConstant);
        // Constant intrinsics are not registered here, so this call adds them neither to the
        // snapshot nor to the columns of evaluate().
        if (!blocks.intrinsicsConstant) registerBlock(blocks.intrinsics, blocks.intrinsicsCount);
    }

    // The time shift and its kinds belong to the own solver.
    void addTimeShiftBlock(const VariableBlock &) override { util::throwInternalError(__LINE__); }
    ResidualHandle addResidualBlock(const ResidualBlock::TimeShiftPrior &) override {
        util::throwInternalError(__LINE__);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndTimeShift &) override {
        util::throwInternalError(__LINE__);
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithTimeShift &) override {
        util::throwInternalError(__LINE__);
    }

    ResidualHandle addResidualBlock(const ResidualBlock::MarginalizationPrior &,
                                    const std::vector<double *> &) override {
        util::throwInternalError(__LINE__);
    }

    // The residual is weight * (x - mean), where the mean is leadingOnes ones followed by zeros.
    // With count 4, leadingOnes 2 and weight 10 the mean is (1, 1, 0, 0); x = (1.1, 1, 0, 0) gives
    // the residual (1, 0, 0, 0) and a cost of 0.5.
    ResidualHandle addResidualBlock(const ResidualBlock::IntrinsicsPrior &record) override {
        TERVALO_CHECK(record.count > 0 && record.leadingOnes >= 0 && record.leadingOnes <= record.count);
        const int n = record.count;
        Eigen::VectorXd mean = Eigen::VectorXd::Zero(n);
        mean.head(record.leadingOnes).setOnes();
        const ceres::Matrix a = double(record.weight) * ceres::Matrix::Identity(n, n);
        return add(new ceres::NormalPrior(a, mean), nullptr, {record.block});
    }

    // The mean is zero, so the prior pulls the nine values towards zero; velocityOnly only changes
    // the weight matrix.
    ResidualHandle addResidualBlock(const ResidualBlock::VelocityAndBiasPrior &record) override {
        const Eigen::Matrix<float, 9, 9> weight =
            record.velocityOnly ? noise_.makeFirstBlockDiagonal9() : noise_.makeBlockDiagonal9();
        return add(new ceres::NormalPrior(widened(weight), Eigen::VectorXd::Zero(9)), nullptr, {record.blocks[0]});
    }

    ResidualHandle addResidualBlock(const ResidualBlock::VioFactor &record) override {
        // release() hands the cost function to the problem, which deletes it. The null loss leaves
        // the cost purely quadratic, unlike the reprojection records below.
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::NonLinearRecoveredImuFactor &record) override {
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ImuFactor &record) override {
        return add(makeCostFunction(record, &noise_).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::GaugeFixConstraint &record) override {
        return add(makeCostFunction(record, &noise_).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::GravityPrior &record) override {
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::AbsolutePositionPrior &record) override {
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::PosePrior &record) override {
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }

    ResidualHandle addResidualBlock(const ResidualBlock::Vector4Prior &record) override {
        return add(new ceres::NormalPrior(widened(record.matrix), record.mean), nullptr, {record.blocks[0]});
    }
    ResidualHandle addResidualBlock(const ResidualBlock::Vector3Prior &record) override {
        return add(new ceres::NormalPrior(widened(record.matrix), record.mean), nullptr, {record.blocks[0]});
    }

    ResidualHandle addResidualBlock(const ResidualBlock::RobustPoseGraphConstraint &record) override {
        // The link's weight is not registered by the caller: a variable in [0, 1].
        double *weight = record.blocks[4];
        // Ceres accepts bounds only for a block it already knows, so registration comes first. It
        // also puts the weight into the snapshot, so a failed solve restores it with the other
        // blocks.
        registerBlock(weight, 1);
        problem_->SetParameterLowerBound(weight, 0, 0.0);
        problem_->SetParameterUpperBound(weight, 0, 1.0);
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::PoseGraphConstraint &record) override {
        return add(makeCostFunction(record).release(), nullptr, blocksOf(record));
    }

    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics &record) override {
        std::unique_ptr<ceres::CostFunction> cost = makeCostFunction(record);
        // The first three blocks are always used, the intrinsics block only when it has values.
        // Ceres checks the number of blocks against the cost function, so this list has to agree
        // with what makeCostFunction built.
        std::vector<double *> blocks(record.blocks.begin(), record.blocks.begin() + 3);
        if (record.intrinsicsCount != 0) blocks.push_back(record.blocks[3]);
        return add(cost.release(), huberLoss_.get(), std::move(blocks));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithVariableIntrinsics &record) override {
        TERVALO_CHECK(record.projection != nullptr);
        std::unique_ptr<ceres::CostFunction> cost = makeCostFunction(record);
        return add(cost.release(), huberLoss_.get(), {record.blocks.begin(), record.blocks.end()});
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionErrorWithDepth &record) override {
        return add(makeCostFunction(record).release(), huberLoss_.get(), blocksOf(record));
    }
    ResidualHandle addResidualBlock(const ResidualBlock::ReprojectionError &record) override {
        return add(makeCostFunction(record).release(), huberLoss_.get(), blocksOf(record));
    }

    // Ceres reads and writes the caller's arrays in place, so there is nothing to assemble before
    // a solve or copy back after it.
    void finishProblem() override {}
    void synchronizeState() override {}

    // Gives -1 until the first solve. clear() does not reset it, and after a failed solve it is
    // the cost Ceres reported, not that of the restored values.
    double lastSolveCost() const override { return solved_ ? info_.finalCost : -1.0; }

    // The false leaves out the robust loss: a residual (3, 4) costs 12.5 even where the Huber loss
    // would lower it. The handle must come from the current problem, as clear() destroys the
    // blocks behind older ones.
    double residualBlockCost(ResidualHandle handle) override {
        double cost = 0.0;
        problem_->EvaluateResidualBlock(reinterpret_cast<ceres::ResidualBlockId>(handle), false, &cost, nullptr,
                                        nullptr);
        return cost;
    }

    int solve(int maxIterations, double initialLambda) override {
        const ceres::Solver::Options options = optimization::ceresSolverOptions(
            hasVariablePoints_ && !hasVariableVelocityBlocks_, maxIterations, initialLambda);
        // Taken before Ceres touches the arrays, as it is the only copy of the starting values.
        const std::vector<double> before = snapshot();
        ceres::Solver::Summary summary;
        ceres::Solve(options, problem_.get(), &summary);
        info_.denseSchur = options.linear_solver_type == ceres::DENSE_SCHUR;
        info_.initialTrustRegionRadius = options.initial_trust_region_radius;
        info_.terminationType = summary.termination_type;
        // Ceres lists the initial evaluation as an entry too, so three steps count as 4.
        info_.iterations = static_cast<int>(summary.iterations.size());
        info_.initialCost = summary.initial_cost;
        info_.finalCost = summary.final_cost;
        solved_ = true;

        // Runs after the info is stored, so failed solves can be inspected as well. It may rescale
        // some orientations before it finds a failure; the restore undoes that too.
        const int status = statusOf(summary);
        if (status == SOLVE_FAILED) restore(before);
        return status;
    }

    bool marginalize(std::vector<double *>, double, ResidualBlock::MarginalizationPrior &) override {
        util::throwInternalError(__LINE__);
    }

    // Rows follow the order in which residuals were added, columns the order in which variable
    // blocks were registered. Columns are in the tangent space of the manifolds, so an orientation
    // takes three, not four. Each output pointer may be null.
    double evaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *hessian,
                    Eigen::VectorXd *negativeGradient) override {
        ceres::Problem::EvaluateOptions options;
        absl::flat_hash_set<const double *> listed;
        for (const auto &[block, size] : registered_) {
            // A block can be registered more than once, for example a weight shared by two links;
            // the set keeps its columns from being listed twice.
            if (!problem_->IsParameterBlockConstant(block) && listed.insert(block).second) {
                options.parameter_blocks.push_back(block);
            }
        }
        options.residual_blocks = residualBlocks_;
        // Residuals and derivatives include the Huber scaling, so they match the cost that solve()
        // minimises, unlike residualBlockCost().
        options.apply_loss_function = true;
        options.num_threads = 1;

        double cost = 0.0;
        std::vector<double> r, gradient;
        ceres::CRSMatrix crs;
        const bool wantJacobian = jacobian || hessian;
        // Ceres reads an empty list as every block: without variable blocks
        // there is nothing but the cost and the residuals to compute.
        const bool noColumns = options.parameter_blocks.empty();
        problem_->Evaluate(options, &cost, residuals ? &r : nullptr,
                           negativeGradient && !noColumns ? &gradient : nullptr,
                           wantJacobian && !noColumns ? &crs : nullptr);
        // Builds an empty matrix with the right number of rows: 5 residuals give six zero row
        // starts, so the code below yields a 5 x 0 Jacobian and a 0 x 0 Hessian.
        if (noColumns) crs.num_rows = static_cast<int>(problem_->NumResiduals()), crs.rows.assign(crs.num_rows + 1, 0);
        if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(r.data(), Eigen::Index(r.size()));
        // Ceres returns the gradient g; its negative is the right-hand side of the normal
        // equations H * dx = -g.
        if (negativeGradient) {
            *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), Eigen::Index(gradient.size()));
        }
        if (wantJacobian) {
            std::vector<Eigen::Triplet<double>> entries;
            entries.reserve(crs.values.size());
            for (int row = 0; row < crs.num_rows; ++row) {
                // Entries rows[row] up to, but not including, rows[row + 1] belong to the row:
                // with rows {0, 2, 3}, entries 0 and 1 are in row 0 and entry 2 is in row 1.
                for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) entries.emplace_back(row, crs.cols[k], crs.values[k]);
            }
            Eigen::SparseMatrix<double> sparse(crs.num_rows, crs.num_cols);
            sparse.setFromTriplets(entries.begin(), entries.end());
            if (jacobian) *jacobian = Eigen::MatrixXd(sparse);
            // The Gauss-Newton approximation J^T * J, without second derivatives of the residuals.
            // It is multiplied in sparse form and only then expanded.
            if (hessian) *hessian = Eigen::MatrixXd(Eigen::SparseMatrix<double>(sparse.transpose() * sparse));
        }
        return cost;
    }

    // Replacing the problem deletes its cost functions and makes earlier handles invalid. The
    // lists must be emptied with it, or evaluate() and restore() would use blocks of the old
    // problem. The info of the last solve is kept.
    void clear() override {
        problem_ = std::make_unique<ceres::Problem>(problemOptions());
        hasVariablePoints_ = false;
        hasVariableVelocityBlocks_ = false;
        orientationBlocks_.clear();
        registered_.clear();
        residualBlocks_.clear();
    }

    const CeresSolveInfo *solveInfo() const { return solved_ ? &info_ : nullptr; }

private:
    // Keeps the record's order, since Ceres passes the blocks to the cost function by position.
    template <class Record>
    static std::vector<double *> blocksOf(const Record &record) {
        return {record.blocks.begin(), record.blocks.end()};
    }

    // Ceres silently adds a block it has not seen as a free variable, but registered_ would miss
    // it, so a failed solve would not restore it. Register blocks before their residuals.
    ResidualHandle add(ceres::CostFunction *cost, ceres::LossFunction *loss, std::vector<double *> blocks) {
        const ceres::ResidualBlockId id = problem_->AddResidualBlock(cost, loss, blocks);
        residualBlocks_.push_back(id);
        return reinterpret_cast<ResidualHandle>(id);
    }

    // Ceres ignores a repeated registration of the same size, while registered_ gets a second
    // entry.
    void registerBlock(double *values, int size) {
        problem_->AddParameterBlock(values, size);
        registered_.emplace_back(values, size);
    }

    void registerRigidBlocks(double *position, double *orientation, bool positionConstant,
                             bool orientationConstant) {
        registerBlock(position, 3);
        registerBlock(orientation, 4);
        // Four stored values, w last as in Eigen, move in three dimensions, which keeps steps on
        // the unit sphere.
        problem_->SetManifold(orientation, &quaternionManifold_);
        // Constant orientations are listed too, so statusOf() checks and normalises them as well.
        orientationBlocks_.push_back(orientation);
        if (positionConstant) problem_->SetParameterBlockConstant(position);
        if (orientationConstant) problem_->SetParameterBlockConstant(orientation);
    }

    // Packs the values in registration order without sizes or addresses, so restore() is right
    // only if nothing was registered in between. A position followed by an orientation takes
    // offsets 0 to 2 and 3 to 6. A block registered twice is saved twice with equal values, which
    // is harmless on restore.
    std::vector<double> snapshot() const {
        std::vector<double> values;
        for (const auto &[block, size] : registered_) values.insert(values.end(), block, block + size);
        return values;
    }

    void restore(const std::vector<double> &values) const {
        std::size_t offset = 0;
        for (const auto &[block, size] : registered_) {
            std::copy_n(values.begin() + std::ptrdiff_t(offset), size, block);
            offset += std::size_t(size);
        }
    }

    // Not a pure query: it normalises the orientations in the caller's arrays while checking them.
    // For example (0, 0, 0, 2) has s = 4 and becomes (0, 0, 0, 1).
    int statusOf(const ceres::Solver::Summary &summary) const {
        for (double *q : orientationBlocks_) {
            const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            // NaN fails too.
            if (!(s >= MIN_QUATERNION_SQUARED_NORM && s <= MAX_QUATERNION_SQUARED_NORM)) return SOLVE_FAILED;
            const double norm = std::sqrt(s);
            for (int i = 0; i < 4; ++i) q[i] /= norm;
        }
        // NO_CONVERGENCE, such as reaching the iteration limit, still leaves usable values; other
        // outcomes count as failures.
        if (summary.termination_type != ceres::CONVERGENCE && summary.termination_type != ceres::NO_CONVERGENCE) {
            return SOLVE_FAILED;
        }
        // Written as a negated comparison so that a NaN cost fails too.
        if (!(summary.final_cost <= MAX_FINAL_COST)) return SOLVE_FAILED;
        // An equal cost counts as not improved. The values are kept in both cases, since only
        // SOLVE_FAILED restores.
        return summary.initial_cost <= summary.final_cost ? SOLVE_NOT_IMPROVED : SOLVE_IMPROVED;
    }

    // Must stay ahead of huberLoss_, whose initialiser reads the threshold from it.
    const NoiseParameters noise_;
    ceres::EigenQuaternionManifold quaternionManifold_;
    ceres::SubsetManifold verticalFixManifold_;
    const std::unique_ptr<ceres::HuberLoss> huberLoss_;
    const bool fixVerticalPosition_;
    // Declared after what its cost functions and blocks point at, so that it
    // goes first.
    std::unique_ptr<ceres::Problem> problem_;
    bool hasVariablePoints_ = false;
    bool hasVariableVelocityBlocks_ = false;
    std::vector<double *> orientationBlocks_;
    // Block addresses and sizes in registration order, possibly with repeats. The memory belongs
    // to the caller.
    std::vector<std::pair<double *, int>> registered_;
    std::vector<ceres::ResidualBlockId> residualBlocks_;
    CeresSolveInfo info_;
    bool solved_ = false;
};

} // namespace

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapter>(parameters);
}

// The result points into the adapter: the next solve overwrites it, and it is gone once the
// problem is destroyed.
const CeresSolveInfo *ceresSolveInfo(const ProblemAdapter &problem) {
    const auto *ceresProblem = dynamic_cast<const CeresProblemAdapter *>(&problem);
    return ceresProblem ? ceresProblem->solveInfo() : nullptr;
}

} // namespace slam
