/*
 * Evaluates a linear model with known Jacobians, so that a solver's steps and costs can be worked
 * out by hand. addBlock and the public lists set the problem up; evaluate then copies values into
 * the caller's x, computes each residual and, given a callback, reports residuals with their
 * Jacobians first and the direct blocks last. plus moves values from the x it is handed, which
 * closes the loop for the next evaluation. The sums run in double for either scalar type, and only
 * the reported blocks and the returned cost are cast to T.
 */
#ifndef TERVALO_TESTS_AFT_SOLVER_LINEAR_TEST_PROBLEM_HPP
#define TERVALO_TESTS_AFT_SOLVER_LINEAR_TEST_PROBLEM_HPP

// A linear least-squares problem for the solver's tests: variable blocks
// laid out one after the other, residual blocks r = r0 + sum_k J_k x_k, and
// optional normal-equation blocks reported directly. Its cost is half the
// squared norm of all residuals, optionally passed through a filter that
// scripts failures.

#include <functional>
#include <vector>

#include <Eigen/Core>

#include "least_squares/solver_interfaces/optimization_problem.hpp"

namespace test {

struct LinearTerm {
    // Index returned by addBlock, not an offset.
    int block;
    Eigen::MatrixXd jacobian;
};
struct LinearResidualBlock {
    Eigen::VectorXd offset;
    std::vector<LinearTerm> terms;
};
// A normal-equation block (or a gradient segment, col unused) given directly.
struct DirectBlock {
    int row;
    int col;
    Eigen::MatrixXd value;
};

template <class T>
class LinearTestProblem : public aft::OptimizationProblem<T> {
public:
    using Callback = typename aft::OptimizationProblem<T>::ResidualBlockCallback;
    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Vector = typename aft::OptimizationProblem<T>::Vector;
    using Term = LinearTerm;
    using ResidualBlock = LinearResidualBlock;

    int addBlock(int size) {
        // The size before growing is the new block's start: sizes 2 and 1 give offsets 0 and 2.
        offsets.push_back(static_cast<int>(values.size()));
        sizes.push_back(size);
        values.conservativeResize(values.size() + size);
        values.tail(size).setZero();
        return static_cast<int>(sizes.size()) - 1;
    }

    int numResiduals() const override {
        int rows = 0;
        for (const ResidualBlock &r : residualBlocks) rows += static_cast<int>(r.offset.size());
        return rows;
    }
    int numParameters() const override { return static_cast<int>(values.size()); }
    int numTangentParameters() const override { return static_cast<int>(values.size()); }

    T evaluate(Eigen::VectorXd &x, Callback *callback) override {
        evaluations += 1;
        x = values;
        double cost = 0.0;
        int row = 0;
        for (const ResidualBlock &r : residualBlocks) {
            Eigen::VectorXd residual = r.offset;
            for (const Term &t : r.terms) residual += t.jacobian * x.segment(offsets[t.block], sizes[t.block]);
            cost += residual.squaredNorm() / 2.0;
            if (callback) {
                const Vector reported = residual.template cast<T>();
                // The view points into the local above, so the callback must copy whatever it
                // wants to keep.
                callback->beginResidualBlock({reported.data(), reported.size(), 1, row});
                for (const Term &t : r.terms) {
                    // MatrixXd is column-major while the views are read row by row, hence the copy
                    // into RowMajor.
                    const RowMajor jacobian = t.jacobian.template cast<T>();
                    callback->addJacobianBlock({jacobian.data(), jacobian.rows(), jacobian.cols(), offsets[t.block]});
                }
                callback->endResidualBlock();
            }
            row += static_cast<int>(r.offset.size());
        }
        if (callback) {
            // Direct blocks do not enter the cost; only a callback sees them.
            for (const DirectBlock &h : hessianBlocks) {
                const RowMajor value = h.value.template cast<T>();
                callback->addHessianBlock(h.row, h.col, {value.data(), value.rows(), value.cols(), h.row});
            }
            for (const DirectBlock &g : gradientBlocks) {
                const Vector value = g.value.col(0).template cast<T>();
                callback->addGradientBlock(g.row, {value.data(), value.size(), 1, g.row});
            }
        }
        // The filter changes the returned cost alone; the callback has already seen the true
        // residuals.
        return T(costFilter ? costFilter(cost) : cost);
    }

    bool plus(const Eigen::VectorXd &x, const Vector &step) override {
        // Starts from x, not from the current values, so a zero step puts the state back to x
        // after a rejected trial.
        values = x + step.template cast<double>();
        return true;
    }

    const aft::ParameterOrdering *ordering() const override { return &order; }

    std::vector<int> offsets, sizes;
    Eigen::VectorXd values = Eigen::VectorXd::Zero(0);
    std::vector<ResidualBlock> residualBlocks;
    std::vector<DirectBlock> hessianBlocks, gradientBlocks;
    aft::ParameterOrdering order;
    std::function<double(double)> costFilter;
    int evaluations = 0;
};

} // namespace test

#endif
