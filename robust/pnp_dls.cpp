/*
 * Recovers camera poses by cutting the least-squares cost down to a quartic polynomial in three
 * rotation parameters and finding the points where its gradient vanishes. solvePnpDls writes the
 * translation as a linear function of the rotation entries, and costGradient turns the remaining
 * quadratic form into three cubic polynomials. Their multiples and a random linear form fill a 120
 * by 120 matrix, whose Schur complement is a 27 by 27 eigenproblem. Near-real eigenvectors give
 * start points for polishRoot, and roots that put a point behind the camera are dropped. The big
 * matrices live in a per-thread workspace and are refilled on each call.
 */
#include "robust/pnp_dls.hpp"

#include <array>
#include <cmath>
#include <complex>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "util/error.hpp"

namespace robust {
namespace {

// A cubic gradient component times a degree 4 multiplier reaches 7, and so does the linear form
// times s1^2 s2^2 s3^2.
constexpr int MAX_DEGREE = 7;
constexpr int BASIS_SIZE = 27;      // s1^a s2^b s3^c with a, b, c <= 2
constexpr int MONOMIAL_COUNT = 120; // total degree <= 7
// 93, which must equal the number of gradient rows so that the eliminated block is square.
constexpr int ELIMINATED = MONOMIAL_COUNT - BASIS_SIZE;
constexpr double IMAGINARY_TOLERANCE = 1e-6;

struct Exponent {
    int a, b, c;
};

struct Term {
    Exponent exponent;
    double coefficient;
};

// Macaulay column of every monomial of degree <= 7: the basis monomials at
// 9a + 3b + c, the others after them in enumeration order.
struct ColumnTable {
    int column[MAX_DEGREE + 1][MAX_DEGREE + 1][MAX_DEGREE + 1];
    constexpr ColumnTable() : column{} {
        int next = BASIS_SIZE;
        for (int a = 0; a <= MAX_DEGREE; ++a) {
            for (int b = 0; a + b <= MAX_DEGREE; ++b) {
                for (int c = 0; a + b + c <= MAX_DEGREE; ++c) {
                    // The constant lands at 0, s3 at 1, s2 at 3 and s1 at 9, where the solver
                    // reads them back. The first monomial outside the basis, s3^3, gets 27 and the
                    // last gets 119. Slots above degree 7 stay 0, which is also the constant's
                    // column, so they must not be looked up.
                    column[a][b][c] = (a <= 2 && b <= 2 && c <= 2) ? 9 * a + 3 * b + c : next++;
                }
            }
        }
    }
};
constexpr ColumnTable COLUMNS;

// Quadratic monomials 1, s1, s2, s3, s1^2, s2^2, s3^2, s1s2, s1s3, s2s3.
constexpr std::array<Exponent, 10> QUADRATIC_MONOMIALS{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {2, 0, 0},
    {0, 2, 0},
    {0, 0, 2},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

// vec(R~(s)) = K * (quadratic monomials), R~(s) = (1 - s's) I + 2 [s]x + 2 s s'.
Eigen::Matrix<double, 9, 10> cayleyCoefficients() {
    Eigen::Matrix<double, 9, 10> K = Eigen::Matrix<double, 9, 10>::Zero();
    // Matrix entry (row, col) is element 3 col + row of the column-major vec, the order in which
    // M.data() is mapped later.
    auto entry = [&K](int row, int col) { return K.row(3 * col + row); };
    entry(0, 0) << 1, 0, 0, 0, 1, -1, -1, 0, 0, 0;
    entry(1, 1) << 1, 0, 0, 0, -1, 1, -1, 0, 0, 0;
    entry(2, 2) << 1, 0, 0, 0, -1, -1, 1, 0, 0, 0;
    entry(0, 1) << 0, 0, 0, -2, 0, 0, 0, 2, 0, 0;
    entry(0, 2) << 0, 0, 2, 0, 0, 0, 0, 0, 2, 0;
    entry(1, 0) << 0, 0, 0, 2, 0, 0, 0, 2, 0, 0;
    entry(1, 2) << 0, -2, 0, 0, 0, 0, 0, 0, 0, 2;
    entry(2, 0) << 0, 0, -2, 0, 0, 0, 0, 0, 2, 0;
    entry(2, 1) << 0, 2, 0, 0, 0, 0, 0, 0, 0, 2;
    return K;
}

Eigen::Matrix3d cayleyMatrix(const Eigen::Vector3d &s) {
    Eigen::Matrix3d cross;
    cross << 0.0, -s.z(), s.y(), //
        s.z(), 0.0, -s.x(),      //
        -s.y(), s.x(), 0.0;
    // Left unnormalized so that the entries stay polynomial: the result is 1 + s's times a
    // rotation. For s = (0, 0, 1) it is twice the quarter turn about z.
    return (1.0 - s.squaredNorm()) * Eigen::Matrix3d::Identity() + 2.0 * cross +
           2.0 * s * s.transpose();
}

// The three partial derivatives of J(s) = vec(R~)' D vec(R~), as term lists.
std::array<std::vector<Term>, 3> costGradient(const Eigen::Matrix<double, 9, 9> &D) {
    static const Eigen::Matrix<double, 9, 10> K = cayleyCoefficients();
    // With m the ten quadratic monomials, the cost is m' G m.
    const Eigen::Matrix<double, 10, 10> G = K.transpose() * D * K;
    double quartic[5][5][5] = {};
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 10; ++j) {
            const Exponent &p = QUADRATIC_MONOMIALS[i];
            const Exponent &q = QUADRATIC_MONOMIALS[j];
            // Exponents add: s1^2 times s2s3 goes to [2][1][1]. Both (i, j) and (j, i) are
            // visited, so mixed products get their full weight.
            quartic[p.a + q.a][p.b + q.b][p.c + q.c] += G(i, j);
        }
    }
    std::array<std::vector<Term>, 3> gradient;
    for (int a = 0; a <= 4; ++a) {
        for (int b = 0; a + b <= 4; ++b) {
            for (int c = 0; a + b + c <= 4; ++c) {
                const double value = quartic[a][b][c];
                if (value == 0.0) continue;
                // 3 s1^2 s2 gives 6 s1 s2 in the first component and 3 s1^2 in the second.
                if (a > 0) gradient[0].push_back({{a - 1, b, c}, a * value});
                if (b > 0) gradient[1].push_back({{a, b - 1, c}, b * value});
                if (c > 0) gradient[2].push_back({{a, b, c - 1}, c * value});
            }
        }
    }
    return gradient;
}

double power(double base, int exponent) {
    double result = 1.0;
    for (int i = 0; i < exponent; ++i) result *= base;
    return result;
}

// The gradient at s and its Jacobian (the cost's Hessian).
void evaluateGradient(const std::array<std::vector<Term>, 3> &gradient, const Eigen::Vector3d &s,
                      Eigen::Vector3d *value, Eigen::Matrix3d *jacobian) {
    value->setZero();
    jacobian->setZero();
    for (int k = 0; k < 3; ++k) {
        for (const Term &term : gradient[k]) {
            const int e[3] = {term.exponent.a, term.exponent.b, term.exponent.c};
            // p holds the three powers and d their derivatives; a Jacobian entry swaps one p for
            // its d. The term 6 s1 s2 at (2, 3, 1) has value 36 and derivatives 18, 12 and 0.
            double p[3], d[3];
            for (int j = 0; j < 3; ++j) {
                p[j] = power(s[j], e[j]);
                d[j] = e[j] > 0 ? e[j] * power(s[j], e[j] - 1) : 0.0;
            }
            (*value)[k] += term.coefficient * p[0] * p[1] * p[2];
            (*jacobian)(k, 0) += term.coefficient * d[0] * p[1] * p[2];
            (*jacobian)(k, 1) += term.coefficient * p[0] * d[1] * p[2];
            (*jacobian)(k, 2) += term.coefficient * p[0] * p[1] * d[2];
        }
    }
}

// The eigenvectors carry the eigen-solver's error magnified by the
// conditioning of the elimination (up to ~1e-7 on ordinary scenes); a few
// Newton steps on the gradient system bring the same root to full precision.
Eigen::Vector3d polishRoot(const std::array<std::vector<Term>, 3> &gradient, Eigen::Vector3d s) {
    Eigen::Vector3d value;
    Eigen::Matrix3d jacobian;
    evaluateGradient(gradient, s, &value, &jacobian);
    double residual = value.norm();
    for (int iteration = 0; iteration < 5 && residual > 0.0; ++iteration) {
        const Eigen::Vector3d candidate = s - jacobian.fullPivLu().solve(value);
        Eigen::Vector3d candidateValue;
        Eigen::Matrix3d candidateJacobian;
        evaluateGradient(gradient, candidate, &candidateValue, &candidateJacobian);
        const double candidateResidual = candidateValue.norm();
        // Negated so that a NaN residual stops the loop too. The last accepted s is kept, so the
        // result is no worse than the start.
        if (!(candidateResidual < residual)) break;
        s = candidate;
        value = candidateValue;
        jacobian = candidateJacobian;
        residual = candidateResidual;
    }
    return s;
}

// Kept between calls so that the large buffers can be reused; what a call leaves here is
// overwritten by the next one on the same thread.
struct DlsWorkspace {
    Eigen::MatrixXd macaulay;
    Eigen::MatrixXd reduced;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu;
    Eigen::EigenSolver<Eigen::MatrixXd> eigen;
};

DlsWorkspace &threadWorkspace() {
    thread_local DlsWorkspace workspace;
    return workspace;
}

// Writes polynomial * s^m into the given Macaulay row.
void scatterRow(const std::vector<Term> &polynomial, const Exponent &m, int row,
                Eigen::MatrixXd *macaulay) {
    // Adds to the row, which must therefore start at zero. The product's total degree must not
    // exceed 7. Example: s1 s2 times s1 s3^2 goes to column 9 * 2 + 3 * 1 + 2 = 23.
    for (const Term &term : polynomial) {
        const int column =
            COLUMNS.column[term.exponent.a + m.a][term.exponent.b + m.b][term.exponent.c + m.c];
        (*macaulay)(row, column) += term.coefficient;
    }
}

// Rows of one gradient component times every degree <= 4 monomial whose
// s2 and s3 exponents stay within the given limits.
int scatterGradientRows(const std::vector<Term> &polynomial, int maxB, int maxC, int row,
                        Eigen::MatrixXd *macaulay) {
    // Returns the next free row, so that calls can be chained.
    for (int a = 0; a <= 4; ++a) {
        for (int b = 0; a + b <= 4 && b <= maxB; ++b) {
            for (int c = 0; a + b + c <= 4 && c <= maxC; ++c) {
                scatterRow(polynomial, {a, b, c}, row++, macaulay);
            }
        }
    }
    return row;
}

} // namespace

void solvePnpDls(const std::vector<Eigen::Vector2d> &features,
                 const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Vector4d &randomTerm,
                 std::vector<Eigen::Quaterniond> *rotations,
                 std::vector<Eigen::Vector3d> *translations) {
    const std::size_t n = features.size();
    // The outputs are left as they are; world points beyond the number of features are ignored.
    if (n < 4 || worldPoints.size() < n) return;

    // Per point: V = f f' and L(X) with L(X) vec(M) = M' X.
    std::vector<Eigen::Matrix3d> projectors(n);
    std::vector<Eigen::Matrix<double, 3, 9>> lifts(n);
    // Becomes the sum of I - f f' over the points, which is invertible once two rays differ in
    // direction.
    Eigen::Matrix3d H = static_cast<double>(n) * Eigen::Matrix3d::Identity();
    for (std::size_t i = 0; i < n; ++i) {
        // Unit length makes f f' a projector onto the ray, so I - f f' keeps just the part of a
        // point off its ray.
        const Eigen::Vector3d f =
            Eigen::Vector3d(features[i].x(), features[i].y(), 1.0).normalized();
        projectors[i] = f * f.transpose();
        H -= projectors[i];
        lifts[i].setZero();
        // Row r holds X' over the columns of vec(M) that store column r of M.
        for (int r = 0; r < 3; ++r) lifts[i].block<1, 3>(r, 3 * r) = worldPoints[i].transpose();
    }
    const Eigen::Matrix3d Hinverse = H.inverse();

    // The least-squares translation is t = T vec(M).
    Eigen::Matrix<double, 3, 9> T = Eigen::Matrix<double, 3, 9>::Zero();
    // Setting the derivative of the cost by t to zero gives H t = sum of (f f' - I) M' X.
    for (std::size_t i = 0; i < n; ++i) {
        T += (projectors[i] - Eigen::Matrix3d::Identity()) * lifts[i];
    }
    T = Hinverse * T;

    // With t replaced by T vec(M), the summed squared distances from the rays are vec(M)' D
    // vec(M).
    Eigen::Matrix<double, 9, 9> D = Eigen::Matrix<double, 9, 9>::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix<double, 3, 9> residual =
            (projectors[i] - Eigen::Matrix3d::Identity()) * (lifts[i] + T);
        D += residual.transpose() * residual;
    }

    const std::array<std::vector<Term>, 3> gradient = costGradient(D);
    // Two solutions with the same value of this form would share an eigenvalue, and their
    // eigenvectors could mix.
    const Eigen::Vector4d u = 100.0 * randomTerm;
    const std::vector<Term> linearForm{
        {{0, 0, 0}, u[0]}, {{1, 0, 0}, u[1]}, {{0, 1, 0}, u[2]}, {{0, 0, 1}, u[3]}};

    DlsWorkspace &workspace = threadWorkspace();
    Eigen::MatrixXd &Q = workspace.macaulay;
    Q.setZero(MONOMIAL_COUNT, MONOMIAL_COUNT);
    for (int a = 0; a <= 2; ++a) {
        for (int b = 0; b <= 2; ++b) {
            // The row number equals the multiplier's own column, which is what makes the relation
            // below an eigenproblem.
            for (int c = 0; c <= 2; ++c) scatterRow(linearForm, {a, b, c}, 9 * a + 3 * b + c, &Q);
        }
    }
    int row = BASIS_SIZE;
    // The limits give one row to each monomial outside the basis: s1^3 or higher with s2 and s3 at
    // most squared (27 rows), then s2^3 or higher with s3 at most squared (31), then s3^3 or
    // higher (35).
    row = scatterGradientRows(gradient[0], 2, 2, row, &Q);
    row = scatterGradientRows(gradient[1], 4, 2, row, &Q);
    row = scatterGradientRows(gradient[2], 4, 4, row, &Q);
    TERVALO_CHECK(row == MONOMIAL_COUNT);

    // At a solution the basis monomials form an eigenvector of the Schur
    // complement, with the linear form's value as eigenvalue.
    workspace.lu.compute(Q.bottomRightCorner(ELIMINATED, ELIMINATED));
    // At a root the gradient rows vanish, so the eliminated monomials follow linearly from the
    // basis ones; substituting them into the top rows leaves this 27 by 27 matrix.
    workspace.reduced = Q.topLeftCorner(BASIS_SIZE, BASIS_SIZE);
    workspace.reduced.noalias() -= Q.topRightCorner(BASIS_SIZE, ELIMINATED) *
                                   workspace.lu.solve(Q.bottomLeftCorner(ELIMINATED, BASIS_SIZE));
    workspace.eigen.compute(workspace.reduced, true);
    if (workspace.eigen.info() != Eigen::Success) return;
    const Eigen::MatrixXcd &vectors = workspace.eigen.eigenvectors();

    for (int k = 0; k < BASIS_SIZE; ++k) {
        // An eigenvector has arbitrary scale; dividing by its entry for the constant monomial
        // restores the actual values.
        const std::complex<double> one = vectors(0, k);
        const std::complex<double> s1 = vectors(9, k) / one;
        const std::complex<double> s2 = vectors(3, k) / one;
        const std::complex<double> s3 = vectors(1, k) / one;
        // The negated test also rejects NaN, as a zero constant entry can produce.
        if (!(std::fabs(s1.imag()) < IMAGINARY_TOLERANCE &&
              std::fabs(s2.imag()) < IMAGINARY_TOLERANCE &&
              std::fabs(s3.imag()) < IMAGINARY_TOLERANCE)) {
            continue;
        }
        const Eigen::Vector3d s =
            polishRoot(gradient, Eigen::Vector3d(s1.real(), s2.real(), s3.real()));
        // The cost rotates points by M', the inverse of the rotation that s describes, hence the
        // negated vector part.
        const Eigen::Quaterniond q = Eigen::Quaterniond(1.0, -s.x(), -s.y(), -s.z()).normalized();
        const Eigen::Matrix3d M = cayleyMatrix(s) / (1.0 + s.squaredNorm());
        const Eigen::Vector3d t = T * Eigen::Map<const Eigen::Matrix<double, 9, 1>>(M.data());

        const Eigen::Matrix3d R = q.toRotationMatrix();
        bool inFront = true;
        for (std::size_t j = 0; j < n && inFront; ++j) {
            // Depth zero passes, a NaN depth does not.
            inFront = (R * worldPoints[j] + t).z() >= 0.0;
        }
        if (!inFront) continue;
        // Both lists grow together, so their indices match. Nothing merges candidates that polish
        // to the same root.
        rotations->push_back(q);
        translations->push_back(t);
    }
}

} // namespace robust
