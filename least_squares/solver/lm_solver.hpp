#ifndef TERVALO_LEAST_SQUARES_SOLVER_LM_SOLVER_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_LM_SOLVER_HPP

// aft::LMSolver<T>: the Levenberg-Marquardt loop of the own least-squares
// solver. One iterate() linearises the problem (unless the previous step was
// rejected), solves a damped step, tries it and accepts it (damping / 10) or
// undoes it (damping x 10). When the caller announces another iteration, the
// trial is evaluated with its linearisation, which an accepted step hands to
// that iteration instead of a second pass over the residuals at the same
// point. It knows nothing of blocks or matrices: it drives an
// aft::LMProblem<T>. Created once per optimiser, which owns it, and
// restarted for every problem; used on the problem owner's thread only.

#include <cstdint>
#include <memory>

#include "least_squares/solver/lm_problem.hpp"

namespace aft {

struct LMIterationResult {
    // The solver's status after the iteration (LMSolver statuses).
    std::int32_t status = 0;
    // A step was accepted, or the cost is below the threshold.
    bool accepted = false;
    // Cost at the start of the iteration; -1 when it was not evaluated.
    double cost = -1.0;
    // Cost of the trial; -1 when there was none; twice the cost when no
    // step could be solved.
    double newCost = -1.0;
};

template <class T>
class LMSolver {
public:
    static constexpr std::int32_t NOT_STARTED = 0;
    static constexpr std::int32_t RUNNING = 1;
    // A cost below the threshold (1e-6) was reached.
    static constexpr std::int32_t CONVERGED = 2;
    // An evaluation answered a negative or non-finite cost.
    static constexpr std::int32_t EVALUATION_FAILED = 3;
    // 10 rejections in a row, or the damping reached 0; sticky until start().
    static constexpr std::int32_t GAVE_UP = 4;

    // Prepares a problem of these ambient and tangent sizes: damping 0.01,
    // no rejections, status RUNNING.
    virtual void start(int numParameters, int numTangentParameters) = 0;
    // The damping of the next iteration (until the next start).
    virtual void setLambda(T lambda) = 0;
    // anotherFollows: the caller will iterate again unless this iteration
    // ends the run (its status or acceptance); the trial then linearises.
    // Either way the iterations' costs, steps and statuses are the same.
    virtual LMIterationResult iterate(bool anotherFollows) = 0;
    LMIterationResult iterate() { return iterate(false); }

    virtual ~LMSolver() = default;
};

// problem: not owned, outlives the solver.
template <class T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T> *problem);

extern template std::unique_ptr<LMSolver<float>> createLMSolver(LMProblem<float> *);
extern template std::unique_ptr<LMSolver<double>> createLMSolver(LMProblem<double> *);

} // namespace aft

#endif
