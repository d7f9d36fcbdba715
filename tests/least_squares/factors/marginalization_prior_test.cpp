// The dense prior over several blocks (kind 17): reporting order and shapes
// of the Hessian form, the residual form's rows and their tangent Jacobians,
// the agreement of the two forms, constant blocks, and the form check.

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/factors/marginalization_prior.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"
#include "tests/support/factor_cases.hpp"
#include "solver_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

// A position, an orientation and a velocity-and-biases block, with the
// prior's linearisation point near their current values.
struct PriorFixture {
    // The seed fixes every number: the draws stand in braced lists, which C++ evaluates from left
    // to right, or in separate statements. Tests rely on this when they build a second fixture
    // from the same seed. The constant flags take no part in the drawing, so fixtures that differ
    // only in them hold the same prior and values.
    explicit PriorFixture(unsigned seed, std::vector<bool> constant = {false, false, false}) : rng(seed) {
        current = {Eigen::Vector3d(1.0, -2.0, 0.5), test::randomUnitQuaternion(rng), random(9, 1)};
        linearized = {current[0] + Eigen::Vector3d(0.1, 0.2, -0.1), test::turned(current[1], 0.2, rng),
                      current[2] + 0.1 * random(9, 1)};
        // Only block 1 is added as a quaternion: four stored numbers, but three tangent
        // coordinates.
        for (int k = 0; k < 3; ++k) blocks.add(current[k], k == 1, constant[k]);
        // The linearisation point holds stored coordinates, 3 + 4 + 9 = 16, while the Jacobian has
        // tangent columns, 3 + 3 + 9 = 15.
        prior.linearizationPoint.resize(16);
        prior.linearizationPoint << linearized[0], linearized[1], linearized[2];
        jacobian = random(20, 15);
        offset = random(20, 1);
    }

    // Uniform in [-1, 1], from the fixture's own generator.
    Eigen::MatrixXd random(int rows, int cols) { return test::randomMatrix(rng, rows, cols); }

    // The normal equations of the residual form at its linearisation point,
    // right-hand side in the solver's sign (-J^T b).
    void useHessianForm() {
        // With d the deviation from the linearisation point, the residual is J d + b. Its half
        // squared norm is d^T H d / 2 - g^T d + b^T b / 2 with H = J^T J and g = -J^T b. This form
        // stores only H and g, so the last term is lost.
        prior.form = slam::DensePrior::HESSIAN_FORM;
        prior.matrix = jacobian.transpose() * jacobian;
        prior.vector = -jacobian.transpose() * offset;
    }

    void useResidualForm() {
        prior.form = slam::DensePrior::RESIDUAL_FORM;
        prior.matrix = jacobian;
        prior.vector = offset;
    }

    // The first row only numbers the rows of the residual form. A null callback asks for the cost
    // alone, and normalMatrix may hand in a ready J^T J.
    template <class T>
    T evaluate(test::RecordingCallback<T> *callback, int firstRow = 7,
               const Eigen::MatrixXd *normalMatrix = nullptr) const {
        const auto pointers = blocks.pointers();
        return aft::evaluateMarginalizationPrior<T>(prior, firstRow, blocks.state, pointers.data(),
                                                    static_cast<int>(pointers.size()), callback, normalMatrix);
    }

    std::mt19937 rng;
    // Both hold position, orientation and the nine-vector in this order. The blocks are filled
    // from current in the constructor, so a test that changes current afterwards has to build the
    // blocks again.
    std::vector<Eigen::VectorXd> current, linearized;
    test::ProblemBlocks blocks;
    slam::DensePrior prior;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd offset;
};

TEST(MarginalizationPrior, HessianFormReportsHessianRowsThenTheRightHandSidePerBlock) {
    PriorFixture f(1);
    f.useHessianForm();
    test::RecordingCallback<double> callback;
    f.evaluate<double>(&callback);
    // An h entry reads rows x columns @ row offset, column offset, and a g entry closes each block
    // row. The tangent offsets start at 10 and advance by 3, 3 and 9. All nine Hessian blocks are
    // reported, those above the diagonal too.
    EXPECT_EQ("h3x3@10,10 h3x3@10,13 h3x9@10,16 g3x1@10 "
              "h3x3@13,10 h3x3@13,13 h3x9@13,16 g3x1@13 "
              "h9x3@16,10 h9x3@16,13 h9x9@16,16 g9x1@16",
              callback.sequence());
    // The stored Hessian blocks, whatever the current values.
    EXPECT_EQ(Eigen::MatrixXd(f.prior.matrix.block(3, 6, 3, 9)), callback.calls[6].data);
}

// The prior at the blocks' current values moved by a tangent step; the
// orientation starts at its linearisation value, where the Hessian form's
// orientation coordinates are the tangent ones.
PriorFixture priorAfterStep(unsigned seed, const Eigen::VectorXd &step, bool hessianForm) {
    // The same seed yields the same prior on each call, so two results differ only through the
    // step and the form.
    PriorFixture f(seed);
    // This has to come before the blocks are rebuilt, since the orientation step below is applied
    // to this value.
    f.current[1] = f.linearized[1];
    f.blocks = test::ProblemBlocks();
    f.blocks.add(f.current[0] + step.head(3), false, false);
    f.blocks.add(aft::quaternionBoxPlus(f.current[1], step.segment(3, 3)), true, false);
    f.blocks.add(f.current[2] + step.tail(9), false, false);
    if (hessianForm) {
        f.useHessianForm();
    } else {
        f.useResidualForm();
    }
    return f;
}

TEST(MarginalizationPrior, HessianFormIsTheResidualFormLessItsConstant) {
    PriorFixture f(2);
    f.useResidualForm();
    const double residualCost = f.evaluate<double>(nullptr);
    f.useHessianForm();
    const double hessianCost = f.evaluate<double>(nullptr);
    // The half squared offset is the constant missing from the Hessian form, so that form's cost
    // can be negative. The tolerances scale with the residual cost because the Hessian cost, a
    // difference, may be much smaller.
    EXPECT_NEAR(residualCost - f.offset.squaredNorm() / 2.0, hessianCost, 1e-10 * residualCost);
    EXPECT_NEAR(hessianCost, f.evaluate<float>(nullptr), 1e-4 * residualCost);
}

// Away from the linearisation point the reported right-hand side is minus
// the cost's gradient (g - H d, in the solver's sign), so that the solver's
// normal equations and its cost agree; it equals the residual form's -J^T r.
TEST(MarginalizationPrior, HessianFormRightHandSideIsMinusTheCostGradient) {
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(15);
    // Position and nine-vector keep their distance from the linearisation point, so H d is not
    // zero and the test can tell g - H d from the stored g alone.
    const PriorFixture f = priorAfterStep(8, zero, true);
    test::RecordingCallback<double> callback;
    f.evaluate<double>(&callback);
    Eigen::VectorXd reported(15);
    // Collects the three g pieces into one vector. Subtracting 10, the first tangent offset, turns
    // an offset into an index.
    for (const auto &call : callback.calls) {
        if (call.kind == 'g') reported.segment(call.offset - 10, call.rows) = call.data.col(0);
    }
    // The cost is wrapped as a vector of length one, so its numerical Jacobian is the gradient as
    // a 1 x 15 row. Each sample builds a fresh fixture with the step applied on the manifold.
    const Eigen::MatrixXd gradient = test::numericalJacobian(
        [](const Eigen::VectorXd &step) {
            return Eigen::VectorXd::Constant(1, priorAfterStep(8, step, true).evaluate<double>(nullptr));
        },
        zero);
    EXPECT_JACOBIAN_NEAR(-reported.transpose(), gradient, test::tolerance::JACOBIAN_DOUBLE);

    // In the residual form each row makes five calls: begin, three Jacobian pieces, end. Call 5 *
    // i is therefore the begin of row i, and it carries the residual.
    const auto rows = [](const Eigen::VectorXd &step) {
        test::RecordingCallback<double> rowCalls;
        priorAfterStep(8, step, false).evaluate<double>(&rowCalls);
        Eigen::VectorXd r(20);
        for (int i = 0; i < 20; ++i) r(i) = rowCalls.calls[5 * i].data(0, 0);
        return r;
    };
    // The Jacobian is numerical here, so the check does not lean on the Jacobians the residual
    // form reports. The looser tolerance leaves room for the difference quotient.
    const Eigen::VectorXd expected = -test::numericalJacobian(rows, zero).transpose() * rows(zero);
    EXPECT_TRUE(reported.isApprox(expected, 1e-6)) << reported.transpose() << "\n" << expected.transpose();
}

TEST(MarginalizationPrior, AtTheLinearizationPointEvenWithTheOrientationNegated) {
    // q and -q are the same rotation, so negating the stored orientation must leave the deviation
    // at zero.
    for (const bool negated : {false, true}) {
        PriorFixture f(3);
        f.current = f.linearized;
        if (negated) f.current[1] = -f.current[1];
        f.blocks = test::ProblemBlocks();
        for (int k = 0; k < 3; ++k) f.blocks.add(f.current[k], k == 1, false);

        f.useHessianForm();
        test::RecordingCallback<double> callback;
        EXPECT_NEAR(0.0, f.evaluate<double>(&callback), 1e-12);
        // Three block rows of three h calls and one g call make 12. A cost of zero must not cut
        // the reporting short.
        EXPECT_EQ(12u, callback.calls.size()) << "every block reported";
        f.useResidualForm();
        // With no deviation the residual is the offset itself.
        EXPECT_NEAR(f.offset.squaredNorm() / 2.0, f.evaluate<double>(nullptr), 1e-12);
    }
}

TEST(MarginalizationPrior, ResidualFormRowsAndTheirTangentJacobians) {
    PriorFixture f(4);
    f.useResidualForm();
    test::RecordingCallback<double> callback;
    const double cost = f.evaluate<double>(&callback, 7);
    // An assertion that stops the test, because the loops below index the calls by 5 * i.
    ASSERT_EQ(20u * 5u, callback.calls.size());
    // rfind with position 0 is a prefix test. The text runs into the second row to show that each
    // row is closed before the next one begins.
    EXPECT_EQ(0u, callback.sequence().rfind("b j1x3@10 j1x3@13 j1x9@16 e b j1x3@10", 0))
        << callback.sequence();

    // Rows as functions of the three blocks, each moved on its own manifold.
    Eigen::VectorXd rows(20);
    Eigen::MatrixXd reported(20, 15);
    for (int i = 0; i < 20; ++i) {
        // Rows are numbered onwards from the first row passed in, here 7 to 26.
        EXPECT_EQ(7 + i, callback.calls[5 * i].offset);
        rows(i) = callback.calls[5 * i].data(0, 0);
        for (int k = 0; k < 3; ++k) {
            const auto &piece = callback.calls[5 * i + 1 + k].data;
            reported.block(i, k == 2 ? 6 : 3 * k, 1, piece.cols()) = piece;
        }
    }
    EXPECT_NEAR(rows.squaredNorm() / 2.0, cost, 1e-12 * cost);
    // Rebuilds the fixture from seed 4, the seed of f, and replaces one block's value, so the
    // prior stays the same while the block moves. The blocks are filled anew because they were
    // made from the old values.
    const auto rowsAt = [&](int block, const Eigen::VectorXd &value) {
        PriorFixture moved(4);
        moved.useResidualForm();
        moved.current[block] = value;
        moved.blocks = test::ProblemBlocks();
        for (int k = 0; k < 3; ++k) moved.blocks.add(moved.current[k], k == 1, false);
        test::RecordingCallback<double> c;
        moved.evaluate<double>(&c);
        Eigen::VectorXd r(20);
        for (int i = 0; i < 20; ++i) r(i) = c.calls[5 * i].data(0, 0);
        return r;
    };
    // Moves a quaternion by a three-vector in its tangent space. The result is turned into a plain
    // vector, the type the numerical Jacobian works with.
    const auto plus = [](const Eigen::VectorXd &q, const Eigen::VectorXd &delta) {
        return Eigen::VectorXd(aft::quaternionBoxPlus(q, delta));
    };
    EXPECT_JACOBIAN_NEAR(
        reported.leftCols(3),
        test::numericalJacobian([&](const Eigen::VectorXd &x) { return rowsAt(0, x); }, f.current[0]),
        test::tolerance::JACOBIAN_DOUBLE);
    // With the manifold step and the tangent size 3 the numerical Jacobian is 20 x 3, like the
    // reported columns. Adding to the four coefficients directly would give 20 x 4 and leave the
    // unit sphere.
    EXPECT_JACOBIAN_NEAR(reported.middleCols(3, 3),
                         test::numericalJacobian([&](const Eigen::VectorXd &x) { return rowsAt(1, x); },
                                                 f.current[1], test::DEFAULT_STEP, plus, 3),
                         test::tolerance::JACOBIAN_DOUBLE);
    EXPECT_JACOBIAN_NEAR(
        reported.rightCols(9),
        test::numericalJacobian([&](const Eigen::VectorXd &x) { return rowsAt(2, x); }, f.current[2]),
        test::tolerance::JACOBIAN_DOUBLE);

    test::RecordingCallback<float> single;
    EXPECT_NEAR(cost, f.evaluate<float>(&single), 1e-4 * cost);
    // Single precision may change the numbers but not the order, shapes or offsets of the calls.
    EXPECT_EQ(callback.sequence(), single.sequence());
}

TEST(MarginalizationPrior, ConstantBlocksCountButAreNotReported) {
    PriorFixture variable(5), constant(5, {false, true, false});
    variable.useHessianForm();
    constant.useHessianForm();
    test::RecordingCallback<double> callback;
    // A constant block still deviates from the linearisation point, so its share stays in the
    // cost. The equal seeds make the two costs comparable.
    EXPECT_NEAR(variable.evaluate<double>(nullptr), constant.evaluate<double>(&callback), 1e-12);
    // The constant orientation takes no tangent coordinates, so the nine-vector moves up from
    // offset 16 to 13.
    EXPECT_EQ("h3x3@10,10 h3x9@10,13 g3x1@10 h9x3@13,10 h9x9@13,13 g9x1@13", callback.sequence());

    variable.useResidualForm();
    constant.useResidualForm();
    test::RecordingCallback<double> rows;
    EXPECT_NEAR(variable.evaluate<double>(nullptr), constant.evaluate<double>(&rows), 1e-12);
    EXPECT_EQ(20u * 4u, rows.calls.size()) << "begin, two blocks, end per row";
}

// A receiver of normal equations gets J^T J (its lower block triangle) and
// -J^T r of the rows (in tangent coordinates), whether the prior's J^T J is
// formed on the spot or handed in; constant blocks are left out.
TEST(MarginalizationPrior, ResidualFormAsNormalEquationsIsTheProductOfItsRows) {
    constexpr int FIRST_OFFSET = 10, SIZE = 15;
    for (const std::vector<bool> &constant : {std::vector<bool>{false, false, false}, {false, true, false}}) {
        PriorFixture f(8, constant);
        f.useResidualForm();
        test::RecordingCallback<double> rows;
        const double cost = f.evaluate<double>(&rows);
        // The size stays 15 in both cases. With the orientation constant the offsets end at 12,
        // and the last three columns remain zero here and in the matrices compared below.
        Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(20, SIZE);
        Eigen::VectorXd residual(20);
        // Each begin call moves on to the next row before storing its residual, and the Jacobian
        // pieces that follow belong to that row. Hence the start at -1.
        int row = -1;
        for (const auto &call : rows.calls) {
            if (call.kind == 'b') residual(++row) = call.data(0, 0);
            if (call.kind == 'j') jacobian.block(row, call.offset - FIRST_OFFSET, 1, call.cols) = call.data;
        }
        const Eigen::MatrixXd expectedHessian = jacobian.transpose() * jacobian;
        const Eigen::VectorXd expectedGradient = -jacobian.transpose() * residual;

        // Formed from the whole stored matrix, so it covers the columns of the constant
        // orientation as well. The evaluation has to leave these out itself.
        const Eigen::MatrixXd normalMatrix = aft::residualFormNormalMatrix(f.prior);
        // A null pointer makes the evaluation form the product on the spot.
        for (const Eigen::MatrixXd *given : {static_cast<const Eigen::MatrixXd *>(nullptr), &normalMatrix}) {
            test::RecordingCallback<double> normal;
            // Tells the evaluation that this receiver takes h and g calls in place of rows. The
            // cost must not depend on it.
            normal.normalEquations = true;
            EXPECT_NEAR(cost, f.evaluate<double>(&normal, 7, given), 1e-12 * cost);
            Eigen::MatrixXd hessian = Eigen::MatrixXd::Zero(SIZE, SIZE);
            Eigen::VectorXd gradient = Eigen::VectorXd::Zero(SIZE);
            for (const auto &call : normal.calls) {
                ASSERT_TRUE(call.kind == 'h' || call.kind == 'g') << normal.sequence();
                if (call.kind == 'h') {
                    ASSERT_GE(call.offset, call.offset2) << "only the lower block triangle: " << normal.sequence();
                    hessian.block(call.offset - FIRST_OFFSET, call.offset2 - FIRST_OFFSET, call.rows, call.cols) =
                        call.data;
                    // Mirrors the block so that the full matrices can be compared. A diagonal
                    // block is written twice to the same place, which changes nothing as it is
                    // symmetric.
                    hessian.block(call.offset2 - FIRST_OFFSET, call.offset - FIRST_OFFSET, call.cols, call.rows) =
                        call.data.transpose();
                } else {
                    gradient.segment(call.offset - FIRST_OFFSET, call.rows) = call.data;
                }
            }
            EXPECT_LT((hessian - expectedHessian).norm(), 1e-10 * expectedHessian.norm()) << constant[1];
            EXPECT_LT((gradient - expectedGradient).norm(), 1e-10 * expectedGradient.norm()) << constant[1];
        }
    }
}

// A conversion forms the residual form's J^T J once and keeps it; it is
// handed out instead of the product until the record's matrix no longer
// matches it.
TEST(MarginalizationPrior, TheConvertedPriorKeepsItsNormalMatrixUntilTheRecordChanges) {
    PriorFixture f(9);
    f.useHessianForm();
    EXPECT_EQ(0, aft::residualFormNormalMatrix(f.prior).size()) << "the Hessian form has none";
    // A copy, since the conversion replaces the matrix in the record.
    const Eigen::MatrixXd hessian = f.prior.matrix;
    ASSERT_TRUE(f.prior.toSquareRootForm());
    const Eigen::MatrixXd product = f.prior.matrix.transpose() * f.prior.matrix;
    EXPECT_EQ(aft::normalMatrixOf(f.prior.matrix), f.prior.normalMatrix) << "formed again: the same, to the bit";
    // Eigen's plain product may sum in another order, so only rounding is allowed for here. The
    // next check is looser because it also contains the error of the factorisation.
    EXPECT_LT((product - f.prior.normalMatrix).norm(), 1e-14 * hessian.norm());
    EXPECT_LT((product - hessian).norm(), 1e-12 * hessian.norm());

    // Handed out as it is, not formed again (an off-diagonal mark shows it).
    f.prior.normalMatrix(2, 0) += 0.5;
    // A newly formed product would lack the added 0.5. The equality also shows that a change in
    // this entry alone does not make the stored matrix count as outdated.
    EXPECT_EQ(f.prior.normalMatrix, aft::residualFormNormalMatrix(f.prior));

    struct Change {
        const char *name;
        std::function<void(slam::DensePrior &)> apply;
    };
    // Doubling column 4 makes its squared norm four times as large, and a row of ones adds 1 to
    // each column's squared norm. The last two leave a stored matrix whose size does not fit:
    // empty, or 15 x 15 against 12 columns.
    const Change changes[] = {
        {"a column scaled", [](slam::DensePrior &p) { p.matrix.col(4) *= 2.0; }},
        {"a row added", [](slam::DensePrior &p) { p.matrix.conservativeResize(p.matrix.rows() + 1, Eigen::NoChange);
                                                  // conservativeResize keeps the old entries but
                                                  // leaves the new row uninitialised, so it has to be
                                                  // filled.
                                                  p.matrix.row(p.matrix.rows() - 1).setOnes(); }},
        {"unknown", [](slam::DensePrior &p) { p.normalMatrix.resize(0, 0); }},
        {"another size", [](slam::DensePrior &p) { p.matrix.conservativeResize(Eigen::NoChange, 12); }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        // Each change works on its own copy and so does not build on the one before. Where the
        // copy still holds the marked matrix, handing that out would fail the checks below.
        slam::DensePrior changed = f.prior;
        change.apply(changed);
        const Eigen::MatrixXd expected = changed.matrix.transpose() * changed.matrix;
        const Eigen::MatrixXd formed = aft::residualFormNormalMatrix(changed);
        EXPECT_EQ(aft::normalMatrixOf(changed.matrix), formed);
        EXPECT_LT((expected - formed).norm(), 1e-14 * expected.norm());
    }
}

TEST(MarginalizationPrior, OtherFormsThrowBeforeReporting) {
    PriorFixture f(6);
    f.useHessianForm();
    // Matches neither form. The empty call list below shows that the form is checked first, so a
    // receiver is not left with part of a block.
    f.prior.form = 2;
    test::RecordingCallback<float> callback;
    const std::string text = test::exceptionText<std::runtime_error>([&] { f.evaluate<float>(&callback); });
    // Only the start of the message is fixed; the rest may change freely.
    EXPECT_EQ(0u, text.rfind("Tervalo error: x:", 0)) << text;
    EXPECT_TRUE(callback.calls.empty());
}

TEST(MarginalizationPrior, VisitorForwardsTheSameCostForSolverAndProblem) {
    PriorFixture f(7);
    f.useResidualForm();
    const auto pointers = f.blocks.pointers();
    const slam::NoiseParameters noise;
    const double cost = f.evaluate<double>(nullptr);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments. The costs are compared exactly because the visitor should pass the value
    // on without further arithmetic.
    EXPECT_EQ(cost, (aft::evaluateBlock<aft::Kind17, double>(f.prior, 7, f.blocks.state, pointers.data(), 3,
                                                             noise, nullptr)));
    // The prior's cost is already half the squared norm of its rows, so asking for that cost must
    // give the same number.
    EXPECT_EQ(cost, (aft::evaluateBlock<aft::Kind17, double>(f.prior, 7, f.blocks.state, pointers.data(), 3,
                                                             noise, nullptr, aft::BlockCost::HalfSquaredNorm)));
}

} // namespace

// J^T J skips each column's trailing zeros; it must equal the full product
// for triangular, wide, zero-column and empty Jacobians.
TEST(MarginalizationPrior, NormalMatrixEqualsTheFullProduct) {
    std::mt19937 rng(5);
    const auto random = [&](int rows, int cols) { return test::randomMatrix(rng, rows, cols); };
    Eigen::MatrixXd triangular = random(7, 7);
    // Column j keeps its first j + 1 entries, so the length to be summed grows from column to
    // column.
    triangular.triangularView<Eigen::StrictlyLower>().setZero();
    Eigen::MatrixXd wide = random(3, 8);
    // Column 2 keeps only its first entry and column 5 none at all, so the latter must give a zero
    // row and column in the product.
    wide.col(2).tail(2).setZero();
    wide.col(5).setZero();
    // The filled lengths become 1, 6, 6, 5 and 6. They do not grow steadily, so the product of two
    // columns has to stop at the shorter one, whichever side it is on.
    Eigen::MatrixXd ragged = random(6, 5);
    ragged.col(0).tail(5).setZero();
    ragged.col(3).tail(1).setZero();
    struct Case {
        const char *name;
        Eigen::MatrixXd jacobian;
    };
    // A Jacobian without rows still has four columns, and its product is a 4 x 4 zero matrix, not
    // an empty one.
    const Case cases[] = {{"triangular", triangular}, {"wide", wide}, {"ragged", ragged},
                          {"empty", Eigen::MatrixXd(0, 4)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd expected = c.jacobian.transpose() * c.jacobian;
        const Eigen::MatrixXd normal = aft::normalMatrixOf(c.jacobian);
        // The sizes are asserted first because Eigen cannot subtract matrices of different shape.
        ASSERT_EQ(expected.rows(), normal.rows());
        ASSERT_EQ(expected.cols(), normal.cols());
        // An absolute bound is enough: each entry sums at most seven products of numbers within
        // [-1, 1].
        EXPECT_LT((normal - expected).cwiseAbs().maxCoeff(), 1e-14) << normal;
    }
}
