/*
 * Computes the real and imaginary parts of a polynomial's roots, with coefficients given from the
 * highest power down. Leading zeros are stripped first, and the degree that remains picks the
 * method: a direct formula for one and two, the eigenvalues of a balanced companion matrix above
 * that. Intermediate vectors and matrices sit in a per-thread workspace, and the outputs are
 * filled from it once the eigenvalues have been found.
 */
#include "robust/polynomial.hpp"

#include <cmath>
#include <cstdio>

#include "robust/real_eigenvalues.hpp"

namespace robust {
namespace {

// Buffers reused by later calls on the same thread; a call sets their sizes and contents before
// reading them.
struct RootWorkspace {
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companion;
    Eigen::MatrixXd balanced;
    Eigen::VectorXd real;
    Eigen::VectorXd imaginary;
};

RootWorkspace &rootThreadWorkspace() {
    thread_local RootWorkspace workspace;
    return workspace;
}

// Scales rows and columns by powers of two (exact) until their 1-norms are
// of similar size; the eigenvalues do not change, their accuracy improves.
void balanceCompanionMatrix(Eigen::MatrixXd *matrix, Eigen::MatrixXd *work) {
    const Eigen::Index size = matrix->rows();
    *work = *matrix;
    // The scaling leaves the diagonal unchanged, so it is kept out of the norms and put back at
    // the end.
    work->diagonal().setZero();
    bool converged = false;
    while (!converged) {
        converged = true;
        for (Eigen::Index i = 0; i < size; ++i) {
            const double rowNorm = work->row(i).lpNorm<1>();
            const double colNorm = work->col(i).lpNorm<1>();
            // An empty row or column has nothing to balance (and no ratio).
            if (rowNorm == 0.0 || colNorm == 0.0) continue;
            int exponent = 0;
            // Half the binary exponent of the ratio brings both norms together. Row norm 16 and
            // column norm 1 give exponent 5, halved to 2: the row is divided by 4, the column
            // multiplied by 4, and both norms become 4.
            std::frexp(rowNorm / colNorm, &exponent);
            exponent /= 2;
            // Demanding a gain of more than a tenth keeps the loop from going on over scalings
            // that hardly help; a ratio of 2 is left alone.
            if (exponent != 0 &&
                colNorm * std::ldexp(1.0, exponent) + rowNorm * std::ldexp(1.0, -exponent) <
                    0.9 * (colNorm + rowNorm)) {
                converged = false;
                // Opposite factors on row and column make this a similarity transform.
                work->row(i) *= std::ldexp(1.0, -exponent);
                work->col(i) *= std::ldexp(1.0, exponent);
            }
        }
    }
    // Copied before the matrix is overwritten.
    const Eigen::VectorXd diagonal = matrix->diagonal();
    *matrix = *work;
    matrix->diagonal() = diagonal;
}

// Closed-form quadratic a x^2 + b x + c without cancellation.
void quadraticRoots(double a, double b, double c, Eigen::VectorXd *real,
                    Eigen::VectorXd *imaginary) {
    const double discriminant = b * b - 4.0 * a * c;
    const double f = std::sqrt(std::fabs(discriminant));
    double real0, real1, imag0 = 0.0, imag1 = 0.0;
    if (discriminant >= 0.0) {
        // The sign of b decides which sum has two terms of equal sign; the other root follows from
        // the product c / a. For x^2 + 3x + 2, f is 1, the first root is -4 / 2 = -2 and the
        // second 4 / -4 = -1.
        if (b >= 0.0) {
            real0 = (-b - f) / (2.0 * a);
            // -b - f is 0 only for b = c = 0: a double root at 0, not 0 / 0.
            real1 = (-b - f) != 0.0 ? 2.0 * c / (-b - f) : real0;
        } else {
            real0 = 2.0 * c / (f - b);
            real1 = (f - b) / (2.0 * a);
        }
    } else {
        // A conjugate pair: x^2 + 2x + 5 gives -1 with imaginary parts 2 and -2.
        real0 = real1 = -b / (2.0 * a);
        imag0 = f / (2.0 * a);
        imag1 = -f / (2.0 * a);
    }
    if (real) {
        real->resize(2);
        (*real) << real0, real1;
    }
    if (imaginary) {
        imaginary->resize(2);
        (*imaginary) << imag0, imag1;
    }
}

} // namespace

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                         Eigen::VectorXd *imaginary) {
    return FindPolynomialRootsCompanionMatrix(polynomial, real, imaginary);
}

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary) {
    // Outputs never carry roots of an earlier call.
    if (real) real->resize(0);
    if (imaginary) imaginary->resize(0);

    if (polynomial.size() == 0) {
        std::printf("Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
        return false;
    }

    RootWorkspace &workspace = rootThreadWorkspace();
    Eigen::VectorXd &p = workspace.polynomial;
    // Stops at the last coefficient at the latest, so p is not empty; beyond size one its first
    // entry is nonzero and can be divided by.
    Eigen::Index leading = 0;
    while (leading < polynomial.size() - 1 && polynomial[leading] == 0.0) ++leading;
    p = polynomial.tail(polynomial.size() - leading);
    const Eigen::Index n = p.size();

    // An all-zero polynomial ends here too: success with empty outputs.
    if (n == 1) {
        std::printf("Trying to extract roots from a constant "
                    "polynomial in FindPolynomialRootsCompanionMatrix\n");
        return true;
    }
    if (n == 2) {
        if (real) {
            real->resize(1);
            (*real)[0] = -p[1] / p[0];
        }
        if (imaginary) imaginary->setZero(1);
        return true;
    }
    if (n == 3) {
        quadraticRoots(p[0], p[1], p[2], real, imaginary);
        return true;
    }

    const Eigen::Index degree = n - 1;
    p /= p[0];
    Eigen::MatrixXd &companion = workspace.companion;
    companion.setZero(degree, degree);
    companion.diagonal(-1).setOnes();
    // The last column holds the negated monic coefficients, constant term on top. For x^3 - 6x^2 +
    // 11x - 6 it is 6, -11, 6, and the eigenvalues are 1, 2 and 3.
    for (Eigen::Index i = 0; i < degree; ++i) companion(i, degree - 1) = -p[degree - i];
    balanceCompanionMatrix(&companion, &workspace.balanced);

    // Balancing scales rows and columns: the matrix stays upper Hessenberg.
    workspace.real.resize(degree);
    workspace.imaginary.resize(degree);
    // On failure the outputs stay empty, as they are filled after this point.
    if (!hessenbergEigenvalues(companion.data(), static_cast<int>(degree),
                               workspace.real.data(), workspace.imaginary.data())) {
        return false;
    }
    if (real) {
        *real = workspace.real;
    } else {
        std::printf("NULL pointer passed as real argument to "
                    "FindPolynomialRoots. Real parts of the roots will not "
                    "be returned.\n");
    }
    if (imaginary) *imaginary = workspace.imaginary;
    return true;
}

} // namespace robust
