#include "least_squares/solver/reduced_camera_system_optimizer.hpp"

#include <algorithm>
#include <vector>

#include "least_squares/solver/hessian_kernels.hpp"
#include "least_squares/solver/schur_matrix.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

template <class T>
class OptimizerSchurRCS : public OptimizerBase<T>, public OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

    explicit OptimizerSchurRCS(bool singlePrecision) : matrix_(createSchurMatrix(singlePrecision)) {}

    void setLambda(double lambda) override { matrix_->setLambda(lambda); }
    void rejectStep(double) override {}
    bool solveStep(VectorX<T> &step) override { return matrix_->solve(step, gradient_); }

    T linearize(OptimizationProblem<T> &problem, Eigen::VectorXd &x, bool linearize) override {
        if (linearize) {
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
            matrix_->resize(total, reduced, dense);
            matrix_->setZero();
            if (gradient_.size() != total) gradient_.resize(total);
            gradient_.setZero();
        }
        return problem.evaluate(x, linearize ? this : nullptr);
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

    // Residual blocks as the problem reports them.
    void beginResidualBlock(const ResidualView<T> &residual) override {
        residual_ = residual.data;
        residualSize_ = residual.rows;
        firstRow_ = residual.offset;
        blocks_.clear();
        widest_ = 0;
        narrowest_ = -1;
    }

    void addJacobianBlock(const JacobianBlockView<T> &jacobian) override {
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
            const T r0 = residual_[0], r1 = residual_[1];
            for (int c = 0; c < width; ++c) {
                const T v0 = jacobian.data[c], v1 = jacobian.data[width + c];
                target[c * stride] = v0;
                target[c * stride + 1] = v1;
                T sum = T(0);
                sum += v0 * r0;
                sum += v1 * r1;
                gradient[c] -= sum;
            }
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

    void endResidualBlock() override {
        const HessianKernel kernel = selectHessianKernel(residualSize_, widest_, narrowest_);
        addHessianBlocks<T>(kernel, stacked_, residualSize_, blocks_, *matrix_, kernelWork_);
    }

    void addHessianBlock(int row, int col, const BlockView<T> &block) override {
        if (row < col) return;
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
