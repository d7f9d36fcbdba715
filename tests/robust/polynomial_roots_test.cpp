/*
 * Tests robust::FindPolynomialRoots for root values, return values, printed messages and
 * concurrent calls. The poly helper builds the inputs, and sorted makes results comparable where
 * the order of the roots is left to the eigenvalue solver. Quadratic and linear cases are checked
 * in output order, higher degrees after sorting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "robust/polynomial.hpp"

namespace {

// Coefficients run from the highest power down to the constant, so {1, -3, 2} is x^2 - 3x + 2.
Eigen::VectorXd poly(std::initializer_list<double> coefficients) {
    Eigen::VectorXd p(coefficients.size());
    int i = 0;
    for (double c : coefficients) p[i++] = c;
    return p;
}

// Sorts a copy and leaves the input alone. Sorting real and imaginary parts separately loses which
// parts belong to the same root.
std::vector<double> sorted(const Eigen::VectorXd &v) {
    std::vector<double> values(v.data(), v.data() + v.size());
    std::sort(values.begin(), values.end());
    return values;
}

TEST(PolynomialRoots, ClosedFormsAndCompanionMatrix) {
    struct Case {
        const char *name;
        Eigen::VectorXd polynomial;
        std::vector<double> real;      // in output order
        std::vector<double> imaginary; // in output order
    };
    const std::vector<Case> cases{
        {"leading zeros make x - 2", poly({0, 0, 1, -2}), {2.0}, {0.0}},
        {"x^2 + 1", poly({1, 0, 1}), {0.0, 0.0}, {1.0, -1.0}},
        {"x^2 - 3x + 2, cancellation-free", poly({1, -3, 2}), {1.0, 2.0}, {0.0, 0.0}},
        {"x^2 + 3x + 2", poly({1, 3, 2}), {-2.0, -1.0}, {0.0, 0.0}},
        {"2x^2 - 8, b = 0", poly({2, 0, -8}), {-2.0, 2.0}, {0.0, 0.0}},
        {"x^2, double root at 0", poly({1, 0, 0}), {0.0, 0.0}, {0.0, 0.0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(robust::FindPolynomialRoots(c.polynomial, &real, &imaginary));
        // The sizes are asserted before the loop indexes the outputs.
        ASSERT_EQ(real.size(), static_cast<Eigen::Index>(c.real.size()));
        ASSERT_EQ(imaginary.size(), static_cast<Eigen::Index>(c.imaginary.size()));
        for (std::size_t i = 0; i < c.real.size(); ++i) {
            EXPECT_DOUBLE_EQ(real[i], c.real[i]);
            EXPECT_DOUBLE_EQ(imaginary[i], c.imaginary[i]);
        }
    }

    // Cubic and quartic through the companion matrix (eigen-solver order).
    Eigen::VectorXd real, imaginary;
    ASSERT_TRUE(robust::FindPolynomialRoots(poly({1, -6, 11, -6}), &real, &imaginary));
    const std::vector<double> cubic = sorted(real);
    ASSERT_EQ(cubic.size(), 3u);
    // The cubic is (x - 1)(x - 2)(x - 3), so sorted root i is i + 1.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cubic[i], i + 1.0, 1e-10);
    EXPECT_LT(imaginary.cwiseAbs().maxCoeff(), 1e-10);

    // 2 (x - 0.001)(x + 1000)(x^2 + 4): widely spread roots and a complex pair.
    const Eigen::VectorXd quartic = poly({2.0, 1999.998, 6.0, 7999.992, -8.0});
    ASSERT_TRUE(robust::FindPolynomialRoots(quartic, &real, &imaginary));
    ASSERT_EQ(real.size(), 4);
    // The pair +-2i adds two zero real parts, which sort between -1000 and 0.001.
    const std::vector<double> reals = sorted(real);
    EXPECT_NEAR(reals[0], -1000.0, 1e-8);
    EXPECT_NEAR(reals[1], 0.0, 1e-9);
    EXPECT_NEAR(reals[2], 0.0, 1e-9);
    EXPECT_NEAR(reals[3], 0.001, 1e-9);
    // The sorted imaginary parts are -2, 0, 0, 2, so the pair sits at both ends.
    EXPECT_NEAR(sorted(imaginary)[0], -2.0, 1e-10);
    EXPECT_NEAR(sorted(imaginary)[3], 2.0, 1e-10);

    // Imaginary parts are optional.
    ASSERT_TRUE(robust::FindPolynomialRoots(poly({1, -6, 11, -6}), &real, nullptr));
    EXPECT_EQ(real.size(), 3);
}

TEST(PolynomialRoots, MisuseMessagesAndClearedOutputs) {
    // The outputs start non-empty, so a size of 0 after the call shows that they were cleared.
    Eigen::VectorXd real = poly({7, 7}), imaginary = poly({7});

    // Each capture must be ended by GetCapturedStdout before the next begins. The whole text is
    // compared, so any extra output fails the test too.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(robust::FindPolynomialRoots(Eigen::VectorXd(), &real, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
    EXPECT_EQ(real.size(), 0);
    EXPECT_EQ(imaginary.size(), 0);

    real = poly({7, 7});
    testing::internal::CaptureStdout();
    // Without its leading zeros this is the constant 5. Unlike the empty polynomial it counts as
    // success, with no roots.
    EXPECT_TRUE(robust::FindPolynomialRoots(poly({0, 0, 5}), &real, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Trying to extract roots from a constant polynomial in "
              "FindPolynomialRootsCompanionMatrix\n");
    EXPECT_EQ(real.size(), 0) << "a constant polynomial has no roots";

    testing::internal::CaptureStdout();
    // A null real output is accepted with a message, and the three imaginary parts are still
    // returned.
    EXPECT_TRUE(robust::FindPolynomialRoots(poly({1, -6, 11, -6}), nullptr, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the "
              "roots will not be returned.\n");
    EXPECT_EQ(imaginary.size(), 3);
}

TEST(PolynomialRoots, ThreadsUseTheirOwnWorkspace) {
    // Different polynomials of different degrees at once on several threads.
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, since they hold a reference to it. Each
    // thread writes only its own element, so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([t, &failures] {
            Eigen::VectorXd p = poly({1.0});
            for (int k = 1; k <= 3 + t; ++k) {
                // Multiply by (x - k).
                Eigen::VectorXd next = Eigen::VectorXd::Zero(p.size() + 1);
                // Adding p at the head multiplies it by x, and subtracting k * p at the tail
                // supplies the constant term's share. For p = {1, -1} and k = 2, {1, -1, 0} minus
                // {0, 2, -2} gives {1, -3, 2}.
                next.head(p.size()) += p;
                next.tail(p.size()) -= k * p;
                p = next;
            }
            for (int round = 0; round < 200; ++round) {
                Eigen::VectorXd real;
                if (!robust::FindPolynomialRoots(p, &real, nullptr)) ++failures[t];
                const std::vector<double> roots = sorted(real);
                for (int k = 1; k <= 3 + t; ++k) {
                    // The roots are 1 to 3 + t, so after sorting root k stands at index k - 1.
                    if (std::abs(roots[k - 1] - k) > 1e-6) ++failures[t];
                }
            }
        });
    }
    // Joining first makes every thread's count visible to the check below and keeps failures alive
    // while they use it.
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace
