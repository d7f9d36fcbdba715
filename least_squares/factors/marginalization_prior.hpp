#ifndef TERVALO_LEAST_SQUARES_FACTORS_MARGINALIZATION_PRIOR_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_MARGINALIZATION_PRIOR_HPP

// Residual kind 17: the dense prior over several parameter blocks that
// marginalisation leaves behind, around a linearisation point. Only the own
// solver evaluates it, reporting to its callback directly: in Hessian form as
// normal-equation blocks, in residual form one residual row at a time. The
// record owns its arrays (copying copies them); the evaluation is a pure
// function of the record, the state and the block entries, on the solver's
// thread, without allocation.
//
// Columns of matrix (and, in Hessian form, its rows and the vector) are the
// blocks' tangent coordinates stacked in block order; the linearisation point
// stacks the blocks' stored values. The difference of a block from the point
// is x - x_lin, or e(q, q_lin) for an orientation.

#include <cstdint>

#include <Eigen/Core>

#include "least_squares/solver_interfaces/optimization_problem.hpp"
#include "least_squares/solver_interfaces/parameter_block_entry.hpp"
#include "least_squares/problem/problem_adapter.hpp"

struct slam::ProblemAdapter::ResidualBlock::MarginalizationPrior {
    static constexpr int KIND = 17;
    // Normal equations H d = g of the marginalised problem, g in the solver's
    // sign (-J^T r at the linearisation point), as marginalisation produces
    // them: cost -g^T d + d^T H d / 2; reports the blocks of H and g - H d.
    static constexpr std::int32_t HESSIAN_FORM = 0;
    // residuals b + J d (matrix J, vector b), one row each.
    static constexpr std::int32_t RESIDUAL_FORM = 1;

    std::int32_t form = HESSIAN_FORM;
    Eigen::MatrixXd matrix;
    Eigen::VectorXd vector;
    Eigen::VectorXd linearizationPoint;
    // Residual form only, optional: J^T J, which receivers of normal
    // equations need; toSquareRootForm forms it once, so that the problems
    // using one prior do not each form it again. Empty, or not matching the
    // matrix's column norms, means unknown.
    Eigen::MatrixXd normalMatrix;

    // Hessian form to residual form: H = L L^T gives matrix L^T (upper
    // triangular), vector -L^-1 g and normalMatrix L L^T, the same cost up
    // to a constant. When H has no usable Cholesky factor (a semi-definite
    // prior, or one made indefinite by rounding), its eigen-decomposition
    // gives one row per eigenvalue above 1e-12 of the largest: the prior
    // keeps its information in those directions, has fewer rows than
    // columns, and `droppedDirections` (when not null) takes how many it
    // dropped, `negativeDirections` how many of them had an eigenvalue
    // below minus that bound (an indefinite H, a fault of its producer).
    // False, with the record unchanged, when H is not finite or has no
    // positive eigenvalue, or the result holds an element above 1e20 in
    // magnitude; a prior already in residual form is refused the same way.
    bool toSquareRootForm(int *droppedDirections = nullptr, int *negativeDirections = nullptr);
};

namespace slam {
// The name the solver and the maps use for the same record.
using DensePrior = ProblemAdapter::ResidualBlock::MarginalizationPrior;
} // namespace slam

namespace aft {

// The block's cost (Hessian form: -g^T d + d^T H d / 2, which is
// (|b + J d|^2 - |b|^2) / 2 for H = J^T J, g = -J^T b; residual form: half
// the sum of the squared rows), reporting to `callback` unless it is null.
// The Hessian form reports, per block i, the blocks H_ij (j in block order)
// and then g_i - sum_j H_ij d_j, the right-hand side of the normal equations
// at the current values. Constant blocks take part in the cost and are never
// reported. Another form throws the internal-check error before anything
// happens. `normalMatrix`, when not null, is the residual form's J^T J
// (residualFormNormalMatrix), kept by the caller so that a receiver of
// normal equations does not pay the product on every evaluation.
template <class T>
T evaluateMarginalizationPrior(const slam::DensePrior &prior, int firstRow, const Eigen::VectorXd &state,
                               const ParameterBlockEntry *const *blocks, int blockCount,
                               typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                               const Eigen::MatrixXd *normalMatrix = nullptr);

extern template float
evaluateMarginalizationPrior<float>(const slam::DensePrior &, int, const Eigen::VectorXd &,
                                    const ParameterBlockEntry *const *, int,
                                    OptimizationProblem<float>::ResidualBlockCallback *, const Eigen::MatrixXd *);
extern template double
evaluateMarginalizationPrior<double>(const slam::DensePrior &, int, const Eigen::VectorXd &,
                                     const ParameterBlockEntry *const *, int,
                                     OptimizationProblem<double>::ResidualBlockCallback *, const Eigen::MatrixXd *);

// J^T J of a residual-form prior (its normalMatrix when that is known);
// empty for the Hessian form. normalMatrixOf is the product itself, the
// one both places form, so a kept matrix equals a new one to the bit.
Eigen::MatrixXd residualFormNormalMatrix(const slam::DensePrior &prior);
Eigen::MatrixXd normalMatrixOf(const Eigen::MatrixXd &jacobian);

} // namespace aft

#endif
