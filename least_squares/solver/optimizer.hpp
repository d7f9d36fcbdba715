#ifndef TERVALO_LEAST_SQUARES_SOLVER_OPTIMIZER_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_OPTIMIZER_HPP

// aft::Optimizer: the own solver as the problem adapter holds it. Pairs a
// Levenberg-Marquardt loop with the reduced camera system optimiser in one
// working precision, runs a number of iterations on the problem last set and
// condenses them into aft::OptimizerStats; also marginal systems and debug
// matrices. Created with its adapter, which owns it; one owner thread.
// Numerical failure is reported in the results, never thrown.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "least_squares/solver_interfaces/optimization_problem.hpp"

namespace aft {

struct OptimizerStats {
    static constexpr std::int32_t CONVERGED = 1;
    // The iteration budget ran out while still improving.
    static constexpr std::int32_t BUDGET_SPENT = 2;
    static constexpr std::int32_t GAVE_UP = 3;
    // An evaluation failed, or no iteration ran.
    static constexpr std::int32_t FAILED = 4;

    std::int32_t status = 0;
    std::int32_t iterations = 0;
    // Iterations that accepted no step (failed ones included).
    std::int32_t rejected = 0;
    // The cost at the start of the first iteration; -1 when none ran or it failed.
    double costBefore = -1.0;
    // The cost after the last accepted step, else the last iteration's
    // starting cost; -1 when unknown (also after converging on the very
    // first evaluation).
    double costAfter = -1.0;
};

class Optimizer {
public:
    // Targets the problem (not owned; it must outlive its use here) and
    // restarts the loop; lambda -1 keeps the starting damping 0.01. False
    // when the problem has no variable parameters. Only the overload of the
    // optimiser's precision is accepted (the other fails the internal check).
    virtual bool setProblem(OptimizationProblem<double> &problem, double lambda) = 0;
    virtual bool setProblem(OptimizationProblem<float> &problem, float lambda) = 0;
    // The damped system of the tangent variables [start, start + count) with
    // every other variable eliminated, linearised at the current values,
    // which are left in x; false on failure.
    virtual bool marginalize(int start, int count, double damping, Eigen::MatrixXd &H, Eigen::VectorXd &b,
                             Eigen::VectorXd &x) = 0;
    // At most n iterations.
    virtual OptimizerStats iterate(int n) = 0;
    // The problem's dense Jacobian, residuals, the reduced (Schur complement)
    // matrix with the current damping and -J^T r; see OptimizerBase.
    virtual double debugEvaluate(Eigen::MatrixXd *J, Eigen::VectorXd *r, Eigen::MatrixXd *H,
                                 Eigen::VectorXd *g) = 0;
    // 1: the reduced camera system optimiser.
    virtual int getType() const = 0;

    virtual ~Optimizer() = default;
};

// solverKind 0 or 1: the reduced camera system optimiser in single or double
// precision; 2 fails the internal check; anything else throws "not supported".
std::unique_ptr<Optimizer> createOptimizer(bool singlePrecision, int solverKind);

} // namespace aft

#endif
