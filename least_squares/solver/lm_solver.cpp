#include "least_squares/solver/lm_solver.hpp"

#include <cmath>
#include <utility>

#include "util/error.hpp"

namespace aft {
namespace {

template <class T>
class LMSolverImpl : public LMSolver<T> {
public:
    explicit LMSolverImpl(LMProblem<T> *problem) : problem_(problem) { TERVALO_CHECK(problem != nullptr); }

    void start(int numParameters, int numTangentParameters) override {
        TERVALO_CHECK(numParameters >= 0 && numTangentParameters >= 0);
        if (step_.size() != numTangentParameters) step_.resize(numTangentParameters);
        if (x_.size() != numParameters) x_.resize(numParameters);
        if (xNew_.size() != numParameters) xNew_.resize(numParameters);
        rejections_ = 0;
        lambda_ = initialLambda_;
        status_ = LMSolver<T>::RUNNING;
        linearize_ = true;
        trialLinearized_ = false;
    }

    void setLambda(T lambda) override { lambda_ = double(lambda); }

    LMIterationResult iterate(bool anotherFollows) override {
        TERVALO_CHECK(status_ != LMSolver<T>::NOT_STARTED);
        if (status_ == LMSolver<T>::GAVE_UP) return {LMSolver<T>::GAVE_UP, false, -1.0, -1.0};

        const double cost = trialLinearized_ ? takeOverTrial() : double(problem_->evaluate(x_, linearize_));
        // A NaN or infinite start cost is as useless as a negative one.
        if (!(cost >= 0.0) || !std::isfinite(cost)) {
            status_ = LMSolver<T>::EVALUATION_FAILED;
            return {status_, false, -1.0, -1.0};
        }
        if (cost < costThreshold_) {
            status_ = LMSolver<T>::CONVERGED;
            return {status_, true, cost, -1.0};
        }

        // The single-precision twin damps with the rounded value.
        const double lambda = double(T(lambda_));
        problem_->setLambda(lambda);
        const bool solved = problem_->solveStep(step_);
        double newCost;
        if (solved) {
            problem_->applyStep(x_, step_);
            newCost = double(problem_->evaluate(xNew_, anotherFollows));
            if (newCost < 0.0) {
                status_ = LMSolver<T>::EVALUATION_FAILED;
                restore();
                return {status_, false, cost, -1.0};
            }
            if (newCost < costThreshold_) {
                status_ = LMSolver<T>::CONVERGED;
                return {status_, true, cost, newCost};
            }
        } else {
            newCost = 2.0 * cost;
        }

        // A NaN trial cost fails this test and is rejected like a worse one.
        if (newCost <= cost) {
            lambda_ /= lambdaFactor_;
            rejections_ = 0;
            linearize_ = true;
            trialLinearized_ = solved && anotherFollows;
            if (trialLinearized_) trialCost_ = newCost;
            return {status_, true, cost, newCost};
        }
        rejections_ += 1;
        lambda_ *= lambdaFactor_;
        if (rejections_ >= maxRejections_ || lambda_ == 0.0) status_ = LMSolver<T>::GAVE_UP;
        // A linearised trial replaced the equations of the start point,
        // which the undone step returns to: they are built again there.
        linearize_ = solved && anotherFollows;
        if (solved) restore();
        problem_->rejectStep(lambda);
        return {status_, false, cost, newCost};
    }

private:
    // The accepted trial's evaluation as this iteration's: the problem is
    // linearised there and xNew_ holds its parameter values.
    double takeOverTrial() {
        trialLinearized_ = false;
        std::swap(x_, xNew_);
        return trialCost_;
    }

    // Puts the parameters back to the start of the iteration (the next
    // solveStep overwrites the step anyway).
    void restore() {
        step_.setZero();
        problem_->applyStep(x_, step_);
    }

    LMProblem<T> *problem_;
    double lambdaFactor_ = 10.0;
    double maxRejections_ = 10.0;
    double initialLambda_ = 0.01;
    double costThreshold_ = 1e-6;
    std::int32_t rejections_ = 0;
    double lambda_ = 0.01;
    std::int32_t status_ = LMSolver<T>::NOT_STARTED;
    bool linearize_ = true;
    // The last accepted trial was evaluated with its linearisation.
    bool trialLinearized_ = false;
    double trialCost_ = 0.0;
    VectorX<T> step_;
    Eigen::VectorXd x_;
    Eigen::VectorXd xNew_;
};

} // namespace

template <class T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T> *problem) {
    return std::make_unique<LMSolverImpl<T>>(problem);
}

template std::unique_ptr<LMSolver<float>> createLMSolver(LMProblem<float> *);
template std::unique_ptr<LMSolver<double>> createLMSolver(LMProblem<double> *);

} // namespace aft
