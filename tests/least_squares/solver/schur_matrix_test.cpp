// The Schur matrix against dense references: damped solves on random
// structured SPD systems for several dampings in both precisions, marginal
// systems against the dense Schur complement, block routing, failures and
// their recovery, the validity bound on steps, empty groups, debug copies.

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/solver/schur_matrix.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

using Blocks = std::vector<std::pair<int, int>>; // (offset, size)

// Normal equations with the reduced camera system's structure: `reduced`
// blocks of 3, a dense group of `denseBlocks` blocks of 3, then `points`
// blocks of 3; every residual couples two reduced blocks with either the
// dense group or one point.
struct StructuredSystem {
    StructuredSystem(unsigned seed, int reducedBlocks, int denseBlocks, int points) : rng(seed) {
        for (int k = 0; k < reducedBlocks; ++k) add(reduced);
        n = total;
        for (int k = 0; k < denseBlocks; ++k) add(dense);
        m = total - n;
        for (int k = 0; k < points; ++k) add(eliminated);
        H = Eigen::MatrixXd::Zero(total, total);
        std::uniform_int_distribution<int> pick(0, std::max(0, reducedBlocks - 1));
        const int residualBlocks = 4 * (reducedBlocks + denseBlocks + points);
        for (int i = 0; i < residualBlocks; ++i) {
            Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, total);
            if (reducedBlocks > 0) {
                for (int k : {pick(rng), pick(rng)}) J.middleCols(reduced[k].first, 3) = random(6, 3);
            }
            if (!dense.empty() && (points == 0 || i % 2 == 0)) {
                J.middleCols(n, m) = random(6, m);
            } else if (points > 0) {
                J.middleCols(eliminated[i % points].first, 3) = random(6, 3);
            }
            H += J.transpose() * J;
        }
        H.diagonal().array() += 0.1;
        g = random(total, 1);
    }

    void add(Blocks &group) {
        group.emplace_back(total, 3);
        total += 3;
    }

    Eigen::MatrixXd random(int rows, int cols) { return test::randomMatrix(rng, rows, cols); }

    // Every block of the lower block triangle that the structure holds; with
    // `sparse`, only its nonzero blocks, and none of point `omitted`.
    template <class T>
    void fill(aft::SchurMatrix &matrix, bool sparse = false, int omitted = -1) const {
        matrix.resize(total, n, m);
        matrix.setZero();
        Blocks all = reduced;
        all.insert(all.end(), dense.begin(), dense.end());
        all.insert(all.end(), eliminated.begin(), eliminated.end());
        for (const auto &[row, rows] : all) {
            for (const auto &[col, cols] : all) {
                if (row < col) continue;
                const bool rowEliminated = row >= n + m, colEliminated = col >= n + m;
                if (row != col && (rowEliminated || colEliminated) && col >= n) continue;
                if (sparse && H.block(row, col, rows, cols).isZero(0.0)) continue;
                const int omittedRow = omitted < 0 ? -1 : eliminated[std::size_t(omitted)].first;
                if (row == omittedRow || col == omittedRow) continue;
                const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> block =
                    H.block(row, col, rows, cols).template cast<T>();
                matrix.addBlock(row, col, aft::MatrixBlockView<T>{block.data(), rows, cols});
            }
        }
    }

    Eigen::MatrixXd damped(double lambda) const {
        Eigen::MatrixXd d = H;
        d.diagonal() *= 1.0 + lambda;
        return d;
    }

    std::mt19937 rng;
    Blocks reduced, dense, eliminated;
    int total = 0, n = 0, m = 0;
    Eigen::MatrixXd H;
    Eigen::VectorXd g;
};

double relativeError(const Eigen::VectorXd &x, const Eigen::VectorXd &reference) {
    return (x - reference).norm() / reference.norm();
}

TEST(AftSchurMatrix, SolvesEqualTheDenseReference) {
    struct Shape {
        int reduced, dense, points;
    };
    for (const Shape shape : {Shape{4, 3, 6}, Shape{5, 0, 8}, Shape{3, 4, 0}, Shape{6, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << shape.reduced << " reduced, " << shape.dense << " dense, "
                                        << shape.points << " points");
        const StructuredSystem system(11, shape.reduced, shape.dense, shape.points);
        auto doubleMatrix = aft::createSchurMatrix(false);
        auto floatMatrix = aft::createSchurMatrix(true);
        system.fill<double>(*doubleMatrix);
        system.fill<float>(*floatMatrix);
        for (const double lambda : {0.0, 1e-4, 0.01, 1.0, 100.0}) {
            SCOPED_TRACE(lambda);
            const Eigen::VectorXd reference = system.damped(lambda).ldlt().solve(system.g);
            Eigen::VectorXd x(system.total);
            doubleMatrix->setLambda(lambda);
            ASSERT_TRUE(doubleMatrix->solve(x, system.g));
            EXPECT_LT(relativeError(x, reference), 1e-9);

            Eigen::VectorXf xf(system.total);
            floatMatrix->setLambda(lambda);
            ASSERT_TRUE(floatMatrix->solve(xf, Eigen::VectorXf(system.g.cast<float>())));
            EXPECT_LT(relativeError(xf.cast<double>(), reference), 1e-3);
            // Through the all-double overload: the single-precision result, converted.
            Eigen::VectorXd converted(system.total);
            ASSERT_TRUE(floatMatrix->solve(converted, system.g));
            EXPECT_EQ(xf.cast<double>(), converted);
        }
        // The same damping and right-hand side again: the same step.
        Eigen::VectorXd first(system.total), second(system.total);
        doubleMatrix->setLambda(0.5);
        doubleMatrix->solve(first, system.g);
        doubleMatrix->solve(second, system.g);
        EXPECT_EQ(first, second);
    }
}

// The information of the range [start, start + count) of a damped dense
// system once everything else but [0, start) is eliminated.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> denseMarginal(const Eigen::MatrixXd &H, const Eigen::VectorXd &g,
                                                          int start, int count) {
    const int rest = static_cast<int>(H.rows()) - start - count;
    const Eigen::MatrixXd kk = H.block(start, start, count, count);
    const Eigen::MatrixXd ek = H.block(start + count, start, rest, count);
    const Eigen::MatrixXd ee = H.block(start + count, start + count, rest, rest);
    const auto factor = ee.ldlt();
    return {kk - ek.transpose() * factor.solve(ek),
            g.segment(start, count) - ek.transpose() * factor.solve(g.tail(rest))};
}

TEST(AftSchurMatrix, MarginalizationEqualsTheDenseSchurComplement) {
    const StructuredSystem system(12, 5, 2, 6);
    auto matrix = aft::createSchurMatrix(false);
    system.fill<double>(*matrix);
    const double lambda = 1e-3;
    matrix->setLambda(lambda);
    const Eigen::MatrixXd damped = system.damped(lambda);
    struct Range {
        int start, count;
    };
    for (const Range range : {Range{0, 6}, Range{0, 15}, Range{3, 6}, Range{6, 20}}) {
        SCOPED_TRACE(testing::Message() << range.start << " + " << range.count);
        Eigen::MatrixXd H;
        Eigen::VectorXd b;
        ASSERT_TRUE(matrix->marginalizeOnto(system.g, range.start, range.count, H, b));
        // Past the reduced system: the whole reduced system, nothing cut out.
        const int start = range.start + range.count >= system.n ? 0 : range.start;
        const int count = range.start + range.count >= system.n ? system.n : range.count;
        // The dense reference eliminates in another order: the reduced
        // scalars after the range go together with the eliminated ones.
        Eigen::MatrixXd cut = damped.bottomRightCorner(system.total - start, system.total - start);
        const auto [expectedH, expectedB] = denseMarginal(cut, system.g.tail(system.total - start), 0, count);
        EXPECT_TRUE(H.isApprox(expectedH, 1e-9)) << H - expectedH;
        EXPECT_TRUE(b.isApprox(expectedB, 1e-9));

        Eigen::MatrixXf Hf;
        Eigen::VectorXf bf;
        auto single = aft::createSchurMatrix(true);
        system.fill<float>(*single);
        single->setLambda(lambda);
        ASSERT_TRUE(single->marginalizeOnto(Eigen::VectorXf(system.g.cast<float>()), range.start, range.count, Hf, bf));
        EXPECT_LT((Hf.cast<double>() - expectedH).norm() / expectedH.norm(), 1e-3);
    }
}

// Points whose block is not positive definite: indefinite (a negative
// pivot) or singular with the null direction uncoupled (a zero pivot). The
// reduced system must equal the one eliminated with the block's inverse, or
// its pseudo-inverse, beside an ordinary point.
TEST(AftSchurMatrix, IndefiniteAndSingularPointsEliminateByTheirInverse) {
    struct Case {
        const char *name;
        Eigen::Matrix3d point, inverse;
    };
    const Eigen::Matrix3d indefinite = (Eigen::Matrix3d() << 1, 2, 0, 2, 1, 0, 0, 0, 4).finished();
    const Eigen::Matrix3d singular = Eigen::Vector3d(2, 3, 0).asDiagonal();
    const Case cases[] = {
        {"definite", 4 * Eigen::Matrix3d::Identity(), 0.25 * Eigen::Matrix3d::Identity()},
        {"indefinite", indefinite, indefinite.inverse()},
        {"singular", singular, Eigen::Vector3d(1.0 / 2, 1.0 / 3, 0).asDiagonal()},
    };
    const Eigen::Matrix3d reduced = 20 * Eigen::Matrix3d::Identity();
    // Rows: the point's scalars; the third row is zero, so the singular
    // point's null direction meets nothing.
    const Eigen::Matrix3d coupling = (Eigen::Matrix3d() << 1, 2, 0, 0, 1, 1, 0, 0, 0).finished();
    const Eigen::Matrix3d other = (Eigen::Matrix3d() << 5, 1, 0, 1, 4, 1, 0, 1, 3).finished();
    const Eigen::Matrix3d otherCoupling = (Eigen::Matrix3d() << 0, 1, 1, 2, 0, 1, 1, 1, 0).finished();
    Eigen::VectorXd g(9);
    g << 1, -2, 3, 0.5, 1, 2, -1, 1, 0.25;
    for (const Case &c : cases) {
        const Eigen::Matrix3d schur = reduced - coupling.transpose() * c.inverse * coupling -
                                      otherCoupling.transpose() * other.inverse() * otherCoupling;
        const Eigen::Vector3d rhs = g.head(3) - coupling.transpose() * c.inverse * g.segment(3, 3) -
                                    otherCoupling.transpose() * other.inverse() * g.tail(3);
        const Eigen::Vector3d step = schur.ldlt().solve(rhs);
        for (const bool single : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (single ? ", single" : ", double"));
            auto matrix = aft::createSchurMatrix(single);
            matrix->resize(9, 3, 0);
            matrix->setZero();
            const auto add = [&](int row, int col, const Eigen::Matrix3d &block) {
                matrix->addBlock(row, col, aft::MatrixBlockView<double>{block.data(), 3, 3});
            };
            add(0, 0, reduced);
            add(3, 0, coupling);
            add(3, 3, c.point);
            add(6, 0, otherCoupling);
            add(6, 6, other);
            Eigen::MatrixXd reducedMatrix;
            Eigen::VectorXd reducedSolution;
            matrix->debugDump(false, g, nullptr, &reducedMatrix, &reducedSolution);
            const double tolerance = single ? 1e-5 : 1e-12;
            EXPECT_LT((reducedMatrix - schur).norm(), tolerance * schur.norm()) << reducedMatrix;
            EXPECT_LT((reducedSolution - step).norm(), tolerance * step.norm()) << reducedSolution.transpose();
        }
    }
}

TEST(AftSchurMatrix, BlocksRouteByOffsetAndAddUp) {
    auto matrix = aft::createSchurMatrix(false);
    matrix->resize(9, 6, 0);
    matrix->setZero();
    const Eigen::Matrix3d b = (Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished();
    const aft::MatrixBlockView<double> view{b.data(), 3, 3};
    matrix->addBlock(3, 6, view); // above the diagonal: ignored
    matrix->addBlock(6, 3, view); // coupling, twice
    matrix->addBlock(6, 3, view);
    const Eigen::Matrix3f f = b.cast<float>();
    matrix->addBlock(3, 0, aft::MatrixBlockView<float>{f.data(), 3, 3}); // reduced, other precision
    matrix->addBlock(0, 0, view);                                        // diagonal
    Eigen::MatrixXd full;
    matrix->debugDump(false, Eigen::VectorXd::Zero(9), &full, nullptr, nullptr);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(9, 9);
    expected.block(6, 3, 3, 3) = 2 * b;
    expected.block(3, 6, 3, 3) = 2 * b.transpose();
    expected.block(3, 0, 3, 3) = b;
    expected.block(0, 3, 3, 3) = b.transpose();
    expected.block(0, 0, 3, 3) = b;
    EXPECT_EQ(expected, full);

    // setZero forgets every block.
    matrix->setZero();
    matrix->debugDump(false, Eigen::VectorXd::Zero(9), &full, nullptr, nullptr);
    EXPECT_TRUE(full.isZero());
}

// One matrix refilled with other structures (fewer coupling blocks, a point
// without any block, another size) solves each as a fresh matrix does, and
// as the dense system without the missing point: nothing of an earlier fill
// or solve stays behind.
TEST(AftSchurMatrix, RefillingWithAnotherStructureLeavesNothingBehind) {
    struct Fill {
        unsigned seed;
        int reduced, dense, points;
        bool sparse;
        int omitted;
    };
    const Fill fills[] = {{21, 4, 3, 6, false, -1}, {22, 4, 3, 6, true, 2}, {23, 4, 3, 6, true, -1},
                          {24, 5, 0, 8, true, 0},   {22, 4, 3, 6, true, 2}, {25, 4, 3, 6, false, 5}};
    auto reused = aft::createSchurMatrix(false);
    for (const Fill &f : fills) {
        SCOPED_TRACE(testing::Message() << "seed " << f.seed << ", omitted point " << f.omitted);
        const StructuredSystem system(f.seed, f.reduced, f.dense, f.points);
        system.fill<double>(*reused, f.sparse, f.omitted);
        auto fresh = aft::createSchurMatrix(false);
        system.fill<double>(*fresh, f.sparse, f.omitted);
        reused->setLambda(0.01);
        fresh->setLambda(0.01);
        Eigen::VectorXd x(system.total), expected(system.total);
        ASSERT_TRUE(reused->solve(x, system.g));
        ASSERT_TRUE(fresh->solve(expected, system.g));
        EXPECT_EQ(expected, x);

        // The dense reference without the omitted point's scalars.
        std::vector<int> kept;
        const int omittedRow = f.omitted < 0 ? -1 : system.eliminated[std::size_t(f.omitted)].first;
        for (int i = 0; i < system.total; ++i) {
            if (omittedRow < 0 || i < omittedRow || i >= omittedRow + 3) kept.push_back(i);
        }
        const Eigen::MatrixXd damped = system.damped(0.01)(kept, kept);
        const Eigen::VectorXd reference = damped.ldlt().solve(system.g(kept));
        EXPECT_LT(relativeError(x(kept), reference), 1e-9);
    }
}

TEST(AftSchurMatrix, NegativePivotFailsAndKeepsTheBlocksForAnotherDamping) {
    for (const bool single : {false, true}) {
        auto matrix = aft::createSchurMatrix(single);
        matrix->resize(2, 2, 0);
        matrix->setZero();
        // [[1, 2], [2, 1]] is indefinite; with damping 10: [[11, 2], [2, 11]].
        const double one = 1, two = 2;
        matrix->addBlock(0, 0, aft::MatrixBlockView<double>{&one, 1, 1});
        matrix->addBlock(1, 1, aft::MatrixBlockView<double>{&one, 1, 1});
        matrix->addBlock(1, 0, aft::MatrixBlockView<double>{&two, 1, 1});
        Eigen::VectorXd x(2);
        const Eigen::VectorXd g = Eigen::Vector2d(13, 13);
        matrix->setLambda(0.0);
        EXPECT_FALSE(matrix->solve(x, g));
        matrix->setLambda(10.0);
        ASSERT_TRUE(matrix->solve(x, g));
        EXPECT_TRUE(x.isApprox(Eigen::Vector2d(1, 1), 1e-6)) << x.transpose();
    }
}

TEST(AftSchurMatrix, StepsBeyondTheValidityBoundAreRefused) {
    const auto solveScalar = [](bool single, double value, Eigen::VectorXd &x) {
        auto matrix = aft::createSchurMatrix(single);
        matrix->resize(1, 1, 0);
        matrix->setZero();
        const double one = 1.0;
        matrix->addBlock(0, 0, aft::MatrixBlockView<double>{&one, 1, 1});
        return matrix->solve(x, Eigen::VectorXd(Eigen::VectorXd::Constant(1, value)));
    };
    Eigen::VectorXd x(1);
    EXPECT_TRUE(solveScalar(false, 1e100, x));
    EXPECT_FALSE(solveScalar(false, 2e100, x));
    EXPECT_EQ(2e100, x(0)) << "the step is written all the same";
    EXPECT_TRUE(solveScalar(true, 3e38, x)) << "single precision refuses only infinities";
    EXPECT_FALSE(solveScalar(true, 1e300, x));
}

TEST(AftSchurMatrix, EmptyGroups) {
    // Only eliminated variables (two points): eliminated block by block.
    auto matrix = aft::createSchurMatrix(false);
    matrix->resize(6, 0, 0);
    matrix->setZero();
    const Eigen::Matrix3d a = 2 * Eigen::Matrix3d::Identity(), b = 4 * Eigen::Matrix3d::Identity();
    matrix->addBlock(0, 0, aft::MatrixBlockView<double>{a.data(), 3, 3});
    matrix->addBlock(3, 3, aft::MatrixBlockView<double>{b.data(), 3, 3});
    Eigen::VectorXd x(6);
    ASSERT_TRUE(matrix->solve(x, Eigen::VectorXd(Eigen::VectorXd::Constant(6, 4.0))));
    EXPECT_EQ((Eigen::VectorXd(6) << 2, 2, 2, 1, 1, 1).finished(), x);

    // Nothing at all.
    matrix->resize(0, 0, 0);
    matrix->setZero();
    Eigen::VectorXd empty(0);
    EXPECT_TRUE(matrix->solve(empty, Eigen::VectorXd(0)));

    // Lengths that do not match the system fail the internal check.
    matrix->resize(6, 0, 0);
    EXPECT_THROW(matrix->solve(x, Eigen::VectorXd(Eigen::VectorXd::Zero(5))), std::runtime_error);
}

TEST(AftSchurMatrix, DebugDumpGivesTheUndampedMatrixAndTheSchurComplement) {
    const StructuredSystem system(13, 3, 2, 4);
    auto matrix = aft::createSchurMatrix(false);
    system.fill<double>(*matrix);
    matrix->setLambda(0.25);
    Eigen::MatrixXd full, reducedMatrix;
    Eigen::VectorXd reducedSolution;
    matrix->debugDump(false, system.g, &full, &reducedMatrix, &reducedSolution);

    // Undamped; the dense group's blocks above the diagonal stay zero.
    Eigen::MatrixXd expected = system.H;
    for (const auto &[row, rows] : system.dense) {
        for (const auto &[col, cols] : system.dense) {
            if (col > row) expected.block(row, col, rows, cols).setZero();
        }
    }
    EXPECT_TRUE(full.isApprox(expected, 1e-12));

    // Undamped Schur complement of the reduced system and its step.
    const int n = system.n, e = system.total - n;
    const Eigen::MatrixXd ee = system.H.bottomRightCorner(e, e);
    const Eigen::MatrixXd er = system.H.bottomLeftCorner(e, n);
    const Eigen::MatrixXd schur = system.H.topLeftCorner(n, n) - er.transpose() * ee.ldlt().solve(er);
    EXPECT_TRUE(reducedMatrix.isApprox(schur, 1e-9));
    EXPECT_TRUE(reducedSolution.isApprox(system.H.ldlt().solve(system.g).head(n), 1e-9));

    // The damping stays as it was set.
    Eigen::VectorXd x(system.total);
    matrix->solve(x, system.g);
    EXPECT_LT(relativeError(x, system.damped(0.25).ldlt().solve(system.g)), 1e-9);
    matrix->debugDump(true, system.g, nullptr, &reducedMatrix, nullptr);
    EXPECT_FALSE(reducedMatrix.isApprox(schur, 1e-6)) << "damped on request";
}

} // namespace

// Fills a Schur matrix of each precision with the nonzero blocks of H over
// `variables` (the reduced [0, n), the dense group [n, n + m), then the
// eliminated blocks) and checks its Schur complement, reduced step and whole
// step against the dense elimination of H.
void expectEliminationLikeTheDenseSystem(const Eigen::MatrixXd &H, const Eigen::VectorXd &g,
                                         const Blocks &variables, int n, int m, double singleTolerance,
                                         double doubleTolerance) {
    const int total = static_cast<int>(H.rows());
    const Eigen::MatrixXd ee = H.bottomRightCorner(total - n, total - n);
    const Eigen::MatrixXd er = H.bottomLeftCorner(total - n, n);
    const Eigen::MatrixXd schur = H.topLeftCorner(n, n) - er.transpose() * ee.partialPivLu().solve(er);
    const Eigen::VectorXd step = H.partialPivLu().solve(g);
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single" : "double");
        auto matrix = aft::createSchurMatrix(single);
        matrix->resize(total, n, m);
        matrix->setZero();
        for (const auto &[row, rows] : variables) {
            for (const auto &[col, cols] : variables) {
                const bool sameGroup = row == col || (row >= n && row < n + m && col >= n && col < n + m);
                if (col > row || (col >= n && !sameGroup)) continue;
                const Eigen::MatrixXd block = H.block(row, col, rows, cols);
                if (block.isZero(0.0)) continue;
                matrix->addBlock(row, col, aft::MatrixBlockView<double>{block.data(), rows, cols});
            }
        }
        Eigen::MatrixXd reducedMatrix;
        Eigen::VectorXd reducedSolution;
        matrix->debugDump(false, g, nullptr, &reducedMatrix, &reducedSolution);
        const double tolerance = single ? singleTolerance : doubleTolerance;
        EXPECT_LT((reducedMatrix - schur).norm(), tolerance * schur.norm());
        EXPECT_LT((reducedSolution - step.head(n)).norm(), tolerance * step.norm());
        Eigen::VectorXd x(total);
        ASSERT_TRUE(matrix->solve(x, g));
        EXPECT_LT((x - step).norm(), tolerance * step.norm());
    }
}

// Eliminated variables that each meet a few of many reduced blocks, as map
// points meet the key frames observing them: blocks of 1 to 3 rows (one
// indefinite), a 6-row block (eliminated over every coupled column) and a
// point coupled to nothing. The Schur complement and the whole step must
// equal the dense elimination's.
TEST(AftSchurMatrix, SparselyCoupledPointsEliminateLikeTheDenseSystem) {
    std::mt19937 rng(31);
    const auto random = [&](int rows, int cols) { return test::randomMatrix(rng, rows, cols); };
    constexpr int REDUCED_BLOCKS = 8, WIDTH = 3, n = REDUCED_BLOCKS * WIDTH;
    struct Eliminated {
        int size;
        std::vector<int> seen; // the reduced blocks it couples to
        bool indefinite;
    };
    const Eliminated eliminated[] = {{3, {0, 5}, false}, {3, {2}, false},   {2, {1, 6, 7}, false},
                                     {1, {3}, false},    {3, {4, 7}, true}, {6, {0, 2, 4, 6}, false},
                                     {3, {}, false},     {3, {5, 6}, false}, {3, {1, 2, 3}, false}};
    Blocks variables;
    for (int k = 0; k < REDUCED_BLOCKS; ++k) variables.emplace_back(k * WIDTH, WIDTH);
    int total = n;
    for (const Eliminated &e : eliminated) {
        variables.emplace_back(total, e.size);
        total += e.size;
    }
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(total, total);
    const Eigen::MatrixXd r = random(n, n);
    H.topLeftCorner(n, n) = r * r.transpose() + 40.0 * Eigen::MatrixXd::Identity(n, n);
    for (std::size_t p = 0; p < std::size(eliminated); ++p) {
        const Eliminated &e = eliminated[p];
        const int o = variables[REDUCED_BLOCKS + p].first;
        const Eigen::MatrixXd a = 0.3 * random(e.size, e.size);
        Eigen::MatrixXd block = a * a.transpose();
        block.diagonal().array() += 2.0;
        if (e.indefinite) block(1, 1) = -3.0;
        H.block(o, o, e.size, e.size) = block;
        for (const int seen : e.seen) {
            const Eigen::MatrixXd c = (e.indefinite ? 0.3 : 1.0) * random(e.size, WIDTH);
            H.block(o, seen * WIDTH, e.size, WIDTH) = c;
            H.block(seen * WIDTH, o, WIDTH, e.size) = c.transpose();
        }
    }
    const Eigen::VectorXd g = random(total, 1);
    const Eigen::MatrixXd ee = H.bottomRightCorner(total - n, total - n);
    ASSERT_LT(ee.ldlt().vectorD().minCoeff(), 0.0) << "the fixture holds an indefinite point";
    expectEliminationLikeTheDenseSystem(H, g, variables, n, 0, 1e-5, 1e-12);
}

// Map points along a trajectory: each meets a run of consecutive key frames
// (a few skip one) and most meet a camera's shared parameters placed after
// the key frames; listed in no particular order, with a banded dense group
// of velocities and biases coupled to neighbouring key frames, blocks of 1
// to 3 rows, two indefinite points, one coupled to nothing, one that meets
// only the last key frame and one only the camera; many more rows than one
// tile of the symmetric update holds. The Schur complement and the whole step must equal the
// dense elimination's.
TEST(AftSchurMatrix, PointsOverKeyFrameRangesEliminateLikeTheDenseSystem) {
    std::mt19937 rng(47);
    const auto random = [&](int rows, int cols) { return test::randomMatrix(rng, rows, cols); };
    constexpr int KEY_FRAMES = 14, POSE = 6, CAMERA = 2, n = KEY_FRAMES * POSE + CAMERA;
    constexpr int DENSE_BLOCKS = 10, m = 3 * DENSE_BLOCKS, POINTS = 110;
    struct Point {
        int offset, size;
        std::vector<int> seen; // key frames, KEY_FRAMES for the camera
        bool indefinite;
    };
    std::vector<Point> points;
    std::uniform_int_distribution<int> firstFrame(0, KEY_FRAMES - 1), length(1, 9), size(1, 3);
    int total = n + m;
    for (int p = 0; p < POINTS; ++p) {
        Point point{total, p % 7 == 0 ? size(rng) : 3, {}, p == 17 || p == 60};
        const int first = firstFrame(rng);
        const int last = std::min(KEY_FRAMES - 1, first + length(rng));
        for (int f = first; f <= last; ++f) {
            if (p % 5 != 1 || f != first + 1 || f == last) point.seen.push_back(f);
        }
        if (p % 8 != 3) point.seen.push_back(KEY_FRAMES);
        if (p == 30) point.seen.clear();
        if (p == 31) point.seen = {KEY_FRAMES - 1};
        if (p == 32) point.seen = {KEY_FRAMES};
        points.push_back(point);
        total += point.size;
    }
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(total, total);
    const Eigen::MatrixXd r = random(n, n);
    H.topLeftCorner(n, n) = r * r.transpose() + 60.0 * Eigen::MatrixXd::Identity(n, n);
    // The dense group: block tridiagonal, block j coupled to key frames j and j + 1.
    for (int j = 0; j < DENSE_BLOCKS; ++j) {
        const int o = n + 3 * j;
        const Eigen::MatrixXd a = random(3, 3);
        H.block(o, o, 3, 3) = a * a.transpose() + 8.0 * Eigen::Matrix3d::Identity();
        if (j + 1 < DENSE_BLOCKS) {
            const Eigen::MatrixXd c = random(3, 3);
            H.block(o + 3, o, 3, 3) = c;
            H.block(o, o + 3, 3, 3) = c.transpose();
        }
        for (const int f : {j, j + 1}) {
            const Eigen::MatrixXd c = random(3, POSE);
            H.block(o, f * POSE, 3, POSE) = c;
            H.block(f * POSE, o, POSE, 3) = c.transpose();
        }
    }
    for (const Point &p : points) {
        const Eigen::MatrixXd a = 0.3 * random(p.size, p.size);
        Eigen::MatrixXd block = a * a.transpose();
        block.diagonal().array() += 2.0;
        if (p.indefinite) block(0, 0) = -3.0;
        H.block(p.offset, p.offset, p.size, p.size) = block;
        for (const int f : p.seen) {
            const int width = f == KEY_FRAMES ? CAMERA : POSE;
            const Eigen::MatrixXd c = (p.indefinite ? 0.2 : 1.0) * random(p.size, width);
            H.block(p.offset, f * POSE, p.size, width) = c;
            H.block(f * POSE, p.offset, width, p.size) = c.transpose();
        }
    }
    const Eigen::VectorXd g = random(total, 1);
    const Eigen::MatrixXd ee = H.bottomRightCorner(total - n, total - n);
    ASSERT_LT(ee.ldlt().vectorD().minCoeff(), 0.0) << "the fixture holds indefinite points";

    // Blocks: the key frames, the camera, the dense group's 3x3 blocks, the
    // points; in a shuffled order of the points.
    Blocks variables;
    for (int k = 0; k < KEY_FRAMES; ++k) variables.emplace_back(k * POSE, POSE);
    variables.emplace_back(KEY_FRAMES * POSE, CAMERA);
    for (int j = 0; j < DENSE_BLOCKS; ++j) variables.emplace_back(n + 3 * j, 3);
    Blocks shuffled;
    for (const Point &p : points) shuffled.emplace_back(p.offset, p.size);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    variables.insert(variables.end(), shuffled.begin(), shuffled.end());
    expectEliminationLikeTheDenseSystem(H, g, variables, n, m, 1e-4, 1e-11);
}
