#include "least_squares/solver/reduced_camera_system_optimizer.hpp"

#include <algorithm>
#include <vector>

#include "least_squares/solver/hessian_kernels.hpp"
#include "least_squares/solver/schur_matrix.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// The widest block the matrix's two-row products take.
constexpr int TWO_ROW_WIDTH = 9;

template <class T>
class OptimizerSchurRCS final : public OptimizerBase<T>, public OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

    explicit OptimizerSchurRCS(bool singlePrecision) : matrix_(createSchurMatrix(singlePrecision)) {}

    void setLambda(double lambda) override { matrix_->setLambda(lambda); }
    void rejectStep(double) override {}
    bool solveStep(VectorX<T> &step) override { return matrix_->solve(step, gradient_); }

    T linearize(OptimizationProblem<T> &problem, Eigen::VectorXd &x, bool linearize) override {
        if (!linearize) return problem.evaluate(x, nullptr);
        const ParameterOrdering *ordering = problem.ordering();
        const int total = problem.numTangentParameters();
        int reduced = total;
        int dense = 0;
        if (ordering && ordering->state != -1) {
            reduced = ordering->reducedSize;
            for (const OrderingRange &range : ordering->ranges) {
                if (range.kind == 1) dense = range.size;
            }
        }
        // The matrix is cleared before the first block arrives, unless the
        // pass turns out to be an incremental one, which updates it.
        layout_ = {total, reduced, dense};
        matrixPending_ = true;
        lazyPass_ = false;
        incremental_ = false;
        if (gradient_.size() != total) gradient_.resize(total);
        gradient_.setZero();
        const T cost = problem.evaluate(x, this);
        prepareMatrix();
        // An ordinary pass rebuilt the matrix without the kept blocks.
        keptValid_ = lazyPass_;
        lazyPass_ = false;
        incremental_ = false;
        return cost;
    }

    bool marginalizeOnto(OptimizationProblem<T> &problem, int start, int count, double damping,
                         Eigen::MatrixXd &H, Eigen::VectorXd &b, Eigen::VectorXd &x) override {
        if (x.size() != problem.numParameters()) x.resize(problem.numParameters());
        matrix_->setLambda(damping);
        const T cost = linearize(problem, x, true);
        if (!(cost >= T(0))) return false;
        return matrix_->marginalizeOnto(gradient_, start, count, H, b);
    }

    bool debugLinearize(Eigen::VectorXd &x, Eigen::VectorXd *gradient, OptimizationProblem<T> &problem,
                        Eigen::MatrixXd *hessian) override {
        linearize(problem, x, true);
        Eigen::VectorXd unusedSolution;
        matrix_->debugDump(true, gradient_.template cast<double>(), nullptr, hessian, &unusedSolution);
        if (gradient) *gradient = gradient_.template cast<double>();
        return true;
    }

    int getType() const override { return 1; }

    bool keepsJacobians() const override { return true; }

    void beginLazyPass(bool incremental) override {
        TERVALO_CHECK(matrixPending_);
        // An incremental pass needs this problem's kept blocks and layout.
        TERVALO_CHECK(!incremental || (keptLayout_ == layout_ && keptValid_));
        lazyPass_ = true;
        incremental_ = incremental;
        reused_ = false;
        if (!incremental) {
            kept_.clear();
            keptValues_.clear();
            keptColumns_.clear();
            keptLayout_ = layout_;
        }
        // Kept blocks belong to a pass that ran to its end.
        keptValid_ = false;
        prepareMatrix();
    }

    void announceBlock(std::size_t index, bool reused) override {
        TERVALO_CHECK(lazyPass_ && (!reused || incremental_));
        TERVALO_CHECK(incremental_ ? index < kept_.size() : index == kept_.size());
        current_ = index;
        reused_ = reused;
        if (!incremental_) kept_.emplace_back();
    }

    // Residual blocks as the problem reports them.
    void beginResidualBlock(const ResidualView<T> &residual) override { beginBlock(residual); }
    void addJacobianBlock(const JacobianBlockView<T> &jacobian) override { appendJacobianBlock(jacobian); }
    void endResidualBlock() override { endBlock(); }

    // The evaluators' path: a reprojection's two rows without a call per block.
    void addResidualBlock(const ResidualView<T> &residual, const JacobianBlockView<T> *jacobians,
                          int count) override {
        if (residual.rows == 2) return addTwoRowBlock(residual, jacobians, count);
        OptimizationProblem<T>::ResidualBlockCallback::addResidualBlock(residual, jacobians, count);
    }

    void addHessianBlock(int row, int col, const BlockView<T> &block) override {
        prepareMatrix();
        // Normal-equation blocks given directly (the dense prior) stay as
        // first linearised, like a reused Jacobian.
        if (row < col || (lazyPass_ && incremental_)) return;
        // Row-major in, column-major to the matrix, through storage that
        // only grows (the blocks' shapes alternate).
        const int rows = static_cast<int>(block.rows), cols = static_cast<int>(block.cols);
        TERVALO_CHECK(rows >= 0 && cols >= 0);
        directBlock_.resize(std::size_t(rows) * std::size_t(cols));
        for (int c = 0; c < cols; ++c) {
            for (int r = 0; r < rows; ++r) directBlock_[std::size_t(c) * rows + r] = block.data[std::size_t(r) * cols + c];
        }
        matrix_->addBlock(row, col, MatrixBlockView<T>{directBlock_.data(), rows, cols});
    }

    bool takesNormalEquations() const override { return true; }

    void addGradientBlock(int offset, const BlockView<T> &block) override {
        TERVALO_CHECK(offset >= 0 && offset + block.rows <= gradient_.size());
        gradient_.segment(offset, block.rows) += Eigen::Map<const VectorX<T>>(block.data, block.rows);
    }

private:
    // One residual block: its residual, each Jacobian block, its products.
    // keepBlocks: the caller sizes blocks_ and overwrites every entry.
    void beginBlock(const ResidualView<T> &residual, bool keepBlocks = false) {
        prepareMatrix();
        residual_ = residual.data;
        residualSize_ = residual.rows;
        firstRow_ = residual.offset;
        if (!keepBlocks) blocks_.clear();
        widest_ = 0;
        narrowest_ = -1;
    }

    void appendJacobianBlock(const JacobianBlockView<T> &jacobian) {
        const int rows = static_cast<int>(jacobian.rows);
        const int width = static_cast<int>(jacobian.cols);
        TERVALO_CHECK(rows == residualSize_ && jacobian.offset >= 0 && jacobian.offset + width <= gradient_.size());
        widest_ = std::max(widest_, width);
        if (narrowest_ == -1 || width < narrowest_) narrowest_ = width;
        const int column = blocks_.empty() ? 0 : blocks_.back().column + blocks_.back().width;
        blocks_.push_back({jacobian.offset, width, column});
        if (stacked_.rows() < rows || stacked_.cols() < column + width) {
            stacked_.conservativeResize(std::max<Eigen::Index>(stacked_.rows(), rows),
                                        std::max<Eigen::Index>(stacked_.cols(), column + width));
        }
        // The block into the stacked columns and g -= J^T r, in one pass.
        // Each element of J^T r is summed from zero over the rows in order,
        // then subtracted, as the general matrix-vector product does, so
        // the bits are its bits.
        const Eigen::Index stride = stacked_.rows();
        T *target = stacked_.data() + Eigen::Index(column) * stride;
        T *gradient = gradient_.data() + jacobian.offset;
        if (rows == 2) {
            // The reprojections, unrolled; the residual is the evaluator's
            // own array, apart from the stacked Jacobian and the gradient.
            stackTwoRows<0>(jacobian.data, width, residual_[0], residual_[1], target, stride, gradient);
            return;
        }
        for (int c = 0; c < width; ++c) {
            T sum = T(0);
            for (int r = 0; r < rows; ++r) {
                const T value = jacobian.data[r * width + c];
                target[c * stride + r] = value;
                sum += value * residual_[r];
            }
            gradient[c] -= sum;
        }
    }

    // A two-row residual block (the reprojections, most of every pass):
    // the steps of appendJacobianBlock for each block, with the checks and
    // the stacked storage settled once before anything is written.
    void addTwoRowBlock(const ResidualView<T> &residual, const JacobianBlockView<T> *jacobians, int count) {
        int width = 0;
        for (int i = 0; i < count; ++i) {
            const JacobianBlockView<T> &jacobian = jacobians[i];
            TERVALO_CHECK(jacobian.rows == 2 && jacobian.cols >= 0 && jacobian.offset >= 0 &&
                          jacobian.offset + jacobian.cols <= gradient_.size());
            width += static_cast<int>(jacobian.cols);
        }
        // Most blocks have the last one's count: no clearing and value
        // initialising of entries the loop below writes anyway.
        beginBlock(residual, true);
        if (stacked_.rows() < 2 || stacked_.cols() < width) {
            stacked_.conservativeResize(std::max<Eigen::Index>(stacked_.rows(), 2),
                                        std::max<Eigen::Index>(stacked_.cols(), width));
        }
        if (blocks_.size() != std::size_t(count)) blocks_.resize(std::size_t(count));
        const Eigen::Index stride = stacked_.rows();
        const T r0 = residual.data[0], r1 = residual.data[1];
        int widest = 0;
        if (isReprojectionLayout(jacobians, count)) {
            stackReprojection(jacobians, r0, r1, stride);
            widest = 3;
        } else {
            int column = 0;
            for (int i = 0; i < count; ++i) {
                const JacobianBlockView<T> &jacobian = jacobians[i];
                const int cols = static_cast<int>(jacobian.cols);
                widest = std::max(widest, cols);
                blocks_[std::size_t(i)] = {jacobian.offset, cols, column};
                T *target = stacked_.data() + Eigen::Index(column) * stride;
                T *gradient = gradient_.data() + jacobian.offset;
                if (cols == 3) {
                    stackTwoRows<3>(jacobian.data, 3, r0, r1, target, stride, gradient);
                } else if (cols == 1) {
                    stackTwoRows<1>(jacobian.data, 1, r0, r1, target, stride, gradient);
                } else {
                    stackTwoRows<0>(jacobian.data, cols, r0, r1, target, stride, gradient);
                }
                column += cols;
            }
        }
        // The kernel every two-row block up to TWO_ROW_WIDTH wide selects.
        if (widest > TWO_ROW_WIDTH) {
            for (int i = 0; i < count; ++i) {
                const int cols = static_cast<int>(jacobians[i].cols);
                widest_ = std::max(widest_, cols);
                if (narrowest_ == -1 || cols < narrowest_) narrowest_ = cols;
            }
            return endBlock();
        }
        if (lazyPass_ && reused_) return;
        if (lazyPass_ && incremental_) subtractKeptProducts(kept_[current_]);
        if (widest > 0) matrix_->addTwoRowProducts(StackedJacobianView<T>{stacked_.data(), stride, blocks_.data(), count});
        if (lazyPass_) keep(kept_[current_]);
    }

    // A reprojection's blocks: key-frame position, orientation, map point
    // (three wide each), time shift (one).
    static bool isReprojectionLayout(const JacobianBlockView<T> *jacobians, int count) {
        return count == 4 && jacobians[0].cols == 3 && jacobians[1].cols == 3 && jacobians[2].cols == 3 &&
               jacobians[3].cols == 1;
    }

    // The stacking loop of addTwoRowBlock for that layout, the widths fixed.
    void stackReprojection(const JacobianBlockView<T> *jacobians, T r0, T r1, Eigen::Index stride) {
        T *target = stacked_.data();
        T *gradient = gradient_.data();
        for (int i = 0; i < 3; ++i) {
            const JacobianBlockView<T> &jacobian = jacobians[i];
            blocks_[std::size_t(i)] = {jacobian.offset, 3, 3 * i};
            stackTwoRows<3>(jacobian.data, 3, r0, r1, target + Eigen::Index(3 * i) * stride, stride,
                            gradient + jacobian.offset);
        }
        blocks_[3] = {jacobians[3].offset, 1, 9};
        stackTwoRows<1>(jacobians[3].data, 1, r0, r1, target + 9 * stride, stride, gradient + jacobians[3].offset);
    }

    // A 2 x width row-major block into the stacked columns and g -= J^T r,
    // each element of J^T r summed from zero; W fixes the width at compile
    // time, 0 takes `width`.
    template <int W>
    static void stackTwoRows(const T *data, int width, T r0, T r1, T *target, Eigen::Index stride, T *gradient) {
        const int w = W > 0 ? W : width;
        for (int c = 0; c < w; ++c) {
            const T v0 = data[c], v1 = data[w + c];
            target[c * stride] = v0;
            target[c * stride + 1] = v1;
            T sum = T(0);
            sum += v0 * r0;
            sum += v1 * r1;
            gradient[c] -= sum;
        }
    }

    void endBlock() {
        // A reused block's new Jacobian went into the gradient only.
        if (lazyPass_ && reused_) return;
        if (lazyPass_ && incremental_) subtractKeptProducts(kept_[current_]);
        const HessianKernel kernel = selectHessianKernel(residualSize_, widest_, narrowest_);
        addHessianBlocks<T>(kernel, stacked_, residualSize_, blocks_, *matrix_, kernelWork_);
        if (lazyPass_) keep(kept_[current_]);
    }

    // One residual block's kept Jacobian: its columns (rows x width each,
    // column-major, side by side) from `values` in keptValues_, its blocks
    // from `firstColumn` in keptColumns_; the capacities allow rewriting it
    // in place.
    struct KeptJacobian {
        std::size_t values = 0, valueCapacity = 0;
        std::size_t firstColumn = 0, columnCapacity = 0;
        int rows = 0, width = 0, count = 0;
    };

    struct Layout {
        int total = -1, reduced = -1, dense = -1;
        bool operator==(const Layout &) const = default;
    };

    void prepareMatrix() {
        if (!matrixPending_) return;
        matrixPending_ = false;
        if (incremental_) return;
        matrix_->resize(layout_.total, layout_.reduced, layout_.dense);
        matrix_->setZero();
    }

    // Takes the kept Jacobian's products out of the matrix.
    void subtractKeptProducts(const KeptJacobian &kept) {
        const T *values = keptValues_.data() + kept.values;
        if (kept.count == 0) return;
        if (kept.rows == 2 && widestKept(kept) <= TWO_ROW_WIDTH) {
            // The reprojections, through the routed two-row path as they came in.
            return matrix_->subtractTwoRowProducts(
                StackedJacobianView<T>{values, 2, keptColumns_.data() + kept.firstColumn, kept.count});
        }
        using Map = Eigen::Map<const Matrix>;
        for (int i = 0; i < kept.count; ++i) {
            const JacobianColumnBlock &p = keptColumns_[kept.firstColumn + std::size_t(i)];
            const Map jp(values + std::size_t(p.column) * std::size_t(kept.rows), kept.rows, p.width);
            for (int j = 0; j < kept.count; ++j) {
                const JacobianColumnBlock &q = keptColumns_[kept.firstColumn + std::size_t(j)];
                if (p.offset < q.offset) continue;
                const Map jq(values + std::size_t(q.column) * std::size_t(kept.rows), kept.rows, q.width);
                negatedProduct_.noalias() = -(jp.transpose() * jq);
                matrix_->addBlock(p.offset, q.offset, MatrixBlockView<T>{negatedProduct_.data(), p.width, q.width});
            }
        }
    }

    int widestKept(const KeptJacobian &kept) const {
        int widest = 0;
        for (int b = 0; b < kept.count; ++b) widest = std::max(widest, keptColumns_[kept.firstColumn + std::size_t(b)].width);
        return widest;
    }

    // The block's Jacobian as just reported, in place when it fits.
    void keep(KeptJacobian &kept) {
        const int width = blocks_.empty() ? 0 : blocks_.back().column + blocks_.back().width;
        const std::size_t size = std::size_t(residualSize_) * std::size_t(width);
        if (size > kept.valueCapacity) {
            kept.values = keptValues_.size();
            kept.valueCapacity = size;
            keptValues_.resize(keptValues_.size() + size);
        }
        if (blocks_.size() > kept.columnCapacity) {
            kept.firstColumn = keptColumns_.size();
            kept.columnCapacity = blocks_.size();
            keptColumns_.resize(keptColumns_.size() + blocks_.size());
        }
        kept.rows = residualSize_;
        kept.width = width;
        kept.count = static_cast<int>(blocks_.size());
        const Eigen::Index stride = stacked_.rows();
        for (int c = 0; c < width; ++c) {
            std::copy_n(stacked_.data() + Eigen::Index(c) * stride, residualSize_,
                        keptValues_.data() + kept.values + std::size_t(c) * std::size_t(residualSize_));
        }
        std::copy(blocks_.begin(), blocks_.end(), keptColumns_.begin() + std::ptrdiff_t(kept.firstColumn));
    }

    Layout layout_;
    Layout keptLayout_;
    bool matrixPending_ = false;
    bool lazyPass_ = false;
    bool incremental_ = false;
    bool reused_ = false;
    bool keptValid_ = false;
    std::size_t current_ = 0;
    std::vector<KeptJacobian> kept_;
    std::vector<T> keptValues_;
    std::vector<JacobianColumnBlock> keptColumns_;
    Matrix negatedProduct_;
    const T *residual_ = nullptr;
    int residualSize_ = 0;
    int firstRow_ = -1;
    int widest_ = 0;
    int narrowest_ = -1;
    std::vector<JacobianColumnBlock> blocks_;
    Matrix stacked_;
    HessianKernelWork<T> kernelWork_;
    std::vector<T> directBlock_;
    std::unique_ptr<SchurMatrix> matrix_;
    VectorX<T> gradient_;
};

} // namespace

template <class T>
std::unique_ptr<OptimizerBase<T>> createReducedCameraSystemOptimizer(bool singlePrecision) {
    return std::make_unique<OptimizerSchurRCS<T>>(singlePrecision);
}

template std::unique_ptr<OptimizerBase<float>> createReducedCameraSystemOptimizer(bool);
template std::unique_ptr<OptimizerBase<double>> createReducedCameraSystemOptimizer(bool);

} // namespace aft
