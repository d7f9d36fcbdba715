// The own-solver visitors: what they report to the solver's callback and in
// which order, the tangent columns of orientation blocks, constant blocks,
// exceptions from the callback, the costs they return, the robust kinds' loss
// factors to the bit, and the reprojection of a point behind the camera.

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/factors/fixed_size_priors.hpp"
#include "least_squares/factors/reprojection_factors.hpp"
#include "least_squares/solver_interfaces/robust_loss.hpp"
#include "tests/support/factor_cases.hpp"
#include "solver_fixtures.hpp"
#include "tests/support/allocation_counter.hpp"

namespace {

using test::FactorCase;

// Packs the case's parameter blocks into one state in case order, so entry k of the result
// describes c.blocks[k]. The checks below rely on that shared index when they pair reported
// Jacobians with expected ones. The flags are read up to blockCount() without a size check, so
// callers build the vector with exactly that length.
test::ProblemBlocks layout(const FactorCase &c, const std::vector<bool> &constant) {
    test::ProblemBlocks blocks;
    for (int k = 0; k < c.blockCount(); ++k) blocks.add(c.blocks[k], c.orientation[k], constant[k]);
    return blocks;
}

// Draws the full set of cases and keeps those that have a visitor. The loop moves elements out of
// the temporary list, which lives until the loop ends. Only visitDouble is tested here, yet the
// tests go on to call visitFloat on the same cases, so a case that sets one has to set both.
std::vector<FactorCase> visitedCases(std::mt19937 &rng) {
    std::vector<FactorCase> cases;
    for (FactorCase &c : test::allFactorCases(rng)) {
        if (c.visitDouble) cases.push_back(std::move(c));
    }
    return cases;
}

// Calls the type-erased visitor for the scalar T and returns the cost it computes. The branch is
// taken at compile time, and a T other than double goes to the float visitor. The first row comes
// back to the callback as the offset of the residual, and a null callback asks for the cost alone.
template <class T>
T visit(const FactorCase &c, const test::ProblemBlocks &blocks, int firstRow,
        typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback,
        aft::BlockCost cost = aft::BlockCost::Solver) {
    // Kept in a local because the visitor receives only the raw array, which has to stay alive
    // until the call returns.
    const auto pointers = blocks.pointers();
    if constexpr (std::is_same_v<T, double>) {
        return c.visitDouble(firstRow, blocks.state, pointers.data(), c.blockCount(), callback, cost);
    } else {
        return c.visitFloat(firstRow, blocks.state, pointers.data(), c.blockCount(), callback, cost);
    }
}

// The evaluator's residual and stored-value Jacobians in double.
struct Expected {
    Eigen::VectorXd residual;
    std::vector<Eigen::MatrixXd> jacobians;
};

// Builds the reference by calling the evaluator on the case's own parameter arrays, without going
// through a visitor. The result therefore has no loss factor in it, and an orientation block keeps
// its stored columns instead of its tangent ones. Callers apply both themselves before they
// compare.
Expected evaluateDirectly(const FactorCase &c) {
    Expected e;
    e.residual.resize(c.residuals);
    std::vector<std::vector<double>> buffers;
    std::vector<double *> pointers;
    // One zero-filled buffer per block, with a row for each residual and a column for each stored
    // value.
    for (const Eigen::VectorXd &b : c.blocks) buffers.emplace_back(c.residuals * b.size());
    for (auto &b : buffers) pointers.push_back(b.data());
    const auto parameters = c.parameters();
    c.evaluateDouble(parameters.data(), e.residual.data(), pointers.data());
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        // The evaluator writes row by row: with 2 residuals and a block of 4 values, entry (1, 2)
        // sits at index 1 * 4 + 2 = 6. The map reads that order, and the copy into a MatrixXd
        // outlives the buffers, which are gone after the return.
        e.jacobians.push_back(
            Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                buffers[k].data(), c.residuals, c.blocks[k].size()));
    }
    return e;
}

// The solver's cost of a block (half the squared norm, or half the Huber
// loss of it) and the Huber factor applied to residual and Jacobians (the
// robust kinds only).
double solverCost(const FactorCase &c, const Eigen::VectorXd &r, double *scaling) {
    const double s = r.squaredNorm();
    *scaling = 1.0;
    if (c.kind > 1) return s / 2.0;
    const double d = c.noise.huberThreshold;
    // The side on which equality falls does not matter: at s = d^2 the outer formula also gives (2
    // d^2 - d^2) / 2 = d^2 / 2, and its scaling is 1.
    if (s < d * d) return s / 2.0;
    *scaling = std::sqrt(d / std::sqrt(s));
    // With d = 1.5 and a residual of norm 3, s is 9, the scaling is sqrt(1.5 / 3) = 0.707 and the
    // cost is (2 * 1.5 * 3 - 2.25) / 2 = 3.375 instead of 4.5.
    return (2.0 * d * std::sqrt(s) - d * d) / 2.0;
}

// Visits one case with every block variable and compares the cost, the order of the calls and the
// reported numbers with the direct evaluation. The reference is in double for both scalar types,
// so the tolerance for float has to cover the rounding of the inputs as well as that of the
// arithmetic.
template <class T>
void checkReports(const FactorCase &c, double tolerance) {
    SCOPED_TRACE(c.name);
    const test::ProblemBlocks blocks = layout(c, std::vector<bool>(c.blockCount(), false));
    test::RecordingCallback<T> callback;
    // The nonzero first row shows that the offset is passed through, since a visitor that dropped
    // it would report 0.
    const T cost = visit<T>(c, blocks, 42, &callback);

    const Expected expected = evaluateDirectly(c);
    double scaling;
    const double expectedCost = solverCost(c, expected.residual, &scaling);
    EXPECT_NEAR(expectedCost, double(cost), tolerance * std::max(1.0, expectedCost));
    EXPECT_EQ(cost, visit<T>(c, blocks, 42, nullptr)) << "the same cost without a callback";

    // begin, one block per parameter block in block order, end.
    std::string sequence = "b";
    // Each Jacobian call is written as rows x columns @ tangent offset, so a two-row orientation
    // block at offset 10 becomes " j2x3@10". The string thus checks the order, the shapes and the
    // column positions in one comparison.
    for (const aft::ParameterBlockEntry &entry : blocks.entries) {
        sequence += " j" + std::to_string(c.residuals) + "x" + std::to_string(entry.tangentSize) + "@" +
                    std::to_string(entry.tangentOffset);
    }
    // Fatal on purpose, because the lines below index the recorded calls by position and would
    // read past the end if one were absent.
    ASSERT_EQ(sequence + " e", callback.sequence());
    EXPECT_EQ(42, callback.calls[0].offset);
    const Eigen::MatrixXd residual = scaling * expected.residual;
    EXPECT_TRUE(callback.calls[0].data.isApprox(residual, tolerance)) << callback.calls[0].data.transpose();
    for (int k = 0; k < c.blockCount(); ++k) {
        Eigen::MatrixXd jacobian = scaling * expected.jacobians[k];
        // The evaluator differentiates by the four stored quaternion values. Multiplying by the
        // 4x3 plus Jacobian on the right turns those columns into the three tangent columns that
        // the solver works in.
        if (c.orientation[k]) jacobian = jacobian * blocks.entries[k].plusJacobian;
        const Eigen::MatrixXd &reported = callback.calls[k + 1].data;
        // The allowance is relative to the largest entry but never drops below the plain
        // tolerance. With a largest entry of 500 and a tolerance of 1e-4, a difference of 0.05
        // passes; a block of tiny entries still gets 1e-4.
        const double scale = std::max(1.0, jacobian.cwiseAbs().maxCoeff());
        EXPECT_LE((reported - jacobian).cwiseAbs().maxCoeff(), tolerance * scale) << "block " << k;
    }
}

TEST(OwnSolverVisitor, ReportsResidualThenEachParameterBlockInTangentColumns) {
    std::mt19937 rng(21);
    for (const FactorCase &c : visitedCases(rng)) {
        checkReports<double>(c, 1e-12);
        checkReports<float>(c, 1e-4);
    }
}

// Visits a robust kind's record with the given Huber threshold.
template <class T>
T visitRobust(const FactorCase &c, const test::ProblemBlocks &blocks, float threshold,
              test::RecordingCallback<T> &callback) {
    // The threshold is changed in a copy, so the shared case keeps its own noise for the next run.
    // The type-erased visitors take no noise argument, which is why this helper calls
    // evaluateBlock directly.
    slam::NoiseParameters noise = c.noise;
    noise.huberThreshold = threshold;
    const auto pointers = blocks.pointers();
    // The generic lambda takes the record type from the pointer it is given, so each case of the
    // switch below picks its own instantiation of evaluateBlock.
    const auto visitRecord = [&](const auto *record) {
        using Record = std::remove_cvref_t<decltype(*record)>;
        return aft::evaluateBlock<Record, T>(*record, 0, blocks.state, pointers.data(), c.blockCount(), noise,
                                             &callback);
    };
    // The casts are unchecked: the kind number has to agree with the type the record was created
    // with. A new robust kind needs a case here as well as in the filter of the test that calls
    // this.
    switch (c.kind) {
    case 0: return visitRecord(static_cast<const aft::ReprojectionError *>(c.record.get()));
    case 1: return visitRecord(static_cast<const aft::ReprojectionErrorWithDepth *>(c.record.get()));
    case 18: return visitRecord(static_cast<const aft::ReprojectionErrorWithTimeShift *>(c.record.get()));
    case 19: return visitRecord(static_cast<const aft::ReprojectionErrorWithDepthAndTimeShift *>(c.record.get()));
    }
    // Records a failure without stopping. The callback stays empty, so the caller's check on the
    // number of calls ends the comparison.
    ADD_FAILURE() << "not a robust kind: " << c.kind;
    return T(0);
}

// Compares representations, not values: unlike ==, memcmp tells 0.0 from -0.0 and accepts a NaN
// with the same bits. The recorded data is double for either T, and widening a float to double is
// exact, so no difference is hidden or introduced.
template <class T>
bool sameBits(T expected, double reported) {
    const double widened = double(expected);
    return std::memcmp(&widened, &reported, sizeof(double)) == 0;
}

// The loss factors applied the way the generic path writes them, r' = s r
// and J' = f J (f J P for an orientation block with the plus Jacobian P):
// an inlier's factors are exactly 1, so its report is the evaluator's own
// bits; an outlier's are scaled.
template <class T>
void checkLossFactorsToTheBit(const FactorCase &c, float threshold) {
    SCOPED_TRACE(c.name + " threshold " + std::to_string(threshold));
    const test::ProblemBlocks blocks = layout(c, std::vector<bool>(c.blockCount(), false));
    std::vector<T> residual(c.residuals);
    std::vector<std::vector<T>> jacobians;
    std::vector<T *> jacobianPointers;
    for (const Eigen::VectorXd &b : c.blocks) jacobians.emplace_back(std::size_t(c.residuals * b.size()));
    for (auto &j : jacobians) jacobianPointers.push_back(j.data());
    const auto parameters = c.parameters();
    if constexpr (std::is_same_v<T, double>) {
        // Without a successful evaluation there would be no reference to compare with, so a
        // failure ends the check here.
        ASSERT_TRUE(c.evaluateDouble(parameters.data(), residual.data(), jacobianPointers.data()));
    } else {
        ASSERT_TRUE(c.evaluateFloat(parameters.data(), residual.data(), jacobianPointers.data()));
    }
    // Summed in T and in row order, because an outlier's factors are computed from this value and
    // a sum rounded differently could change their last bit.
    T squaredNorm = T(0);
    for (const T r : residual) squaredNorm += r * r;
    // A threshold of zero selects the trivial loss instead of a Huber loss with an empty inner
    // region.
    const aft::RobustLossResult<T> loss = threshold > 0.0f ? aft::huberLoss<T>(squaredNorm, true, T(threshold))
                                                           : aft::trivialLoss<T>(squaredNorm, true);
    // A second-order term would change the Jacobians by more than a common factor, and the
    // comparison with f J below would no longer describe them.
    ASSERT_FALSE(loss.alphaSqNorm > T(0)) << "neither loss has the second-order term";

    test::RecordingCallback<T> callback;
    visitRobust<T>(c, blocks, threshold, callback);
    // One call for begin, one for each block and one for end, so five blocks give seven calls.
    ASSERT_EQ(std::size_t(c.blockCount() + 2), callback.calls.size()) << callback.sequence();
    for (int i = 0; i < c.residuals; ++i) {
        EXPECT_TRUE(sameBits(T(loss.residualScaling * residual[i]), callback.calls[0].data(i))) << "row " << i;
    }
    for (int k = 0; k < c.blockCount(); ++k) {
        const Eigen::MatrixXd &reported = callback.calls[std::size_t(k) + 1].data;
        const int width = int(c.blocks[k].size());
        for (int i = 0; i < c.residuals; ++i) {
            for (int col = 0; col < reported.cols(); ++col) {
                // For a plain block the reported column is the stored column. For an orientation
                // block this first value is replaced by the projected one below.
                T value = jacobians[k][std::size_t(i * width + col)];
                if (c.orientation[k]) {
                    value = T(0);
                    // Row i of J times column col of P, accumulated from zero in the order of the
                    // stored values, since another order of additions may round differently.
                    for (int j = 0; j < width; ++j) {
                        value += jacobians[k][std::size_t(i * width + j)] * T(blocks.entries[k].plusJacobian(j, col));
                    }
                }
                // The factor multiplies the finished product. Scaling the stored entries first and
                // projecting afterwards is equal on paper but can differ in the last bit.
                EXPECT_TRUE(sameBits(T(loss.sqrtRho1 * value), reported(i, col)))
                    << "block " << k << " (" << i << ", " << col << ")";
            }
        }
    }
}

TEST(OwnSolverVisitor, RobustKindsApplyTheLossFactorsToTheBit) {
    std::mt19937 rng(26);
    int checked = 0;
    for (const FactorCase &c : visitedCases(rng)) {
        // Lets through the kinds that visitRobust can cast, and of those only the cases that carry
        // a record to visit.
        if (!(c.kind == 0 || c.kind == 1 || c.kind == 18 || c.kind == 19) || !c.record) continue;
        // Every residual inside, every residual outside, the trivial loss.
        for (const float threshold : {1e6f, 1e-6f, 0.0f}) {
            checkLossFactorsToTheBit<double>(c, threshold);
            checkLossFactorsToTheBit<float>(c, threshold);
        }
        ++checked;
    }
    // Keeps the test from passing merely because the filter let nothing through.
    EXPECT_GE(checked, 4);
}

TEST(OwnSolverVisitor, ConstantBlocksAreNotReported) {
    std::mt19937 rng(22);
    for (const FactorCase &c : visitedCases(rng)) {
        SCOPED_TRACE(c.name);
        // The cost with all blocks variable is the reference. The comparison with it is exact,
        // because marking blocks constant must affect only what is reported.
        const double variableCost =
            visit<double>(c, layout(c, std::vector<bool>(c.blockCount(), false)), 0, nullptr);

        // All constant: the residual alone, except the single-block priors,
        // which then report nothing; the cost stays.
        test::RecordingCallback<double> callback;
        const auto allConstant = layout(c, std::vector<bool>(c.blockCount(), true));
        EXPECT_EQ(variableCost, visit<double>(c, allConstant, 0, &callback));
        // These kind numbers are the single-block priors, so a new prior that goes silent when its
        // block is constant has to be added here.
        const bool silent = c.kind == 6 || c.kind == 7 || c.kind == 13 || c.kind == 20;
        EXPECT_EQ(silent ? "" : "b e", callback.sequence());

        // Only the first block constant: it alone is missing.
        if (c.blockCount() > 1) {
            // Expects begin, the remaining blocks and end: a case with five blocks gives 1 + 4 + 1
            // = 6 calls.
            std::vector<bool> first(c.blockCount(), false);
            first[0] = true;
            test::RecordingCallback<double> partial;
            visit<double>(c, layout(c, first), 0, &partial);
            EXPECT_EQ(std::size_t(c.blockCount() + 1), partial.calls.size()) << partial.sequence();
        }
    }
}

// At the identity the plus Jacobian is the 3x3 identity over a zero row, so projecting drops the w
// column and leaves the others untouched. That makes exact comparison possible.
TEST(OwnSolverVisitor, OrientationAtIdentityReportsItsFirstThreeStoredColumns) {
    slam::NoiseParameters noise;
    noise.gaugeFixWeight = 3.0f;
    slam::ProblemAdapter::ResidualBlock::GaugeFixConstraint record;
    test::ProblemBlocks blocks;
    // Stored as x, y, z, w, so this is the identity rotation.
    blocks.add(Eigen::Vector4d(0, 0, 0, 1), true, false);
    test::RecordingCallback<double> callback;
    const auto pointers = blocks.pointers();
    aft::evaluateBlock<aft::GaugeFixConstraint, double>(record, 0, blocks.state, pointers.data(), 1, noise,
                                                        &callback);
    ASSERT_EQ("b j1x3@10 e", callback.sequence());
    // The stored-value Jacobian is 3 (-m_y, m_x, m_w, -m_z) = (0, 0, 3, 0).
    EXPECT_EQ(Eigen::RowVector3d(0, 0, 3), Eigen::RowVector3d(callback.calls[1].data));
}

TEST(OwnSolverVisitor, CallbackExceptionsLeaveTheBlockEnded) {
    std::mt19937 rng(23);
    const FactorCase c = test::factorCase(10, rng);
    const auto blocks = layout(c, std::vector<bool>(c.blockCount(), false));

    test::RecordingCallback<double> refusesJacobians;
    refusesJacobians.throwOnJacobian = true;
    // The exception reaches the caller, but only after the block has been closed: begin was
    // accepted, so end must follow.
    EXPECT_THROW(visit<double>(c, blocks, 0, &refusesJacobians), std::runtime_error);
    EXPECT_EQ("b e", refusesJacobians.sequence());

    test::RecordingCallback<float> refusesBegin;
    refusesBegin.throwOnBegin = true;
    // Here begin itself throws. The block was never opened, so no end may be reported either.
    EXPECT_THROW(visit<float>(c, blocks, 0, &refusesBegin), std::runtime_error);
    EXPECT_EQ("", refusesBegin.sequence());
}

// The problem's residualBlockCost measure: half the squared norm of the
// evaluator's residual, without the loss, on every kind.
TEST(OwnSolverVisitor, HalfSquaredNormCostIgnoresTheLoss) {
    std::mt19937 rng(24);
    for (const FactorCase &c : visitedCases(rng)) {
        SCOPED_TRACE(c.name);
        const auto blocks = layout(c, std::vector<bool>(c.blockCount(), false));
        // Taken from the unscaled residual: a residual of (3, 4) has to give 12.5 whatever the
        // Huber threshold is.
        const double expected = evaluateDirectly(c).residual.squaredNorm() / 2.0;
        EXPECT_NEAR(expected, visit<double>(c, blocks, 0, nullptr, aft::BlockCost::HalfSquaredNorm),
                    1e-12 * std::max(1.0, expected));
        EXPECT_NEAR(expected, visit<float>(c, blocks, 0, nullptr, aft::BlockCost::HalfSquaredNorm),
                    1e-4 * std::max(1.0, expected));
    }
}

// A point at or behind the camera has no residual: the evaluator says so, and
// the visitor reports an outlier with neither residual nor Jacobian.
TEST(OwnSolverVisitor, ReprojectionBehindTheCameraIsAnOutlier) {
    slam::ProblemAdapter::ResidualBlock::ReprojectionError record;
    slam::NoiseParameters noise; // Huber threshold 1.5
    const Eigen::Vector4d identity(0, 0, 0, 1);
    // Zero is tested as well as a negative depth, because a point in the camera plane would mean a
    // division by zero.
    for (const double depth : {-2.0, 0.0}) {
        SCOPED_TRACE(depth);
        test::ProblemBlocks blocks;
        blocks.add(Eigen::Vector3d::Zero(), false, false);
        blocks.add(identity, true, false);
        // The other blocks are zero vectors and identity rotations, so they leave the point as it
        // is and its third coordinate is the depth the camera sees.
        blocks.add(Eigen::Vector3d(0.5, 0.2, depth), false, false);
        blocks.add(Eigen::Vector3d::Zero(), false, false);
        blocks.add(identity, true, false);
        const auto pointers = blocks.pointers();

        const double *parameters[5];
        for (int k = 0; k < 5; ++k) parameters[k] = pointers[k]->values(blocks.state);
        // The residuals start at 9 so that the zeros checked below prove that the evaluator wrote
        // them before it returned false.
        double residuals[2] = {9.0, 9.0}, jacobian[6] = {};
        // Only the first block asks for its 2x3 Jacobian; the null entries stand for blocks whose
        // Jacobian is not wanted.
        double *jacobians[5] = {jacobian, nullptr, nullptr, nullptr, nullptr};
        EXPECT_FALSE(slam::ProblemAdapter::ResidualBlock::ReprojectionError::evaluate(record, parameters,
                                                                                      residuals, jacobians));
        EXPECT_EQ(0.0, residuals[0]);
        EXPECT_EQ(0.0, residuals[1]);

        test::RecordingCallback<double> callback;
        const double cost = aft::evaluateBlock<aft::ReprojectionError, double>(
            record, 3, blocks.state, pointers.data(), 5, noise, &callback);
        // No Jacobian is reported although all five blocks are variable.
        EXPECT_EQ("b e", callback.sequence());
        // The reported residual is exactly zero while the cost below is large, so the cost cannot
        // be recomputed from what the callback receives.
        EXPECT_TRUE(callback.calls[0].data.isZero(0.0));
        // Huber cost of a residual of 1000: (2 * 1.5 * 1000 - 1.5^2) / 2.
        EXPECT_DOUBLE_EQ(1498.875, cost);
        // Without the loss the same substitute residual costs 1000^2 / 2 = 500000.
        EXPECT_DOUBLE_EQ(5e5, (aft::evaluateBlock<aft::ReprojectionError, double>(
                                  record, 3, blocks.state, pointers.data(), 5, noise, nullptr,
                                  aft::BlockCost::HalfSquaredNorm)));
        EXPECT_FLOAT_EQ(1498.875f, (aft::evaluateBlock<aft::ReprojectionError, float>(
                                       record, 3, blocks.state, pointers.data(), 5, noise, nullptr)));
    }
}

// Everything that needs the heap, namely the cases, the layouts and the pointer arrays, is built
// before counting starts. Each case has its own scope, so a failure names the case that allocated.
TEST(OwnSolverVisitor, VisitorsDoNotAllocate) {
    std::mt19937 rng(25);
    const std::vector<FactorCase> cases = visitedCases(rng);
    std::vector<test::ProblemBlocks> layouts;
    std::vector<std::vector<const aft::ParameterBlockEntry *>> pointers;
    for (const FactorCase &c : cases) layouts.push_back(layout(c, std::vector<bool>(c.blockCount(), false)));
    // Runs after the last layout has been added, so the growth of that vector cannot move a layout
    // whose pointers were already taken.
    for (const test::ProblemBlocks &l : layouts) pointers.push_back(l.pointers());
    // The recording callback stores every call and would be counted itself, hence callbacks that
    // drop what they receive.
    test::DiscardingCallback<double> toDouble;
    test::DiscardingCallback<float> toFloat;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FactorCase &c = cases[i];
        // Through the type-erased calls, which allocate nothing themselves.
        const test::AllocationScope scope;
        c.visitDouble(0, layouts[i].state, pointers[i].data(), c.blockCount(), &toDouble,
                      aft::BlockCost::Solver);
        c.visitFloat(0, layouts[i].state, pointers[i].data(), c.blockCount(), &toFloat,
                     aft::BlockCost::Solver);
        EXPECT_EQ(0u, scope.allocations()) << c.name;
    }
}

} // namespace
