#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include "robust/real_eigenvalues.hpp"

namespace {

using Complex = std::complex<double>;

bool byParts(const Complex &a, const Complex &b) {
    return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
}

std::vector<Complex> eigenvaluesOf(Eigen::MatrixXd a, bool &converged) {
    const int n = static_cast<int>(a.rows());
    std::vector<double> real(n), imaginary(n);
    robust::reduceToHessenberg(a.data(), n);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 2; i < n; ++i) EXPECT_EQ(a(i, j), 0.0) << i << ", " << j;
    }
    converged = robust::hessenbergEigenvalues(a.data(), n, real.data(), imaginary.data());
    std::vector<Complex> values;
    for (int i = 0; i < n; ++i) {
        values.emplace_back(real[i], imaginary[i]);
        // Pairs: positive imaginary part first, its conjugate next.
        if (imaginary[i] > 0.0) {
            EXPECT_LT(i + 1, n);
            if (i + 1 < n) {
                EXPECT_EQ(imaginary[i + 1], -imaginary[i]);
            }
        }
    }
    std::sort(values.begin(), values.end(), byParts);
    return values;
}

TEST(RealEigenvalues, AgreeWithEigensFullSolver) {
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    std::vector<Eigen::MatrixXd> matrices;
    // Dense random matrices of the minimal solvers' sizes: complex pairs and
    // real eigenvalues of every magnitude.
    for (const int n : {1, 2, 3, 4, 7, 10, 10, 10, 16}) {
        Eigen::MatrixXd a(n, n);
        for (int k = 0; k < a.size(); ++k) a(k) = normal(rng) * std::pow(10.0, k % 5 - 2);
        matrices.push_back(a);
    }
    // Known spectra: a similarity of diag(-3, 0.5, 0.5, 2, 1e-6) (a double
    // eigenvalue) and a rotation block (+-2i); an all-zero matrix.
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(7, 7);
    d.diagonal() << -3.0, 0.5, 0.5, 2.0, 1e-6, 0.0, 0.0;
    d(5, 6) = 2.0;
    d(6, 5) = -2.0;
    Eigen::MatrixXd s(7, 7);
    for (int k = 0; k < s.size(); ++k) s(k) = normal(rng);
    matrices.push_back(s * d * s.inverse());
    matrices.push_back(Eigen::MatrixXd::Zero(4, 4));
    for (const Eigen::MatrixXd &a : matrices) {
        SCOPED_TRACE(a.rows());
        bool converged = false;
        const std::vector<Complex> ours = eigenvaluesOf(a, converged);
        ASSERT_TRUE(converged);
        const Eigen::VectorXcd theirs = Eigen::EigenSolver<Eigen::MatrixXd>(a, false).eigenvalues();
        std::vector<Complex> expected(theirs.data(), theirs.data() + theirs.size());
        std::sort(expected.begin(), expected.end(), byParts);
        const double scale = std::max(1.0, a.cwiseAbs().maxCoeff());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            EXPECT_NEAR(ours[i].real(), expected[i].real(), 1e-7 * scale) << i;
            EXPECT_NEAR(std::abs(ours[i].imag()), std::abs(expected[i].imag()), 1e-7 * scale) << i;
        }
    }
}

TEST(RealEigenvalues, RealEigenvaluesHaveExactlyZeroImaginaryParts) {
    // Upper triangular and symmetric matrices: every eigenvalue real.
    Eigen::MatrixXd triangular(5, 5);
    triangular << 4, 1, 2, 3, 4, 0, -1, 5, 6, 7, 0, 0, 2.5, 8, 9, 0, 0, 0, 1e-3, 1, 0, 0, 0, 0, 7;
    Eigen::MatrixXd symmetric = triangular + triangular.transpose();
    for (const Eigen::MatrixXd &a : {triangular, symmetric}) {
        bool converged = false;
        const std::vector<Complex> values = eigenvaluesOf(a, converged);
        ASSERT_TRUE(converged);
        for (const Complex &v : values) EXPECT_EQ(v.imag(), 0.0) << v.real();
    }
    bool converged = false;
    const std::vector<Complex> values = eigenvaluesOf(triangular, converged);
    const std::vector<double> diagonal{-1.0, 1e-3, 2.5, 4.0, 7.0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(values[i].real(), diagonal[i], 1e-12);
}

} // namespace
