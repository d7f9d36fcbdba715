/*
 * Produces dense matrices for inspection in two passes over the problem. debugLinearize supplies
 * the reduced matrix and the gradient; a separate evaluation then feeds a callback that copies
 * residuals and Jacobian blocks into place, and yields the returned cost. Outputs left null are
 * skipped.
 */
#include "least_squares/solver/optimizer_base.hpp"

#include "util/error.hpp"

namespace aft {
namespace {

// Copies residual blocks and Jacobian blocks into dense outputs.
template <class T>
class DebugEvaluator : public OptimizationProblem<T>::ResidualBlockCallback {
public:
    DebugEvaluator(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals)
        : jacobian_(jacobian), residuals_(residuals) {}

    void beginResidualBlock(const ResidualView<T> &residual) override {
        if (residuals_) {
            TERVALO_CHECK(residual.offset >= 0 && residual.offset + residual.rows <= residuals_->size());
            for (std::int64_t i = 0; i < residual.rows; ++i) (*residuals_)(residual.offset + i) = double(residual.data[i]);
        }
        // Kept even without a residual output, since Jacobian blocks are placed by it and carry
        // only their column offset.
        firstRow_ = residual.offset;
    }

    void addJacobianBlock(const JacobianBlockView<T> &block) override {
        if (!jacobian_) return;
        TERVALO_CHECK(firstRow_ >= 0 && firstRow_ + block.rows <= jacobian_->rows() && block.offset >= 0 &&
                      block.offset + block.cols <= jacobian_->cols());
        // Block data is stored row by row: in a 2 x 3 block, entry (1, 2) is data[1 * 3 + 2] =
        // data[5].
        for (std::int64_t i = 0; i < block.rows; ++i) {
            for (std::int64_t j = 0; j < block.cols; ++j) {
                (*jacobian_)(firstRow_ + i, block.offset + j) = double(block.data[i * block.cols + j]);
            }
        }
    }

    void endResidualBlock() override {}
    void addHessianBlock(int, int, const BlockView<T> &) override {}
    void addGradientBlock(int, const BlockView<T> &) override {}

private:
    Eigen::MatrixXd *jacobian_;
    Eigen::VectorXd *residuals_;
    // -1 until a residual block begins, so a Jacobian block arriving earlier fails the check.
    int firstRow_ = -1;
};

} // namespace

template <class T>
double OptimizerBase<T>::debugEvaluate(Eigen::MatrixXd *J, Eigen::VectorXd *r, Eigen::MatrixXd *H,
                                       Eigen::VectorXd *g) {
    TERVALO_CHECK(problem != nullptr);
    const int ambient = problem->numParameters();
    const int tangent = problem->numTangentParameters();
    const int rows = problem->numResiduals();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(ambient);
    // Sizes and zeroes the outputs, so entries that no block writes read 0.
    if (g) g->setZero(tangent);
    if (r) r->setZero(rows);
    if (J) J->setZero(rows, tangent);
    if (H || g) {
        // Takes the place of g when only H is wanted, so debugLinearize gets a valid gradient
        // pointer.
        Eigen::VectorXd unused;
        debugLinearize(x, g ? g : &unused, *problem, H);
    }
    DebugEvaluator<T> evaluator(J, r);
    return double(problem->evaluate(x, &evaluator));
}

// The header declares these two extern; another precision would find no definition to link.
template class OptimizerBase<float>;
template class OptimizerBase<double>;

} // namespace aft
