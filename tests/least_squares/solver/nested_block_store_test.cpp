// The block store of the eliminated variables: accumulation under one key,
// visiting order across refills, small and large blocks, the dense group,
// stopping a visit, the damped block solver (and the dense group's kept
// factorisation), and the shapes it refuses.

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/solver/nested_block_store.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

using Store = aft::NestedBlockStore<double>;

// The view only points into m, so m has to outlive its use. M must offer data(), which an
// unevaluated Eigen expression does not.
template <class M>
aft::MatrixBlockView<typename M::Scalar> view(const M &m) {
    return {m.data(), static_cast<int>(m.rows()), static_cast<int>(m.cols())};
}

// "key:rows" of every visited block, in order.
std::string visitOrder(Store &store) {
    std::string order;
    // Returning true asks for the next block; returning false would end the visit.
    store.forEachBlock([&](int key, const Store::Matrix &block, Store::Solver &) {
        order += (order.empty() ? "" : " ") + std::to_string(key) + ":" + std::to_string(block.rows());
        return true;
    });
    return order;
}

// Three rows still count as small and four as large, which is why key 0 comes last although it was
// added second. Repeated keys keep the place of their first block.
TEST(AftNestedBlockStore, BlocksUnderOneKeyAddUpAndVisitsFollowFirstAppearance) {
    Store store;
    store.clear();
    const Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
    const Eigen::Matrix4d large = 2 * Eigen::Matrix4d::Identity();
    const Eigen::Matrix3f single = Eigen::Matrix3f::Constant(0.5f);
    store.addBlock(9, 9, view(a));
    store.addBlock(0, 0, view(large)); // 4 rows: a large block
    store.addBlock(3, 3, view(a));
    store.addBlock(9, 9, view(a));
    store.addBlock(9, 9, view(single)); // float blocks convert
    EXPECT_EQ(3u, store.blockCount());
    EXPECT_EQ("9:3 3:3 0:4", visitOrder(store)) << "small blocks first, each in order of appearance";
    store.forEachBlock([&](int key, const Store::Matrix &block, Store::Solver &) {
        if (key == 9) {
            // Two identities and the constant 0.5: 2.5 on the diagonal, 0.5 elsewhere.
            EXPECT_TRUE(block.isApprox(2 * a + Eigen::Matrix3d::Constant(0.5)));
        }
        return true;
    });

    // A refill in another order visits the new order.
    store.clear();
    // clear() must forget the keys as well as the contents, or the old order 9, 3 would return.
    EXPECT_EQ("", visitOrder(store));
    store.addBlock(3, 3, view(a));
    store.addBlock(6, 6, view(a));
    store.addBlock(9, 9, view(a));
    EXPECT_EQ("3:3 6:3 9:3", visitOrder(store));
}

// The group covers rows 6 to 11. Row 9 lands at local row 3, while row 12 is outside and gets its
// own key. blockCount counts keyed blocks alone, and the group is visited with its start row as
// key.
TEST(AftNestedBlockStore, TheDenseGroupTakesBlocksWhoseRowLiesInIt) {
    Store store;
    store.setDenseGroup(6, 6);
    store.clear();
    const Eigen::Matrix3d a = Eigen::Matrix3d::Constant(1.0);
    store.addBlock(9, 6, view(a)); // lower off-diagonal block of the group
    store.addBlock(6, 6, view(a));
    store.addBlock(12, 12, view(a)); // after the group: a keyed block
    EXPECT_EQ(1u, store.blockCount());
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(6, 6);
    expected.block(3, 0, 3, 3) = a;
    expected.block(0, 0, 3, 3) = a;
    // The comparison is exact and includes the zero upper right corner: a lower block is not
    // mirrored.
    EXPECT_EQ(expected, store.denseMatrix());
    EXPECT_EQ("12:3 6:6", visitOrder(store)) << "the dense group last";

    // Without a dense group the block at 0 is a keyed block.
    store.setDenseGroup(0, 0);
    store.clear();
    store.addBlock(0, 0, view(a));
    EXPECT_EQ(0, store.denseMatrix().rows());
    EXPECT_EQ("0:3", visitOrder(store));
}

// Nothing is added to the dense group, yet it is visited: the second pass counts the small block,
// the large one and the group, three visits.
TEST(AftNestedBlockStore, AVisitStopsAtTheFirstRefusal) {
    Store store;
    store.setDenseGroup(3, 3);
    store.clear();
    const Eigen::Matrix2d small = Eigen::Matrix2d::Identity();
    const Eigen::Matrix4d large = Eigen::Matrix4d::Identity();
    store.addBlock(0, 0, view(small));
    store.addBlock(6, 6, view(large));
    int visits = 0;
    EXPECT_FALSE(store.forEachBlock([&](int, const Store::Matrix &, Store::Solver &) {
        ++visits;
        return false;
    }));
    EXPECT_EQ(1, visits);
    visits = 0;
    EXPECT_FALSE(store.forEachBlock([&](int key, const Store::Matrix &, Store::Solver &) {
        ++visits;
        return key != 3;
    })) << "a refusal by the dense group counts too";
    EXPECT_EQ(3, visits);
}

// Damping multiplies the diagonal by 1 + lambda: with lambda 1 the diagonal 2 becomes 4 while the
// 0.5 in the corners stays. Sizes 2 and 3 go through the small blocks and 5 through the large
// ones, with a vector and a four-column right-hand side.
TEST(AftNestedBlockStore, SolverDampsACopyAndSolves) {
    for (const int size : {2, 3, 5}) {
        SCOPED_TRACE(size);
        Store store;
        store.clear();
        Eigen::MatrixXd block = Eigen::MatrixXd::Identity(size, size) * 2.0;
        block(size - 1, 0) = block(0, size - 1) = 0.5;
        store.addBlock(0, 0, view(block));
        store.forEachBlock([&](int, const Store::Matrix &visited, Store::Solver &solver) {
            EXPECT_TRUE(solver.compute(visited, 1.0));
            const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(size, 1.0, 2.0);
            Eigen::MatrixXd damped = block;
            damped.diagonal() *= 2.0;
            EXPECT_TRUE(solver.solve(rhs).isApprox(damped.ldlt().solve(rhs)));
            const Eigen::MatrixXd rhsColumns = Eigen::MatrixXd::Ones(size, 4);
            EXPECT_TRUE(solver.solve(rhsColumns).isApprox(damped.ldlt().solve(rhsColumns)));
            EXPECT_EQ(block, visited) << "the visited block is not damped";
            return true;
        });
    }
    // A zero block factors without complaint and solves to zeros.
    Store store;
    store.clear();
    // Scaling a zero diagonal leaves it zero, so damping cannot make this block invertible;
    // callers get a zero solution rather than an error.
    const Eigen::Matrix2d zero = Eigen::Matrix2d::Zero();
    store.addBlock(4, 4, view(zero));
    store.forEachBlock([](int, const Store::Matrix &visited, Store::Solver &solver) {
        EXPECT_TRUE(solver.compute(visited, 0.0));
        EXPECT_TRUE(solver.solve(Eigen::Vector2d(1, 2)).isZero());
        return true;
    });
}

// The dense group's Solver keeps its factorisation between visits: every
// change of the group or of the damping must show in the next solution.
TEST(AftNestedBlockStore, TheDenseGroupsSolutionFollowsEveryChange) {
    Store store;
    store.setDenseGroup(3, 4);
    store.clear();
    Eigen::Matrix4d base = Eigen::Matrix4d::Identity() * 3.0;
    base(3, 1) = base(1, 3) = 0.5;
    // Not symmetric: the reference LDLT reads the lower triangle, so the 0.25 counts and the 0
    // above it does not.
    const Eigen::Matrix2d corner = (Eigen::Matrix2d() << 1.0, 0.0, 0.25, 2.0).finished();
    const Eigen::Vector4d rhs(1.0, -2.0, 0.5, 3.0);
    Eigen::Matrix4d contents = Eigen::Matrix4d::Zero();
    // Adds to the store and to a plain mirror of the group, whose first row is 3, so the reference
    // is built from the same contents.
    const auto add = [&](int row, int col, const auto &block) {
        store.addBlock(row, col, view(block));
        contents.block(row - 3, col - 3, block.rows(), block.cols()) += block;
    };
    add(3, 3, base);
    struct Step {
        const char *name;
        std::function<void()> change;
        double lambda;
    };
    // The steps build on one another in this order, and each is compared with a fresh
    // factorisation. Refilling with twice the base makes an outdated factorisation visible: the
    // first damped diagonal entry is 2 * 3 * 1.1 = 6.6, where before it was 3.3.
    const Step steps[] = {
        {"first", [] {}, 1.0},
        {"unchanged", [] {}, 1.0},
        {"other damping", [] {}, 0.1},
        {"a block added", [&] { add(5, 5, corner); }, 0.1},
        {"cleared and refilled",
         [&] {
             store.clear();
             contents.setZero();
             // A product expression has no data() for view() to point at, so it is evaluated
             // first.
             add(3, 3, (2.0 * base).eval());
         },
         0.1},
        {"group set again and refilled",
         [&] {
             store.setDenseGroup(3, 4);
             store.clear();
             contents.setZero();
             add(3, 3, base);
         },
         0.1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // The change runs before the reference is formed, because it can alter contents as well as
        // the store.
        step.change();
        Eigen::Matrix4d damped = contents;
        damped.diagonal() *= 1.0 + step.lambda;
        const Eigen::Vector4d expected = damped.ldlt().solve(rhs);
        int visits = 0;
        store.forEachBlock([&](int key, const Store::Matrix &visited, Store::Solver &solver) {
            EXPECT_EQ(3, key);
            ++visits;
            // Twice in one visit, as elimination and back-substitution do.
            for (int k = 0; k < 2; ++k) {
                EXPECT_TRUE(solver.compute(visited, step.lambda));
                EXPECT_LT((solver.solve(rhs) - expected).norm(), 1e-12);
            }
            return true;
        });
        // Without this the test would pass if the group were not visited at all.
        EXPECT_EQ(1, visits);
    }
}

// A dense group chained like the key frames' velocities and biases (each
// block meets only its neighbours, the first two share a prior) is factored
// inside its profile; a singular one keeps the pivoting factorisation's
// answer (zero components where the pivot vanishes). Solutions, half solves
// and pivot signs must all agree with the dense LDLT of the damped group.
TEST(AftNestedBlockStore, AChainedDenseGroupSolvesLikeTheDenseFactorisation) {
    constexpr int block = 4, blocks = 12, size = block * blocks, start = 6;
    std::mt19937 rng(5);
    const auto random = [&](int rows, int cols) { return test::randomMatrix(rng, rows, cols); };
    Eigen::MatrixXd chain = Eigen::MatrixXd::Zero(size, size);
    for (int k = 0; k + 1 < blocks; ++k) {
        // J^T J over two neighbouring blocks couples block k with k + 1 only, so the sum is block
        // tridiagonal.
        const Eigen::MatrixXd J = random(2 * block, 2 * block);
        chain.block(k * block, k * block, 2 * block, 2 * block) += J.transpose() * J;
    }
    const Eigen::MatrixXd prior = random(2 * block, 2 * block);
    chain.topLeftCorner(2 * block, 2 * block) += prior.transpose() * prior;
    Eigen::MatrixXd singular = chain;
    // Row 13 is the second row of block 3. With its diagonal at zero the scaling by 1 + lambda
    // leaves a zero pivot, and inProfile() must then report false.
    singular.row(13).setZero();
    singular.col(13).setZero();
    const Eigen::MatrixXd rhs = random(size, 3);
    const struct {
        const char *name;
        Eigen::MatrixXd group;
        bool inProfile;
    } cases[] = {{"positive definite", chain, true}, {"singular", singular, false}};
    for (const auto &c : cases) {
        Store store;
        store.setDenseGroup(start, size);
        store.clear();
        // Lower blocks only, as the Schur matrix adds them.
        for (int k = 0; k < blocks; ++k) {
            for (int l = 0; l <= k; ++l) {
                const Eigen::MatrixXd part = c.group.block(k * block, l * block, block, block);
                // Blocks that are exactly zero are left out, so the store sees only the chain: 12
                // diagonal and 11 lower blocks.
                if (!part.isZero(0.0)) store.addBlock(start + k * block, start + l * block, view(part));
            }
        }
        // Both dampings run on one filled store, so the second must factor anew.
        for (const double lambda : {0.5, 1e-3}) {
            SCOPED_TRACE(std::string(c.name) + " lambda " + std::to_string(lambda));
            Eigen::MatrixXd damped = c.group;
            damped.diagonal() *= 1.0 + lambda;
            const Eigen::LDLT<Eigen::MatrixXd> dense(damped);
            const Eigen::MatrixXd expected = dense.solve(rhs);
            store.forEachBlock([&](int, const Store::Matrix &visited, Store::Solver &solver) {
                EXPECT_TRUE(solver.compute(visited, lambda));
                EXPECT_EQ(c.inProfile, solver.inProfile());
                EXPECT_LT((solver.solve(rhs) - expected).norm(), 1e-9 * expected.norm());
                const Eigen::MatrixXd half = solver.halfSolve(rhs);
                Eigen::VectorXd signs(size);
                for (int i = 0; i < size; ++i) signs(i) = solver.pivot(i) < 0.0 ? -1.0 : 1.0;
                // Weighted by the pivot signs, the half solves must combine to rhs^T times the
                // full solution. With factors L D L^T that holds when a half solve is |D|^-1/2
                // L^-1 rhs.
                const Eigen::MatrixXd gram = half.transpose() * signs.asDiagonal() * half;
                const Eigen::MatrixXd expectedGram = rhs.transpose() * expected;
                EXPECT_LT((gram - expectedGram).norm(), 1e-9 * expectedGram.norm());
                return true;
            });
        }
    }
}

// The group spans rows 3 to 5. A block of 3 rows at row 4 would need local rows 1 to 3, one more
// than the group has; the other two clash with the single shape per key and with keyed blocks
// being diagonal.
TEST(AftNestedBlockStore, ShapesTheStructureCannotHoldFailTheInternalCheck) {
    Store store;
    store.setDenseGroup(3, 3);
    store.clear();
    const Eigen::Matrix3d a = Eigen::Matrix3d::Identity();
    const Eigen::Matrix2d b = Eigen::Matrix2d::Identity();
    store.addBlock(6, 6, view(a));
    EXPECT_THROW(store.addBlock(6, 6, view(b)), std::runtime_error) << "another shape under one key";
    EXPECT_THROW(store.addBlock(9, 6, view(a)), std::runtime_error) << "off-diagonal outside the group";
    EXPECT_THROW(store.addBlock(4, 3, view(a)), std::runtime_error) << "past the end of the group";
}

} // namespace
