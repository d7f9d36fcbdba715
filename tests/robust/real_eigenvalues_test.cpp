#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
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

using Matrix10 = std::array<double, 100>;

// Ten by ten matrices that take every branch of the reduction and the
// iteration: dense ones of mixed scales, the five-point solver's action
// matrix shape (six dense rows, -1 entries below), a cyclic permutation (no
// progress without the exceptional shifts), zeros, ties, subnormals and
// non-finite entries (the iteration may fail).
std::vector<Matrix10> sizeTenCases() {
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    std::vector<Matrix10> cases;
    for (int k = 0; k < 300; ++k) {
        Matrix10 a{};
        const double spread = static_cast<double>(k % 7) - 3.0;
        for (double &v : a) v = normal(rng) * std::pow(10.0, spread * normal(rng));
        if (k % 3 == 0) {
            // Action matrix: rows 0-5 dense, then -1 at (6,0), (7,1), (8,3), (9,6).
            for (int j = 0; j < 10; ++j) {
                for (int i = 6; i < 10; ++i) a[i + 10 * j] = 0.0;
            }
            a[6 + 10 * 0] = a[7 + 10 * 1] = a[8 + 10 * 3] = a[9 + 10 * 6] = -1.0;
        }
        if (k % 5 == 1) {
            for (int z = 0; z < 30; ++z) a[rng() % 100] = 0.0;
        }
        if (k % 11 == 2) {
            for (double &v : a) v = std::round(v * 2.0) / 2.0;
        }
        cases.push_back(a);
    }
    Matrix10 cyclic{};
    for (int i = 0; i < 10; ++i) cyclic[(i + 1) % 10 + 10 * i] = 1.0;
    cases.push_back(cyclic);
    cases.push_back(Matrix10{});
    Matrix10 tiny = cases[4];
    for (double &v : tiny) v *= 1e-310;
    cases.push_back(tiny);
    for (const double special : {std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 1e300}) {
        Matrix10 a = cases[7];
        a[23] = special;
        cases.push_back(a);
    }
    return cases;
}

struct EigenvalueRun {
    Matrix10 hessenberg;
    Matrix10 afterIteration;
    std::array<double, 10> real;
    std::array<double, 10> imaginary;
    bool converged;
};

template <typename Reduce, typename Iterate>
EigenvalueRun run(const Matrix10 &a, Reduce reduce, Iterate iterate) {
    EigenvalueRun r;
    r.hessenberg = a;
    reduce(r.hessenberg.data());
    r.afterIteration = r.hessenberg;
    // A failed iteration leaves some outputs unwritten: both runs start alike.
    r.real.fill(-7.0);
    r.imaginary.fill(-7.0);
    r.converged = iterate(r.afterIteration.data(), r.real.data(), r.imaginary.data());
    return r;
}

// Bit for bit, except that any NaN matches any NaN: the compiler may swap the
// operands of a product or a sum, which picks another NaN's sign and payload
// but changes no other bit.
template <std::size_t SIZE>
void expectSameBits(const std::array<double, SIZE> &a, const std::array<double, SIZE> &b,
                    const char *what) {
    for (std::size_t i = 0; i < SIZE; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0)
            << what << " " << i << ": " << a[i] << " against " << b[i];
    }
}

void expectSameBits(const EigenvalueRun &a, const EigenvalueRun &b) {
    expectSameBits(a.hessenberg, b.hessenberg, "Hessenberg form");
    expectSameBits(a.afterIteration, b.afterIteration, "iterated matrix");
    expectSameBits(a.real, b.real, "real part");
    expectSameBits(a.imaginary, b.imaginary, "imaginary part");
    EXPECT_EQ(a.converged, b.converged);
}

TEST(RealEigenvalues, SizeTenCodesKeepTheGeneralCodesBits) {
    const auto general = [](const Matrix10 &a) {
        return run(
            a, [](double *h) { robust::reduceToHessenberg(h, 10); },
            [](double *h, double *re, double *im) {
                return robust::hessenbergEigenvalues(h, 10, re, im);
            });
    };
    const auto portable = [](const Matrix10 &a) {
        return run(a, robust::reduceToHessenberg10Portable,
                   robust::hessenbergEigenvalues10Portable);
    };
    const auto chosen = [](const Matrix10 &a) {
        return run(a, robust::reduceToHessenberg10, robust::hessenbergEigenvalues10);
    };
    const bool avx2 = robust::hessenbergEigenvaluesAvx2Available();
    int failures = 0;
    int complexPairs = 0;
    const std::vector<Matrix10> cases = sizeTenCases();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const EigenvalueRun expected = general(cases[c]);
        failures += !expected.converged;
        complexPairs += expected.converged && expected.imaginary[0] != 0.0;
        expectSameBits(portable(cases[c]), expected);
        expectSameBits(chosen(cases[c]), expected);
        if (avx2) {
            expectSameBits(run(cases[c], robust::reduceToHessenberg10Avx2,
                               robust::hessenbergEigenvalues10Avx2),
                           expected);
        }
    }
    // The cases reach both outcomes of the iteration.
    EXPECT_GT(failures, 0);
    EXPECT_GT(complexPairs, 0);
}

} // namespace
