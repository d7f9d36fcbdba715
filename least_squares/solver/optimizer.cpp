/*
 * Runs a Levenberg-Marquardt loop over a linear-algebra optimiser in one working precision and
 * reduces its iterations to a status, counts and two costs. setProblem stores the problem's
 * address in the optimiser and restarts the loop, so it has to come before iterate, marginalize
 * and debugEvaluate. Only iterate steps the loop; the other two go straight to the optimiser. The
 * precision is fixed at creation.
 */
#include "least_squares/solver/optimizer.hpp"

#include <type_traits>

#include "least_squares/solver/lm_solver.hpp"
#include "least_squares/solver/reduced_camera_system_optimizer.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// T: the working precision; U: the other one, whose problems are refused.
template <class T, class U>
class OptimizerImpl : public Optimizer {
public:
    explicit OptimizerImpl(bool singlePrecision)
        : optimizer_(createReducedCameraSystemOptimizer<T>(singlePrecision)),
          solver_(createLMSolver<T>(optimizer_.get())) {}

    ~OptimizerImpl() override {
        // The loop refers to the optimiser: it goes first.
        solver_.reset();
        optimizer_.reset();
    }

    bool setProblem(OptimizationProblem<double> &problem, double lambda) override {
        return setWorkingProblem(problem, lambda);
    }
    bool setProblem(OptimizationProblem<float> &problem, float lambda) override {
        return setWorkingProblem(problem, lambda);
    }

    bool marginalize(int start, int count, double damping, Eigen::MatrixXd &H, Eigen::VectorXd &b,
                     Eigen::VectorXd &x) override {
        TERVALO_CHECK(optimizer_->problem != nullptr);
        return optimizer_->marginalizeOnto(*optimizer_->problem, start, count, damping, H, b, x);
    }

    OptimizerStats iterate(int n) override {
        TERVALO_CHECK(optimizer_->problem != nullptr);
        OptimizerStats stats;
        LMIterationResult last, lastAccepted;
        bool anyAccepted = false;
        for (int i = 0; i < n; ++i) {
            // The flag tells the loop whether the budget allows another iteration: for n = 3 it is
            // true, true, false.
            last = solver_->iterate(i + 1 < n);
            if (i == 0) stats.costBefore = last.cost;
            stats.iterations += 1;
            if (last.accepted) {
                lastAccepted = last;
                anyAccepted = true;
            } else {
                stats.rejected += 1;
            }
            if (last.status != LMSolver<T>::RUNNING) break;
        }
        // A run may end on rejected steps, so the last accepted result is kept apart: if one step
        // goes from 10 to 6 and the next is rejected, this gives 6.
        if (anyAccepted) {
            stats.costAfter = lastAccepted.newCost;
        } else if (stats.iterations > 0) {
            stats.costAfter = last.cost;
        }
        if (stats.iterations == 0) {
            stats.status = OptimizerStats::FAILED;
        } else {
            // Any status but RUNNING leaves the loop at once, so RUNNING here means all n
            // iterations were used.
            switch (last.status) {
            case LMSolver<T>::CONVERGED: stats.status = OptimizerStats::CONVERGED; break;
            case LMSolver<T>::RUNNING: stats.status = OptimizerStats::BUDGET_SPENT; break;
            case LMSolver<T>::GAVE_UP: stats.status = OptimizerStats::GAVE_UP; break;
            default: stats.status = OptimizerStats::FAILED; break;
            }
        }
        return stats;
    }

    double debugEvaluate(Eigen::MatrixXd *J, Eigen::VectorXd *r, Eigen::MatrixXd *H, Eigen::VectorXd *g) override {
        return optimizer_->debugEvaluate(J, r, H, g);
    }

    int getType() const override { return optimizer_->getType(); }

private:
    template <class P, class L>
    bool setWorkingProblem(OptimizationProblem<P> &problem, L lambda) {
        // The discarded branch is not instantiated, which matters because a problem of the other
        // precision could not be assigned to optimizer_->problem.
        if constexpr (!std::is_same_v<P, T>) {
            // An adapter and its optimiser share one precision.
            TERVALO_CHECK(false);
            return false;
        } else {
            optimizer_->problem = &problem;
            const int ambient = problem.numParameters();
            const int tangent = problem.numTangentParameters();
            solver_->start(ambient, tangent);
            // Comes after start, so that a given value replaces the starting damping. -1 is exact
            // in float and double, so the comparison is reliable.
            if (lambda != L(-1)) solver_->setLambda(T(lambda));
            return ambient != 0 && tangent != 0;
        }
    }

    // Declared before solver_ because members are initialised in this order and solver_ is built
    // from its pointer.
    std::unique_ptr<OptimizerBase<T>> optimizer_;
    std::unique_ptr<LMSolver<T>> solver_;
};

} // namespace

std::unique_ptr<Optimizer> createOptimizer(bool singlePrecision, int solverKind) {
    if (solverKind == 2) util::throwInternalError(__LINE__);
    if (solverKind != 0 && solverKind != 1) util::throwError("not supported");
    // Kinds 0 and 1 build the same optimiser; only singlePrecision chooses between the two
    // instantiations.
    if (singlePrecision) return std::make_unique<OptimizerImpl<float, double>>(true);
    return std::make_unique<OptimizerImpl<double, float>>(false);
}

} // namespace aft
