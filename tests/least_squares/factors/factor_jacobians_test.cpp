// Every factor kind's analytic Jacobians against central differences, the
// independence of each output from the other Jacobian requests, and the
// single-precision twins against the double evaluators.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "tests/support/factor_cases.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using test::FactorCase;

// All outputs of one evaluation, each buffer pre-filled with `fill`.
template <class T>
struct Outputs {
    bool result = false;
    std::vector<T> residuals;
    // One row-major buffer per block, residuals times block size. It exists for a block that is
    // not requested too, so that a stray write can be seen.
    std::vector<std::vector<T>> jacobians;
};

// requested: null for a null array, else one flag per block.
template <class T>
Outputs<T> evaluate(const FactorCase &c, const std::vector<bool> *requested, T fill) {
    Outputs<T> out;
    out.residuals.assign(c.residuals, fill);
    std::vector<T *> pointers;
    for (int k = 0; k < c.blockCount(); ++k) {
        out.jacobians.emplace_back(c.residuals * c.blocks[k].size(), fill);
        // The evaluator gets null for an unrequested block. Pointers taken earlier stay valid
        // while jacobians grows, because moving the inner vectors keeps their heap storage.
        pointers.push_back(requested && (*requested)[k] ? out.jacobians.back().data() : nullptr);
    }
    const std::vector<const double *> parameters = c.parameters();
    // The branch must be chosen at compile time: the buffers are of type T, and the evaluator of
    // the other precision would not accept them.
    if constexpr (std::is_same_v<T, double>) {
        out.result =
            c.evaluateDouble(parameters.data(), out.residuals.data(), requested ? pointers.data() : nullptr);
    } else {
        out.result =
            c.evaluateFloat(parameters.data(), out.residuals.data(), requested ? pointers.data() : nullptr);
    }
    return out;
}

// The column count follows from the buffer's length: 8 entries in 2 rows make 4 columns. The
// result is a copy that no longer depends on the buffer.
Eigen::MatrixXd asMatrix(const std::vector<double> &rowMajor, int rows) {
    const int cols = static_cast<int>(rowMajor.size()) / rows;
    return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        rowMajor.data(), rows, cols);
}

Eigen::VectorXd residualsAt(const FactorCase &c, const std::vector<Eigen::VectorXd> &blocks) {
    // Works on a copy, so the caller's case keeps its state while single blocks are stepped.
    FactorCase moved = c;
    moved.blocks = blocks;
    // The Map refers into a temporary that lives until the end of this statement; the conversion
    // to the returned VectorXd copies the values before then.
    return Eigen::Map<const Eigen::VectorXd>(evaluate<double>(moved, nullptr, 0.0).residuals.data(),
                                             c.residuals);
}

TEST(FactorJacobians, AnalyticJacobiansMatchCentralDifferences) {
    // A fixed seed repeats the same states on every run; the three draws share the generator and
    // so get different ones.
    std::mt19937 rng(7);
    for (int draw = 0; draw < 3; ++draw) {
        for (const FactorCase &c : test::allFactorCases(rng)) {
            SCOPED_TRACE(c.name);
            const std::vector<bool> all(c.blockCount(), true);
            const Outputs<double> analytic = evaluate<double>(c, &all, 0.0);
            ASSERT_TRUE(analytic.result);
            for (int k = 0; k < c.blockCount(); ++k) {
                // A block not marked exact is left out of the difference check only; the two tests
                // below still compare its Jacobian.
                if (!c.exact[k]) continue;
                SCOPED_TRACE("block " + std::to_string(k));
                const auto byBlock = [&](const Eigen::VectorXd &value) {
                    std::vector<Eigen::VectorXd> blocks = c.blocks;
                    blocks[k] = value;
                    return residualsAt(c, blocks);
                };
                Eigen::MatrixXd jacobian = asMatrix(analytic.jacobians[k], c.residuals);
                Eigen::MatrixXd numeric;
                if (c.orientation[k]) {
                    // Orientations: along the tangent of the unit sphere,
                    // q (x) Exp(2 delta), whose derivative is the plus Jacobian.
                    const auto plus = [](const Eigen::VectorXd &q, const Eigen::VectorXd &delta) {
                        return Eigen::VectorXd(aft::quaternionBoxPlus(q, delta));
                    };
                    // The steps are taken in 3 tangent coordinates, so the numeric Jacobian has 3
                    // columns.
                    numeric = test::numericalJacobian(byBlock, c.blocks[k], test::DEFAULT_STEP, plus, 3);
                    // The analytic Jacobian is by the 4 stored quaternion values. By the chain
                    // rule, multiplying it by the 4 x 3 plus Jacobian gives the 3 columns that
                    // numeric has.
                    jacobian = jacobian * aft::quaternionPlusJacobian(c.blocks[k]);
                } else {
                    numeric = test::numericalJacobian(byBlock, c.blocks[k]);
                }
                EXPECT_JACOBIAN_NEAR(jacobian, numeric, test::tolerance::JACOBIAN_DOUBLE);
            }
        }
    }
}

// Each pattern of requests gives the residuals and the requested Jacobians
// bit for bit as a full evaluation does, every entry written.
TEST(FactorJacobians, NullJacobianPointersLeaveTheRestBitIdentical) {
    std::mt19937 rng(11);
    for (const FactorCase &c : test::allFactorCases(rng)) {
        SCOPED_TRACE(c.name);
        const int n = c.blockCount();
        const std::vector<bool> all(n, true);
        // The fill differs from the 7 used below, so an entry that the evaluator leaves unwritten
        // shows up as a difference.
        const Outputs<double> full = evaluate<double>(c, &all, -1.0);
        // Holds 1 + 2n patterns: no block, then for each block that one alone and all but that
        // one; n = 3 gives 7. The first still passes an array, one of null pointers, unlike the
        // null array used for none.
        std::vector<std::vector<bool>> patterns{std::vector<bool>(n, false)};
        for (int k = 0; k < n; ++k) {
            std::vector<bool> only(n, false), allBut(n, true);
            only[k] = true;
            allBut[k] = false;
            patterns.push_back(only);
            patterns.push_back(allBut);
        }
        const Outputs<double> none = evaluate<double>(c, nullptr, 7.0);
        // memcmp compares bits: it tells 0.0 from -0.0, and it accepts equal NaN patterns, which
        // == would not.
        EXPECT_EQ(0, std::memcmp(none.residuals.data(), full.residuals.data(), sizeof(double) * c.residuals));
        for (const std::vector<bool> &pattern : patterns) {
            const Outputs<double> partial = evaluate<double>(c, &pattern, 7.0);
            EXPECT_EQ(0, std::memcmp(partial.residuals.data(), full.residuals.data(),
                                     sizeof(double) * c.residuals));
            for (int k = 0; k < n; ++k) {
                // A block that was not requested has to keep its fill of 7 in every entry.
                const std::vector<double> expected =
                    pattern[k] ? full.jacobians[k] : std::vector<double>(full.jacobians[k].size(), 7.0);
                EXPECT_EQ(0, std::memcmp(partial.jacobians[k].data(), expected.data(),
                                         sizeof(double) * expected.size()))
                    << "block " << k << (pattern[k] ? " requested" : " not requested");
            }
        }
    }
}

// Differences within a few single-precision roundings of the output's scale.
::testing::AssertionResult agree(const std::vector<float> &single, const std::vector<double> &twin,
                                 double tolerance) {
    // The scale is the largest magnitude in twin, but at least 1, so small outputs get an absolute
    // tolerance. With tolerance 1e-4 and a largest entry of 500, each entry may be off by 0.05.
    double scale = 1.0;
    for (double v : twin) scale = std::max(scale, std::abs(v));
    for (std::size_t i = 0; i < twin.size(); ++i) {
        // Written as a negated <= so that a NaN difference counts as a failure; a plain > would
        // let it through.
        if (!(std::abs(double(single[i]) - twin[i]) <= tolerance * scale)) {
            return ::testing::AssertionFailure() << "entry " << i << ": float " << single[i] << " double "
                                                 << twin[i] << " (scale " << scale << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(FactorJacobians, FloatTwinsAgreeWithDoubleAlsoFarFromTheOrigin) {
    // The derivative of the logarithm by w subtracts two terms of order
    // 1/angle^2, which costs single precision a few digits near small
    // rotation errors.
    constexpr double tolerance = 1e-4;
    std::mt19937 rng(13);
    // Near 3e4 neighbouring floats lie about 0.002 apart, far more than the tolerance, so
    // positions rounded to float before they are subtracted would lose the digits compared here.
    // The parameters are passed as double to both evaluators.
    for (const Eigen::Vector3d &offset :
         {Eigen::Vector3d::Zero().eval(), Eigen::Vector3d(3e4, -2e4, 500.0)}) {
        for (const FactorCase &c : test::allFactorCases(rng, offset)) {
            // Not every case has a single-precision evaluator; an empty one is skipped.
            if (!c.evaluateFloat) continue;
            SCOPED_TRACE(c.name);
            const std::vector<bool> all(c.blockCount(), true);
            const Outputs<double> twin = evaluate<double>(c, &all, 0.0);
            const Outputs<float> single = evaluate<float>(c, &all, 0.0f);
            EXPECT_EQ(twin.result, single.result);
            EXPECT_TRUE(agree(single.residuals, twin.residuals, tolerance));
            for (int k = 0; k < c.blockCount(); ++k) {
                EXPECT_TRUE(agree(single.jacobians[k], twin.jacobians[k], tolerance)) << "block " << k;
            }
        }
    }
}

} // namespace
