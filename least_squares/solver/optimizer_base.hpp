#ifndef TERVALO_LEAST_SQUARES_SOLVER_OPTIMIZER_BASE_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_OPTIMIZER_BASE_HPP

// aft::OptimizerBase<T>: the linear-algebra half of the own solver as the
// Levenberg-Marquardt loop and the optimiser front see it: an
// aft::LMProblem<T> over the optimisation problem it is given, plus marginal
// systems and debug linearisation. Owned by the optimiser front, which sets
// the problem (not owned) before use; one owner thread.

#include <Eigen/Core>

#include "least_squares/solver/lm_problem.hpp"
#include "least_squares/solver_interfaces/optimization_problem.hpp"

namespace aft {

template <class T>
class OptimizerBase : public LMProblem<T> {
public:
    T evaluate(Eigen::VectorXd &x, bool linearize) override { return this->linearize(*problem, x, linearize); }
    void applyStep(const Eigen::VectorXd &x, const VectorX<T> &step) override { problem->plus(x, step); }

    // The cost at the problem's current values (x receives them); with
    // linearize the normal equations are rebuilt there. A negative cost is
    // passed through.
    virtual T linearize(OptimizationProblem<T> &problem, Eigen::VectorXd &x, bool linearize) = 0;
    // The damped system (H, b) of the tangent variables [start, start +
    // count) with every other variable eliminated, linearised at the current
    // values (left in x); false on failure.
    virtual bool marginalizeOnto(OptimizationProblem<T> &problem, int start, int count, double damping,
                                 Eigen::MatrixXd &H, Eigen::VectorXd &b, Eigen::VectorXd &x) = 0;
    // Linearises at the current values and reports the right-hand side
    // -J^T r (length: tangent size) and the reduced system's matrix; the base
    // has neither and answers false.
    virtual bool debugLinearize(Eigen::VectorXd &x, Eigen::VectorXd *gradient, OptimizationProblem<T> &problem,
                                Eigen::MatrixXd *hessian) {
        return false;
    }
    virtual int getType() const = 0;

    // The problem's dense Jacobian (residual rows x tangent columns), its
    // residuals, and from debugLinearize the gradient and Hessian; each
    // output optional. Contributions given directly as normal-equation
    // blocks (a dense prior in Hessian form) appear in neither J nor r.
    // Returns the cost. Allocates; for inspection only.
    double debugEvaluate(Eigen::MatrixXd *J, Eigen::VectorXd *r, Eigen::MatrixXd *H, Eigen::VectorXd *g);

    // Set by the optimiser front before any other call.
    OptimizationProblem<T> *problem = nullptr;
};

extern template class OptimizerBase<float>;
extern template class OptimizerBase<double>;

} // namespace aft

#endif
