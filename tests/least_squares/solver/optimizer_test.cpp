// The optimiser front: how the Levenberg-Marquardt iterations condense into
// statistics, the starting damping, precision checks, solver kinds, and the
// debug matrices.

#include <string>

#include <gtest/gtest.h>

#include "least_squares/solver/optimizer.hpp"
#include "linear_test_problem.hpp"
#include "tests/support/exception_text.hpp"

namespace {

// One scalar x with the residual x - 3, from x = 0 (cost 4.5).
template <class T>
test::LinearTestProblem<T> scalarProblem() {
    test::LinearTestProblem<T> problem;
    problem.addBlock(1);
    // The offset -3 and the 1 x 1 Jacobian 1 give r = -3 + x; at x = 0 the cost is 9 / 2 = 4.5.
    problem.residualBlocks.push_back({Eigen::VectorXd::Constant(1, -3.0), {{0, Eigen::MatrixXd::Ones(1, 1)}}});
    return problem;
}

TEST(AftLmSolver, OptimizerStatisticsPerCase) {
    struct Case {
        const char *name;
        int iterations;
        std::function<double(double)> costFilter;
        aft::OptimizerStats expected;
    };
    // Expected values are status, iterations, rejections, cost before and cost after, with -1
    // where no cost was obtained. A failed first evaluation counts as one iteration and one
    // rejection. In the fourth case the filter lets the start cost 4.5 through and turns each
    // better trial into 5, so ten of the twenty iterations are used. In the last, damping 0.01
    // gives the step 3 / 1.01, leaving a residual of -3 * 0.01 / 1.01.
    const Case cases[] = {
        {"no iteration", 0, {}, {4, 0, 0, -1, -1}},
        {"already converged", 5, [](double) { return 1e-7; }, {1, 1, 0, 1e-7, -1}},
        {"first evaluation fails", 5, [](double) { return -1.0; }, {4, 1, 1, -1, -1}},
        // Every trial is worse: ten rejections, the last start cost stays.
        {"every step rejected", 20, [](double c) { return c < 4.5 ? 5.0 : c; }, {3, 10, 10, 4.5, 4.5}},
        {"budget spent while improving", 1, {}, {2, 1, 0, 4.5, 4.5 * (0.01 / 1.01) * (0.01 / 1.01)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto problem = scalarProblem<double>();
        problem.costFilter = c.costFilter;
        auto optimizer = aft::createOptimizer(false, 0);
        // A negative damping selects the default, which is 0.01 by the last case above.
        ASSERT_TRUE(optimizer->setProblem(problem, -1.0));
        const aft::OptimizerStats stats = optimizer->iterate(c.iterations);
        EXPECT_EQ(c.expected.status, stats.status);
        EXPECT_EQ(c.expected.iterations, stats.iterations);
        EXPECT_EQ(c.expected.rejected, stats.rejected);
        EXPECT_DOUBLE_EQ(c.expected.costBefore, stats.costBefore);
        EXPECT_NEAR(c.expected.costAfter, stats.costAfter, 1e-12);
    }
}

TEST(AftLmSolver, OptimizerConvergesAndStartsFromTheGivenDamping) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        // Damping 0.5 takes the first step to 3 / 1.5 = 2.
        auto optimizer = aft::createOptimizer(single, 1);
        // The problem is local to each call while the optimizer outlives it, so setProblem must
        // come again before the next iterate. The step shows in problem.values because the
        // optimizer works on the caller's object.
        auto halfDamped = [&] {
            if (single) {
                auto problem = scalarProblem<float>();
                optimizer->setProblem(problem, 0.5f);
                optimizer->iterate(1);
                return problem.values(0);
            }
            auto problem = scalarProblem<double>();
            optimizer->setProblem(problem, 0.5);
            optimizer->iterate(1);
            return problem.values(0);
        };
        EXPECT_NEAR(2.0, halfDamped(), 1e-6);

        auto problem = scalarProblem<double>();
        auto floatProblem = scalarProblem<float>();
        aft::OptimizerStats stats;
        if (single) {
            optimizer->setProblem(floatProblem, -1.0f);
            // Twenty is ample: the error falls to about 0.03 after one step and to about 3e-5
            // after the second, which is damped by 0.001.
            stats = optimizer->iterate(20);
        } else {
            optimizer->setProblem(problem, -1.0);
            stats = optimizer->iterate(20);
        }
        EXPECT_EQ(aft::OptimizerStats::CONVERGED, stats.status);
        EXPECT_NEAR(3.0, single ? floatProblem.values(0) : problem.values(0), 2e-3);
        EXPECT_EQ(1, optimizer->getType());
    }
}

// Refusals take different forms: a precision that does not match the optimizer fails the internal
// check, a problem without parameters only returns false, and of the kinds tried here 2 fails the
// internal check while 3 throws a plain message.
TEST(AftLmSolver, OptimizerRefusesOtherPrecisionsEmptyProblemsAndUnknownKinds) {
    auto single = aft::createOptimizer(true, 0);
    auto problem = scalarProblem<double>();
    EXPECT_TRUE(test::isInternalCheck(test::exceptionText<std::runtime_error>([&] { single->setProblem(problem, -1.0); })));
    auto doubled = aft::createOptimizer(false, 0);
    auto floatProblem = scalarProblem<float>();
    EXPECT_TRUE(
        test::isInternalCheck(test::exceptionText<std::runtime_error>([&] { doubled->setProblem(floatProblem, -1.0f); })));

    test::LinearTestProblem<double> empty;
    EXPECT_FALSE(doubled->setProblem(empty, -1.0));

    EXPECT_TRUE(test::isInternalCheck(test::exceptionText<std::runtime_error>([] { aft::createOptimizer(false, 2); })));
    EXPECT_EQ("Tervalo error: not supported",
              test::exceptionText<std::runtime_error>([] { aft::createOptimizer(false, 3); }));
}

// At x = (0.5, -1, 2) the product J x is (2.5, -1, 4.5), so r is (3.5, -3, 5) and the cost 46.25 /
// 2 = 23.125. No iteration runs, so the matrices describe the given values without damping.
TEST(AftLmSolver, OptimizerDebugMatricesOfALinearProblem) {
    test::LinearTestProblem<double> problem;
    problem.addBlock(2);
    problem.addBlock(1);
    // Assigned after both blocks exist, because the comma initialiser needs the final size and
    // addBlock fills its own part with zeros.
    problem.values << 0.5, -1.0, 2.0;
    Eigen::MatrixXd a(3, 2), b(3, 1);
    a << 1, 2, 0, 1, 3, -1;
    b << 2, 0, 1;
    problem.residualBlocks.push_back({Eigen::Vector3d(1, -2, 0.5), {{0, a}, {1, b}}});
    auto optimizer = aft::createOptimizer(false, 0);
    optimizer->setProblem(problem, -1.0);

    Eigen::MatrixXd J, H;
    Eigen::VectorXd r, g;
    const double cost = optimizer->debugEvaluate(&J, &r, &H, &g);
    Eigen::MatrixXd expectedJ(3, 3);
    // The blocks sit side by side in the order they were added: a in columns 0 and 1, b in column
    // 2.
    expectedJ << a, b;
    const Eigen::VectorXd expectedR = Eigen::Vector3d(1, -2, 0.5) + expectedJ * problem.values;
    EXPECT_TRUE(J.isApprox(expectedJ));
    EXPECT_TRUE(r.isApprox(expectedR));
    EXPECT_NEAR(expectedR.squaredNorm() / 2.0, cost, 1e-12);
    // Nothing eliminated: the reduced matrix is J^T J; g is -J^T r.
    EXPECT_TRUE(H.isApprox(expectedJ.transpose() * expectedJ, 1e-12)) << H;
    EXPECT_TRUE(g.isApprox(-expectedJ.transpose() * expectedR, 1e-12)) << g.transpose();

    // Only J and r: no linearisation (one evaluation).
    const int evaluations = problem.evaluations;
    Eigen::MatrixXd onlyJ;
    optimizer->debugEvaluate(&onlyJ, nullptr, nullptr, nullptr);
    EXPECT_EQ(evaluations + 1, problem.evaluations);
    EXPECT_TRUE(onlyJ.isApprox(expectedJ));
}

} // namespace
