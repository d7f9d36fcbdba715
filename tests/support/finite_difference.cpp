/*
 * Central differences of a function are built column by column and compared entry by entry with an
 * analytic Jacobian, the outcome returned as a gtest assertion result. The block versions reduce
 * to the plain ones: each block is varied alone through a wrapper, differentiated as an ordinary
 * vector, then compared in block order until one fails. No state is kept between calls, so the
 * function must give the same result, with the same length, for the same input.
 */
#include "finite_difference.hpp"

#include <cmath>
#include <sstream>

namespace test {

Eigen::MatrixXd numericalJacobian(const VectorFunction &f, const Eigen::VectorXd &x, double step,
                                  const PlusFunction &plus, int tangentSize) {
    // A negative size gives one column per entry of x. When `plus` takes a smaller tangent, such
    // as 3 entries for a 4-entry quaternion, the size must be passed.
    const int n = tangentSize >= 0 ? tangentSize : static_cast<int>(x.size());
    auto at = [&](const Eigen::VectorXd &delta) {
        return plus ? f(plus(x, delta)) : f(x + delta);
    };
    // Needed only for its length, which sets the row count; its values don't enter the
    // differences.
    const Eigen::VectorXd f0 = at(Eigen::VectorXd::Zero(n));
    Eigen::MatrixXd jacobian(f0.size(), n);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(n);
        delta(i) = step;
        const Eigen::VectorXd forward = at(delta);
        delta(i) = -step;
        const Eigen::VectorXd backward = at(delta);
        // For f(x) = x * x at x = 3 with step 0.5: (12.25 - 6.25) / 1 = 6.
        jacobian.col(i) = (forward - backward) / (2.0 * step);
    }
    return jacobian;
}

::testing::AssertionResult jacobiansMatch(const Eigen::MatrixXd &analytic,
                                          const Eigen::MatrixXd &numeric, double tolerance) {
    if (analytic.rows() != numeric.rows() || analytic.cols() != numeric.cols()) {
        return ::testing::AssertionFailure()
               << "size " << analytic.rows() << "x" << analytic.cols() << " vs numeric "
               << numeric.rows() << "x" << numeric.cols();
    }
    double worst = 0.0;
    int worstRow = -1, worstCol = -1;
    for (int r = 0; r < analytic.rows(); ++r) {
        for (int c = 0; c < analytic.cols(); ++c) {
            // Relative above 1, absolute below: a difference of 0.1 counts as 0.0005 against 200,
            // but as 0.1 against 0.01.
            const double scale = std::max(1.0, std::abs(numeric(r, c)));
            const double error = std::abs(analytic(r, c) - numeric(r, c)) / scale;
            if (!(error <= worst)) {  // also catches NaN
                worst = error;
                worstRow = r;
                worstCol = c;
            }
        }
    }
    // With no entries or no error at all the indices are still -1, so success must return before
    // they are used below.
    if (worst <= tolerance) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "Jacobian entry (" << worstRow << ", " << worstCol << ") analytic "
         << analytic(worstRow, worstCol) << " numeric " << numeric(worstRow, worstCol)
         << " relative error " << worst << " > " << tolerance << "\nanalytic:\n"
         << analytic << "\nnumeric:\n" << numeric;
    return ::testing::AssertionFailure() << text.str();
}

std::vector<Eigen::MatrixXd> numericalBlockJacobians(const BlockFunction &f,
                                                     const std::vector<Eigen::VectorXd> &blocks,
                                                     double step) {
    std::vector<Eigen::MatrixXd> jacobians;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // A fresh copy per block puts the previously varied block back to its own value.
        std::vector<Eigen::VectorXd> varied = blocks;
        const auto byBlock = [&](const Eigen::VectorXd &value) {
            varied[b] = value;
            return f(varied);
        };
        jacobians.push_back(numericalJacobian(byBlock, blocks[b], step));
    }
    return jacobians;
}

::testing::AssertionResult blockJacobiansMatch(const BlockFunction &f,
                                               const std::vector<Eigen::VectorXd> &blocks,
                                               const std::vector<Eigen::MatrixXd> &analytic,
                                               double tolerance,
                                               const std::vector<std::string> &names,
                                               double step) {
    if (analytic.size() != blocks.size()) {
        return ::testing::AssertionFailure() << analytic.size() << " analytic Jacobians for "
                                             << blocks.size() << " blocks";
    }
    const std::vector<Eigen::MatrixXd> numeric = numericalBlockJacobians(f, blocks, step);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        ::testing::AssertionResult result = jacobiansMatch(analytic[b], numeric[b], tolerance);
        if (!result) {
            // `names` may be shorter than `blocks`; the second block without a name is reported as
            // "#1".
            const std::string name = b < names.size() ? names[b] : "#" + std::to_string(b);
            return ::testing::AssertionFailure() << "block " << name << ": " << result.message();
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace test
