#ifndef TERVALO_LEAST_SQUARES_SOLVER_LM_PROBLEM_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_LM_PROBLEM_HPP

// aft::LMProblem<T>: what the Levenberg-Marquardt loop needs of the problem it
// drives (implemented by the reduced camera system optimiser): cost
// evaluation with optional linearisation, a damped step from the last
// linearisation, and applying steps. T (float or double) is the precision of
// costs and steps; parameter values are double. Called only by the solver
// that drives it, on the problem owner's thread.

#include <Eigen/Core>

namespace aft {

template <class T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

template <class T>
class LMProblem {
public:
    // Fills x with the current parameter values (stored coordinates) and
    // returns the total cost there; a negative cost means the evaluation
    // failed. With linearize the normal equations are rebuilt at x, else the
    // last ones are kept.
    virtual T evaluate(Eigen::VectorXd &x, bool linearize) = 0;
    // The damping of the next solveStep.
    virtual void setLambda(double lambda) = 0;
    // After a rejected step, with the damping that step used.
    virtual void rejectStep(double lambda) = 0;
    // The damped step of the last linearisation, in tangent coordinates
    // (step already has the tangent length); false when it cannot be solved.
    virtual bool solveStep(VectorX<T> &step) = 0;
    // Sets the parameters to x [+] step.
    virtual void applyStep(const Eigen::VectorXd &x, const VectorX<T> &step) = 0;

    virtual ~LMProblem() = default;
};

} // namespace aft

#endif
