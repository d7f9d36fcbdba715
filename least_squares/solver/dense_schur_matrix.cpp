// DenseSchurMatrix<T>: the Schur matrix with a dense reduced system and a
// dense coupling between eliminated and reduced variables (rows: eliminated
// scalars, columns: reduced scalars). Each point block is factored twice per
// solve (once to eliminate, once to back-substitute), with the same damping;
// the block solver never fails, so neither does the elimination.

#include "least_squares/solver/schur_matrix_base.hpp"
#include "least_squares/solver/two_row_product.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace aft {
namespace {

template <class T>
class DenseSchurMatrix : public SchurMatrixBase<T, DenseSchurMatrix<T>> {
    using Base = SchurMatrixBase<T, DenseSchurMatrix<T>>;
    friend Base;

public:
    using typename Base::Matrix;
    using typename Base::Vector;
    using Solver = typename NestedBlockStore<T>::Solver;

private:
    Matrix &coupling() { return coupling_; }

    void resizeEliminated(int eliminated, int reduced) {
        Base::resizeMatrix(coupling_, eliminated, reduced);
        Base::resizeVector(eliminatedWork_, eliminated);
    }

    template <class U>
    void addBlockRouted(int row, int col, const MatrixBlockView<U> &block) {
        TERVALO_CHECK(block.rows >= 0 && block.cols >= 0 && (block.data != nullptr || block.rows * block.cols == 0));
        const Window window = windowOf(row, col, block.rows, block.cols);
        for (int j = 0; j < block.cols; ++j) {
            for (int i = 0; i < block.rows; ++i) window.data[j * window.stride + i] += T(block.data[j * block.rows + i]);
        }
    }

    // Each pair's product straight into its window, in addBlock's order.
    template <class U>
    void addTwoRowRouted(const StackedJacobianView<U> &jacobian) {
        TERVALO_CHECK(jacobian.count >= 0 && (jacobian.data != nullptr || jacobian.count == 0));
        const JacobianColumnBlock *end = jacobian.blocks + jacobian.count;
        for (const JacobianColumnBlock *p = jacobian.blocks; p != end; ++p) {
            TERVALO_CHECK(p->width >= 0 && p->width <= MAX_TWO_ROW_WIDTH && p->column >= 0);
            const U *jp = jacobian.data + std::int64_t(p->column) * jacobian.stride;
            for (const JacobianColumnBlock *q = jacobian.blocks; q != end; ++q) {
                if (p->offset < q->offset) continue;
                const U *jq = jacobian.data + std::int64_t(q->column) * jacobian.stride;
                const Window window = windowOf(p->offset, q->offset, p->width, q->width);
                if (p == q) {
                    addTwoRowSquare(jp, jacobian.stride, p->width, window.data, window.stride);
                } else {
                    addTwoRowProduct(jp, jq, jacobian.stride, p->width, q->width, window.data, window.stride);
                }
            }
        }
    }

    using Window = typename NestedBlockStore<T>::Window;

    // Where the rows x cols block at (row, col), row >= col, accumulates.
    Window windowOf(int row, int col, int rows, int cols) {
        const int n = this->reduced();
        if (row == col || (row >= n && col >= n)) return this->store().accumulator(row, col, rows, cols);
        // Strictly below the diagonal, against a reduced column; a block
        // never straddles the end of the reduced system.
        TERVALO_CHECK(col >= 0 && col + cols <= n && rows >= 0);
        if (row < n) {
            TERVALO_CHECK(row + rows <= n);
            Matrix &target = this->reducedHessian();
            return {target.data() + Eigen::Index(col) * target.rows() + row, target.rows()};
        }
        TERVALO_CHECK(row + rows <= this->total());
        return {coupling_.data() + Eigen::Index(col) * coupling_.rows() + (row - n), coupling_.rows()};
    }

    // Widest block of a two-row Jacobian given in one call.
    static constexpr int MAX_TWO_ROW_WIDTH = 9;

    // S -= C^T H_ee^-1 C and r -= C^T H_ee^-1 e, H_ee block by block; the
    // reduced variables' damped diagonal blocks are written into S. Only the
    // reduced columns that some eliminated variable touches take part (a
    // key frame's velocity and biases never meet a point). Each block gives
    // the rows Z_b of its half solve, so C^T H_ee^-1 C = Z^T S Z is one
    // symmetric rank update of the lower half, corrected for the rows of
    // negative pivots (S = -1), and mirrored into S.
    bool marginalize(T lambda, NestedBlockStore<T> &store, Matrix &schur, Vector &reducedRhs,
                     const Vector &eliminatedRhs) {
        const int n = this->reduced();
        gatherCoupledColumns();
        const Eigen::Index active = Eigen::Index(activeColumns_.size());
        // Sized here, to the coupled columns; zeroUnsolvedRows clears what no
        // block overwrites.
        Base::resizeMatrix(couplingSolved_, coupling_.rows(), active);
        eliminatedWork_.setZero();
        negativeRows_.clear();
        solvedRows_.clear();
        const bool ok = store.forEachBlock([&](int start, const Matrix &block, Solver &solver) {
            const Eigen::Index size = block.rows();
            if (start < n) {
                TERVALO_CHECK(start + size <= n);
                blockScratch_ = block;
                for (Eigen::Index i = 0; i < size; ++i) blockScratch_(i, i) *= T(1) + lambda;
                schur.block(start, start, size, size) = blockScratch_;
                return true;
            }
            const int k = start - n;
            TERVALO_CHECK(k + size <= eliminatedRhs.size());
            if (!solver.compute(block, lambda)) return false;
            couplingSolved_.middleRows(k, size) = solver.halfSolve(compact_.middleRows(k, size));
            solvedRows_.push_back({Eigen::Index(k), size});
            eliminatedWork_.segment(k, size) = solver.halfSolve(eliminatedRhs.segment(k, size));
            for (Eigen::Index i = 0; i < size; ++i) {
                if (solver.pivot(i) < T(0)) negativeRows_.push_back(k + i);
            }
            return true;
        });
        if (!ok) return false;
        zeroUnsolvedRows();
        product_.setZero(active, active);
        if (couplingSolved_.rows() > 0) {
            product_.template selfadjointView<Eigen::Lower>().rankUpdate(couplingSolved_.transpose());
        }
        for (const Eigen::Index row : negativeRows_) {
            product_.template selfadjointView<Eigen::Lower>().rankUpdate(couplingSolved_.row(row).transpose(), T(-2));
            eliminatedWork_(row) = -eliminatedWork_(row);
        }
        productRhs_.noalias() = couplingSolved_.transpose() * eliminatedWork_;
        for (Eigen::Index b = 0; b < active; ++b) {
            const int column = activeColumns_[std::size_t(b)];
            schur(column, column) -= product_(b, b);
            for (Eigen::Index a = b + 1; a < active; ++a) {
                const int row = activeColumns_[std::size_t(a)];
                schur(row, column) -= product_(a, b);
                schur(column, row) -= product_(a, b);
            }
            reducedRhs(column) -= productRhs_(b);
        }
        eliminatedWork_ = eliminatedRhs;
        return true;
    }

    // Zeroes the rows of the half-solved coupling that no eliminated block
    // wrote: they would enter the symmetric update squared, whatever the
    // memory held.
    void zeroUnsolvedRows() {
        std::sort(solvedRows_.begin(), solvedRows_.end());
        Eigen::Index next = 0;
        for (const auto &[start, size] : solvedRows_) {
            if (start > next) couplingSolved_.middleRows(next, start - next).setZero();
            next = std::max(next, start + size);
        }
        if (couplingSolved_.rows() > next) couplingSolved_.bottomRows(couplingSolved_.rows() - next).setZero();
    }

    // The reduced columns with a nonzero coupling entry, and those columns of C.
    void gatherCoupledColumns() {
        activeColumns_.clear();
        for (Eigen::Index j = 0; j < coupling_.cols(); ++j) {
            if (!coupling_.col(j).isZero(T(0))) activeColumns_.push_back(int(j));
        }
        compact_.resize(coupling_.rows(), Eigen::Index(activeColumns_.size()));
        for (std::size_t b = 0; b < activeColumns_.size(); ++b) compact_.col(Eigen::Index(b)) = coupling_.col(activeColumns_[b]);
    }

    // x_e = H_ee^-1 (e - C x_r), block by block.
    bool backsubstitute(T lambda, NestedBlockStore<T> &store, const Vector &reducedSolution,
                        Vector &eliminatedSolution) {
        const int n = this->reduced();
        activeSolution_.resize(Eigen::Index(activeColumns_.size()));
        for (std::size_t b = 0; b < activeColumns_.size(); ++b) activeSolution_(Eigen::Index(b)) = reducedSolution(activeColumns_[b]);
        eliminatedWork_.noalias() -= compact_ * activeSolution_;
        const bool ok = store.forEachBlock([&](int start, const Matrix &block, Solver &solver) {
            if (start < n) return true;
            const int k = start - n;
            if (!solver.compute(block, lambda)) return false;
            eliminatedWork_.segment(k, block.rows()) = solver.solve(eliminatedWork_.segment(k, block.rows()));
            return true;
        });
        if (!ok) return false;
        eliminatedSolution = eliminatedWork_;
        return true;
    }

    Matrix couplingSolved_;
    // The eliminated rows each block's half solve wrote, (first, count).
    std::vector<std::pair<Eigen::Index, Eigen::Index>> solvedRows_;
    Matrix coupling_;
    // The coupled reduced columns of this solve, C restricted to them, and
    // the products and step over them.
    std::vector<int> activeColumns_;
    Matrix compact_;
    Matrix product_;
    Vector productRhs_;
    // Rows of the half-solved coupling whose pivot is negative.
    std::vector<Eigen::Index> negativeRows_;
    Vector activeSolution_;
    Matrix blockScratch_;
    Vector eliminatedWork_;
};

} // namespace

std::unique_ptr<SchurMatrix> createSchurMatrix(bool singlePrecision) {
    if (singlePrecision) return std::make_unique<DenseSchurMatrix<float>>();
    return std::make_unique<DenseSchurMatrix<double>>();
}

} // namespace aft
