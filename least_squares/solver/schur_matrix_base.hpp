#ifndef TERVALO_LEAST_SQUARES_SOLVER_SCHUR_MATRIX_BASE_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_SCHUR_MATRIX_BASE_HPP

// aft::SchurMatrixBase<T, Derived>: the aft::SchurMatrix operations written
// once over the reduced accumulator, the block store and three members of
// the derived matrix, called without virtual dispatch: addBlockRouted (where
// a block goes), marginalize (eliminates the eliminated variables from the
// reduced system) and backsubstitute (recovers them from the reduced step).
// T is the precision every step runs in; arguments of the other precision
// are converted on entry and results on exit. Included only by the matrix
// implementations; one owner thread, like the interface.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "least_squares/solver/nested_block_store.hpp"
#include "least_squares/solver/schur_matrix.hpp"
#include "util/error.hpp"

namespace aft {

template <class T, class Derived>
class SchurMatrixBase : public SchurMatrix {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    void resize(int total, int reduced, int dense) override {
        TERVALO_CHECK(reduced >= 0 && dense >= 0 && reduced <= total && dense <= total - reduced);
        total_ = total;
        reduced_ = reduced;
        if (reducedHessian_.rows() != reduced) {
            reducedHessian_.resize(reduced, reduced);
            reducedUpperZero_ = false;
        }
        resizeMatrix(schur_, reduced, reduced);
        resizeVector(reducedRhs_, reduced);
        resizeVector(eliminatedRhs_, total - reduced);
        store_.setDenseGroup(dense > 0 ? reduced : 0, dense);
        store_.clear();
        derived().resizeEliminated(total - reduced, reduced);
    }

    void setZero() override {
        store_.clear();
        zeroReducedHessian();
        derived().coupling().setZero();
    }

    void addBlock(int row, int col, const MatrixBlockView<float> &block) override { add(row, col, block); }
    void addBlock(int row, int col, const MatrixBlockView<double> &block) override { add(row, col, block); }
    void addTwoRowProducts(const StackedJacobianView<float> &jacobian) override { derived().addTwoRowRouted(jacobian); }
    void addTwoRowProducts(const StackedJacobianView<double> &jacobian) override { derived().addTwoRowRouted(jacobian); }
    void subtractTwoRowProducts(const StackedJacobianView<float> &jacobian) override {
        derived().template addTwoRowRouted<float, true>(jacobian);
    }
    void subtractTwoRowProducts(const StackedJacobianView<double> &jacobian) override {
        derived().template addTwoRowRouted<double, true>(jacobian);
    }

    void setLambda(double lambda) override { lambda_ = lambda; }

    bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &g) override { return solveInto(x, g); }
    bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &g) override { return solveInto(x, g); }
    bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &g) override { return solveInto(x, g); }

    bool marginalizeOnto(const Eigen::VectorXf &g, int start, int count, Eigen::MatrixXd &H,
                         Eigen::VectorXd &b) override {
        return marginalizeInto(g, start, count, H, b);
    }
    bool marginalizeOnto(const Eigen::VectorXd &g, int start, int count, Eigen::MatrixXd &H,
                         Eigen::VectorXd &b) override {
        return marginalizeInto(g, start, count, H, b);
    }
    bool marginalizeOnto(const Eigen::VectorXf &g, int start, int count, Eigen::MatrixXf &H,
                         Eigen::VectorXf &b) override {
        return marginalizeInto(g, start, count, H, b);
    }

    void debugDump(bool withDamping, const Eigen::VectorXd &g, Eigen::MatrixXd *full,
                   Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *reducedSolution) override {
        if (full) {
            const int n = reduced_;
            const Matrix &coupling = derived().coupling();
            full->setZero(total_, total_);
            full->topLeftCorner(n, n) = (reducedHessian_ + reducedHessian_.transpose()).template cast<double>();
            full->bottomLeftCorner(total_ - n, n) = coupling.template cast<double>();
            full->topRightCorner(n, total_ - n) = coupling.transpose().template cast<double>();
            store_.forEachBlock([&](int start, const Matrix &block, typename NestedBlockStore<T>::Solver &) {
                full->block(start, start, block.rows(), block.cols()) = block.template cast<double>();
                return true;
            });
        }
        if (reducedMatrix || reducedSolution) {
            const double kept = lambda_;
            if (!withDamping) lambda_ = 0.0;
            Eigen::VectorXd x(total_);
            solve(x, g);
            if (reducedMatrix) *reducedMatrix = schur_.template cast<double>();
            if (reducedSolution) *reducedSolution = x.head(reduced_);
            lambda_ = kept;
        }
    }

protected:
    template <class M>
    static void resizeMatrix(M &m, Eigen::Index rows, Eigen::Index cols) {
        if (m.rows() != rows || m.cols() != cols) m.resize(rows, cols);
    }
    template <class V>
    static void resizeVector(V &v, Eigen::Index size) {
        if (v.size() != size) v.resize(size);
    }

    int total() const { return total_; }
    int reduced() const { return reduced_; }
    const Matrix &reducedHessian() const { return reducedHessian_; }
    // The reduced accumulator's window at (row, col), row > col, for a
    // block `cols` wide; one that reaches the diagonal (blocks that overlap)
    // leaves the upper triangle to be cleared in full.
    typename NestedBlockStore<T>::Window reducedWindow(int row, int col, int cols) {
        if (row < col + cols) reducedUpperZero_ = false;
        return {reducedHessian_.data() + Eigen::Index(col) * reducedHessian_.rows() + row, reducedHessian_.rows()};
    }
    NestedBlockStore<T> &store() { return store_; }

private:
    Derived &derived() { return static_cast<Derived &>(*this); }

    // Blocks land strictly below the diagonal (the diagonal blocks live in
    // the store), so once zeroed the upper triangle stays zero: later
    // clears take the lower one only.
    void zeroReducedHessian() {
        if (!reducedUpperZero_) {
            reducedHessian_.setZero();
            reducedUpperZero_ = true;
            return;
        }
        const Eigen::Index n = reducedHessian_.rows();
        for (Eigen::Index j = 0; j < n; ++j) reducedHessian_.col(j).tail(n - j).setZero();
    }

    template <class U>
    void add(int row, int col, const MatrixBlockView<U> &block) {
        if (row < col) return;
        derived().addBlockRouted(row, col, block);
    }

    // schur := the symmetric completion of the reduced accumulator, the
    // right-hand side split, then every eliminated variable eliminated.
    template <class G>
    bool buildReducedSystem(const Eigen::Matrix<G, Eigen::Dynamic, 1> &g) {
        TERVALO_CHECK(g.size() == total_);
        schur_ = reducedHessian_;
        schur_.template triangularView<Eigen::StrictlyUpper>() = reducedHessian_.transpose();
        reducedRhs_ = g.head(reduced_).template cast<T>();
        eliminatedRhs_ = g.tail(total_ - reduced_).template cast<T>();
        return derived().marginalize(T(lambda_), store_, schur_, reducedRhs_, eliminatedRhs_);
    }

    template <class X, class G>
    bool solveInto(Eigen::Matrix<X, Eigen::Dynamic, 1> &x, const Eigen::Matrix<G, Eigen::Dynamic, 1> &g) {
        TERVALO_CHECK(x.size() == total_ && g.size() == total_);
        // An empty system has nothing to solve.
        if (total_ == 0) return true;
        if (!buildReducedSystem(g)) return false;
        // Without reduced variables only the elimination remains.
        if (reduced_ > 0) {
            solveFactor_.compute(schur_);
            if (solveFactor_.info() != Eigen::Success) return false;
            if (solveFactor_.vectorD().minCoeff() < T(0)) return false;
            reducedSolution_ = solveFactor_.solve(reducedRhs_);
            reducedRhs_.swap(reducedSolution_);
        }
        x.head(reduced_) = reducedRhs_.template cast<X>();
        if (!derived().backsubstitute(T(lambda_), store_, reducedRhs_, eliminatedRhs_)) return false;
        x.tail(total_ - reduced_) = eliminatedRhs_.template cast<X>();
        return isValidSolution(x);
    }

    // No NaN, nothing above 1e100 in magnitude (for float: no infinity).
    template <class X>
    static bool isValidSolution(const Eigen::Matrix<X, Eigen::Dynamic, 1> &x) {
        double largest = 0.0;
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            const double value = double(x(i));
            if (std::isnan(value)) return false;
            largest = std::max(largest, std::abs(value));
        }
        return largest <= 1e100;
    }

    template <class G, class H, class B>
    bool marginalizeInto(const Eigen::Matrix<G, Eigen::Dynamic, 1> &g, int start, int count, H &hessian,
                         B &rhs) {
        TERVALO_CHECK(start >= 0 && count >= 0);
        using Out = typename H::Scalar;
        const int end = start + count;
        const int trailing = reduced_ - end;
        if (!buildReducedSystem(g)) return false;
        if (trailing < 1) {
            hessian = schur_.template cast<Out>();
            rhs = reducedRhs_.template cast<Out>();
            return true;
        }
        rangeFactor_.compute(schur_.block(end, end, trailing, trailing));
        if (rangeFactor_.info() != Eigen::Success) return false;
        if (rangeFactor_.vectorD().minCoeff() < T(0)) return false;
        const auto coupling = schur_.block(end, start, trailing, count);
        rangeSolved_ = rangeFactor_.solve(coupling);
        rangeHessian_ = schur_.block(start, start, count, count);
        rangeHessian_.noalias() -= coupling.transpose() * rangeSolved_;
        hessian = rangeHessian_.template cast<Out>();
        rangeRhsSolved_ = rangeFactor_.solve(reducedRhs_.segment(end, trailing));
        rangeGradient_ = reducedRhs_.segment(start, count);
        rangeGradient_.noalias() -= coupling.transpose() * rangeRhsSolved_;
        rhs = rangeGradient_.template cast<Out>();
        return true;
    }

    int total_ = 0;
    int reduced_ = 0;
    NestedBlockStore<T> store_;
    Matrix reducedHessian_;
    // The upper triangle of reducedHessian_ holds zeros since its storage was sized.
    bool reducedUpperZero_ = false;
    Matrix schur_;
    Vector reducedRhs_;
    double lambda_ = 0.0;
    Vector eliminatedRhs_;
    Vector rangeRhsSolved_;
    Vector rangeGradient_;
    Matrix rangeSolved_;
    Matrix rangeHessian_;
    Eigen::LDLT<Matrix> solveFactor_;
    Eigen::LDLT<Matrix> rangeFactor_;
    Vector reducedSolution_;
};

} // namespace aft

#endif
