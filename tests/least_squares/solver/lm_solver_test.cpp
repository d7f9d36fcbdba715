// The Levenberg-Marquardt loop against a scripted problem: its state machine
// (acceptance, rejection, damping steps, the cost threshold, failed
// evaluations, giving up after 10 rejections) and the calls it makes; and
// against a small curved problem, the linearised trial of an announced next
// iteration.

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "least_squares/solver/lm_solver.hpp"
#include "tests/support/exception_text.hpp"

namespace {

// Answers evaluate() with scripted costs and solveStep() with scripted
// results; writes one line per call into `log`.
template <class T>
class ScriptedProblem : public aft::LMProblem<T> {
public:
    T evaluate(Eigen::VectorXd &x, bool linearize) override {
        log << (linearize ? "E " : "e ");
        EXPECT_FALSE(costs.empty()) << "unexpected evaluation";
        // EXPECT_FALSE does not stop the call, so an exhausted script answers with a negative
        // cost, which the loop treats as a failed evaluation.
        if (costs.empty()) return T(-1);
        const T cost = costs.front();
        costs.pop_front();
        return cost;
    }
    void setLambda(double lambda) override {
        log << "L" << lambda << ' ';
        lambdas.push_back(lambda);
    }
    void rejectStep(double lambda) override { log << "R" << lambda << ' '; }
    bool solveStep(aft::VectorX<T> &step) override {
        log << "S ";
        // An empty script means that every step is solvable.
        const bool solved = solvable.empty() ? true : solvable.front();
        if (!solvable.empty()) solvable.pop_front();
        // Ones, not zeros, so that applyStep can tell a real step from an undoing one.
        step.setConstant(T(1));
        return solved;
    }
    void applyStep(const Eigen::VectorXd &, const aft::VectorX<T> &step) override {
        // Undoing a trial arrives as an all-zero step and is logged as U; any other step is A.
        log << (step.isZero() ? "U " : "A ");
    }

    std::deque<T> costs;
    std::deque<bool> solvable;
    std::vector<double> lambdas;
    std::ostringstream log;
};

// Status 1 goes on, 2 means the cost fell below the threshold, 3 a failed evaluation and 4 that
// the loop gave up. A cost of -1 stands for one that was not obtained.
struct LmSolverExpected {
    int status;
    bool accepted;
    double cost;
    double newCost;
};

template <class T>
void expectResult(const LmSolverExpected &expected, const aft::LMIterationResult &result) {
    // Exact comparison works because scripted costs come back unchanged. NaN would compare unequal
    // even to itself, so failed costs are expected as -1.
    EXPECT_EQ(expected.status, result.status);
    EXPECT_EQ(expected.accepted, result.accepted);
    EXPECT_EQ(expected.cost, result.cost);
    EXPECT_EQ(expected.newCost, result.newCost);
}

// Each case gets a fresh problem and one iteration. The log pins the order: evaluate with
// linearisation, set the damping, solve, apply, evaluate the trial. Only a rejection adds R; a
// failed trial evaluation is undone with U but reports no rejected damping, and an unsolvable step
// is not applied, so nothing needs undoing.
TEST(AftLmSolver, OneIterationPerCase) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        std::deque<double> costs;
        std::deque<bool> solvable;
        LmSolverExpected result;
        const char *calls;
    };
    // In the last case the start cost 4 gives a trial cost of 2 * 4 = 8, worse than the start, so
    // a rejection follows without a trial evaluation.
    const Case cases[] = {
        {"accepted", {4, 3}, {}, {1, true, 4, 3}, "E L0.01 S A e "},
        {"an equal cost is accepted", {4, 4}, {}, {1, true, 4, 4}, "E L0.01 S A e "},
        {"rejected and undone", {4, 5}, {}, {1, false, 4, 5}, "E L0.01 S A e U R0.01 "},
        {"start cost below the threshold", {5e-7}, {}, {2, true, 5e-7, -1}, "E "},
        {"trial below the threshold keeps the step", {4, 5e-7}, {}, {2, true, 4, 5e-7}, "E L0.01 S A e "},
        {"negative start cost", {-1}, {}, {3, false, -1, -1}, "E "},
        {"NaN start cost", {nan}, {}, {3, false, -1, -1}, "E "},
        {"infinite start cost", {std::numeric_limits<double>::infinity()}, {}, {3, false, -1, -1}, "E "},
        {"negative trial cost is undone", {4, -2}, {}, {3, false, 4, -1}, "E L0.01 S A e U "},
        {"unsolvable step counts twice the cost", {4}, {false}, {1, false, 4, 8}, "E L0.01 S R0.01 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProblem<double> problem;
        problem.costs = c.costs;
        problem.solvable = c.solvable;
        auto solver = aft::createLMSolver<double>(&problem);
        solver->start(4, 3);
        expectResult<double>(c.result, solver->iterate());
        EXPECT_EQ(c.calls, problem.log.str());
    }
}

// Acceptance divides the damping by ten and rejection multiplies it by ten: 0.01, 0.001, 0.01,
// 0.1. After a rejection the start point and its equations are unchanged, so its evaluation is a
// plain e.
TEST(AftLmSolver, DampingFallsAfterAcceptanceAndRisesAfterRejection) {
    ScriptedProblem<double> problem;
    // accept, reject (kept equations), reject, accept.
    problem.costs = {10, 9, 9, 12, 9, 11, 9, 8};
    auto solver = aft::createLMSolver<double>(&problem);
    solver->start(1, 1);
    for (int i = 0; i < 4; ++i) solver->iterate();
    EXPECT_EQ("E L0.01 S A e "
              "E L0.001 S A e U R0.001 "
              "e L0.01 S A e U R0.01 "
              "e L0.1 S A e ",
              problem.log.str());
    // After the acceptance the next iteration linearises with a tenth.
    problem.costs = {8};
    // The fourth iteration accepted at 0.1, so this one must use 0.01. The refused solve spares a
    // trial cost in the script.
    problem.solvable = {false};
    solver->iterate();
    EXPECT_EQ(0.01, problem.lambdas.back());
}

TEST(AftLmSolver, TheTenthRejectionGivesUpForGood) {
    ScriptedProblem<double> problem;
    // One pair per iteration: the start cost 1 and a worse trial cost 2.
    for (int i = 0; i < 10; ++i) problem.costs.insert(problem.costs.end(), {1.0, 2.0});
    auto solver = aft::createLMSolver<double>(&problem);
    solver->start(1, 1);
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(1, solver->iterate().status) << "rejection " << i;
    expectResult<double>({4, false, 1, 2}, solver->iterate());
    // The tenth iteration damps with 0.01 * 10^9 = 1e7; one more factor of ten gives the 1e8
    // compared here.
    EXPECT_NEAR(0.01 * 1e10, problem.lambdas.back() * 10, 1e-3) << "damping went up ten times";

    const std::string before = problem.log.str();
    expectResult<double>({4, false, -1, -1}, solver->iterate());
    EXPECT_EQ(before, problem.log.str()) << "nothing is called after giving up";

    // start() begins afresh with the initial damping.
    solver->start(1, 1);
    problem.costs = {1.0, 0.5};
    expectResult<double>({1, true, 1, 0.5}, solver->iterate());
    EXPECT_EQ(0.01, problem.lambdas.back());
}

// Zero stays zero when multiplied by ten, so a retry would solve the same equations for the same
// step; the loop ends with status 4 instead.
TEST(AftLmSolver, ZeroDampingGivesUpOnTheFirstRejection) {
    ScriptedProblem<double> problem;
    problem.costs = {4, 3, 3, 5};
    auto solver = aft::createLMSolver<double>(&problem);
    solver->start(1, 1);
    // Set after start, which puts the initial damping back.
    solver->setLambda(0.0);
    expectResult<double>({1, true, 4, 3}, solver->iterate());
    expectResult<double>({4, false, 3, 5}, solver->iterate());
    EXPECT_EQ((std::vector<double>{0.0, 0.0}), problem.lambdas) << "acceptance keeps 0";
}

TEST(AftLmSolver, SinglePrecisionDampsWithTheRoundedValue) {
    ScriptedProblem<float> problem;
    problem.costs = {4, 5};
    auto solver = aft::createLMSolver<float>(&problem);
    solver->start(1, 1);
    solver->iterate();
    // 0.01 has no exact float, so the value reaching the problem is the rounded one widened to
    // double; comparing doubles exactly shows the difference.
    EXPECT_EQ(double(0.01f), problem.lambdas.back());
    EXPECT_NE(0.01, problem.lambdas.back());
    EXPECT_NE(std::string::npos, problem.log.str().find("R" + [] {
        std::ostringstream text;
        text << double(0.01f);
        return text.str();
    }())) << "the rejection reports the damping used";
}

// Rosenbrock's valley as two residuals, 10 (p1 - p0^2) and 1 - p0: the
// steps solve with the Jacobian of the last linearisation, so stale
// equations (a trial's linearisation kept after its step was undone) give
// other steps.
class CurvedProblem : public aft::LMProblem<double> {
public:
    double evaluate(Eigen::VectorXd &x, bool linearize) override {
        x = p;
        const Eigen::Vector2d r(10.0 * (p(1) - p(0) * p(0)), 1.0 - p(0));
        // Without linearize the matrices keep the state of an earlier point, as a solver's kept
        // equations would. At the start (-1.2, 1) the residuals are -4.4 and 2.2 and the cost is
        // 12.1.
        if (linearize) {
            jacobian << -20.0 * p(0), 10.0, -1.0, 0.0;
            gradient = jacobian.transpose() * r;
            linearizations += 1;
        }
        evaluations += 1;
        return 0.5 * r.squaredNorm();
    }
    void setLambda(double value) override { lambda = value; }
    void rejectStep(double) override {}
    bool solveStep(aft::VectorX<double> &step) override {
        const Eigen::Matrix2d normal = jacobian.transpose() * jacobian + lambda * Eigen::Matrix2d::Identity();
        // Solves (J^T J + lambda I) step = -J^T r; here the damping is added to the diagonal, not
        // scaled with it.
        step = -normal.ldlt().solve(gradient);
        return true;
    }
    // p is rebuilt from x, so a zero step undoes a trial exactly.
    void applyStep(const Eigen::VectorXd &x, const aft::VectorX<double> &step) override { p = x + step; }

    Eigen::VectorXd p = Eigen::Vector2d(-1.2, 1.0);
    Eigen::Matrix2d jacobian = Eigen::Matrix2d::Zero();
    Eigen::Vector2d gradient = Eigen::Vector2d::Zero();
    double lambda = 0.0;
    int linearizations = 0;
    int evaluations = 0;
};

// Runs the same iterations twice, once with a plain trial evaluation and once asking for its
// linearisation, and expects exactly equal results: only the amount of work may differ.
TEST(AftLmSolver, ALinearisedTrialChangesNoIterationOnlyTheEvaluations) {
    constexpr int ITERATIONS = 12;
    CurvedProblem separate, merged;
    auto separateSolver = aft::createLMSolver<double>(&separate);
    auto mergedSolver = aft::createLMSolver<double>(&merged);
    for (auto *solver : {separateSolver.get(), mergedSolver.get()}) {
        solver->start(2, 2);
        // Small enough for full steps that overshoot the valley's floor.
        solver->setLambda(1e-6);
    }
    int accepted = 0, rejected = 0;
    for (int i = 0; i < ITERATIONS; ++i) {
        SCOPED_TRACE(i);
        const aft::LMIterationResult a = separateSolver->iterate(false);
        const aft::LMIterationResult b = mergedSolver->iterate(i + 1 < ITERATIONS);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.accepted, b.accepted);
        EXPECT_EQ(a.cost, b.cost);
        EXPECT_EQ(a.newCost, b.newCost);
        EXPECT_EQ(separate.p, merged.p);
        // The last iteration's trial is not linearised.
        if (i + 1 < ITERATIONS) (a.accepted ? accepted : rejected) += 1;
    }
    // Both kinds of outcome must occur, or the count checks below would hold without testing them.
    ASSERT_GT(accepted, 1);
    ASSERT_GT(rejected, 0) << "the fixture must undo a linearised trial";
    // Each accepted linearised trial saves the next iteration's start
    // evaluation; an undone one costs its own linearisation and one more at
    // the start point.
    EXPECT_EQ(separate.evaluations - accepted, merged.evaluations);
    EXPECT_EQ(separate.linearizations + 2 * rejected, merged.linearizations);
}

TEST(AftLmSolver, IteratingBeforeStartFailsTheInternalCheck) {
    ScriptedProblem<double> problem;
    auto solver = aft::createLMSolver<double>(&problem);
    const std::string text = test::exceptionText<std::runtime_error>([&] { solver->iterate(); });
    // rfind with position 0 matches only at the front, so this checks the prefix.
    EXPECT_EQ(0u, text.rfind("Tervalo error: x:", 0)) << text;
}

} // namespace
