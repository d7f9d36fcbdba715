#include "robust/relative_pose.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "robust/estimator.hpp"
#include "robust/full_pivot_solve.hpp"
#include "robust/pivoted_qr_solve.hpp"
#include "robust/real_eigenvalues.hpp"
#include "robust/relative_pose_errors.hpp"
#include "robust/relative_pose_scoring.hpp"
#include "robust/sample_consensus_estimator.hpp"

namespace robust {
namespace {

// Polynomials of degree <= 3 in x, y, z, coefficients over the monomials
// x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3,
// x^2, xy, y^2, xz, yz, z^2, x, y, z, 1. Quadratics use entries from 10 on,
// linear polynomials entries from 16 on, so one type serves all degrees.
using Poly = std::array<double, 20>;
constexpr int QUADRATIC_BEGIN = 10;
constexpr int LINEAR_BEGIN = 16;

constexpr std::array<std::array<int, 3>, 20> EXPONENTS{{
    {3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
    {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1},
    {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0},
}};

// Position of x^a y^b z^c in the order above.
struct MonomialTable {
    int position[4][4][4];
    constexpr MonomialTable() : position{} {
        for (int i = 0; i < 20; ++i)
            position[EXPONENTS[i][0]][EXPONENTS[i][1]][EXPONENTS[i][2]] = i;
    }
};
constexpr MonomialTable MONOMIALS;

// Product of p (non-zero from P_BEGIN) and q (from Q_BEGIN); total degree <= 3.
// The bounds are constants so that the loops unroll with the table lookups
// folded; the products and sums run in the same order either way.
template <int P_BEGIN, int Q_BEGIN> Poly multiply(const Poly &p, const Poly &q) {
    Poly result{};
#pragma GCC unroll 10
    for (int i = P_BEGIN; i < 20; ++i) {
#pragma GCC unroll 4
        for (int j = Q_BEGIN; j < 20; ++j) {
            const int k =
                MONOMIALS
                    .position[EXPONENTS[i][0] + EXPONENTS[j][0]][EXPONENTS[i][1] + EXPONENTS[j][1]]
                             [EXPONENTS[i][2] + EXPONENTS[j][2]];
            result[k] += p[i] * q[j];
        }
    }
    return result;
}

void addScaled(Poly *target, const Poly &p, double scale) {
    for (int i = 0; i < 20; ++i) (*target)[i] += scale * p[i];
}

// Cheirality of one correspondence for a second camera at `position` with
// `rotation`: the triangulated depths along both rays are positive. Written
// out term by term, as the scoring of every candidate runs it over all
// tracks; each sum keeps the grouping of the vector products it replaces, so
// the decisions keep their bits.
bool inFrontOfBothCameras(const FeatureCorrespondence &c, const Eigen::Matrix3d &rotation,
                          const Eigen::Vector3d &position) {
    const double x1 = c.point1.x(), y1 = c.point1.y();
    const double x2 = c.point2.x(), y2 = c.point2.y();
    const Eigen::Matrix3d &R = rotation;
    // d1 = (x1, y1, 1), d2 = R^T (x2, y2, 1).
    const double d20 = R(0, 0) * x2 + R(1, 0) * y2 + R(2, 0);
    const double d21 = R(0, 1) * x2 + R(1, 1) * y2 + R(2, 1);
    const double d22 = R(0, 2) * x2 + R(1, 2) * y2 + R(2, 2);
    const double d1d2 = x1 * d20 + y1 * d21 + d22;
    const double d1c = x1 * position.x() + y1 * position.y() + position.z();
    const double d2c = d20 * position.x() + d21 * position.y() + d22 * position.z();
    const double d1Squared = x1 * x1 + y1 * y1 + 1.0;
    const double d2Squared = d20 * d20 + d21 * d21 + d22 * d22;
    return d2Squared * d1c - d1d2 * d2c > 0.0 && d1d2 * d1c - d1Squared * d2c > 0.0;
}

// rows * U for the 10 x 5 matrix U that maps (y, z, y^2, yz, z^2) onto the
// monomial vector: U(1, 0) = U(3, 1) = x, U(7, 0) = U(8, 1) = U(2, 2) =
// U(4, 3) = U(5, 4) = 1, zeros elsewhere. Each entry of the product sums at
// most two non-zero terms; summed from +0 as the general product does, the
// zeros it adds change no bit, so the entries are the product's without its
// general kernel. Non-finite rows (an infinity times a zero is not zero) take
// the general product.
Eigen::Matrix<double, 6, 5> unknownColumns(const Eigen::Matrix<double, 6, 10> &rows, double x) {
    if (!rows.allFinite() || !std::isfinite(x)) {
        Eigen::Matrix<double, 10, 5> unknown = Eigen::Matrix<double, 10, 5>::Zero();
        unknown(1, 0) = x;
        unknown(7, 0) = 1.0;
        unknown(3, 1) = x;
        unknown(8, 1) = 1.0;
        unknown(2, 2) = 1.0;
        unknown(4, 3) = 1.0;
        unknown(5, 4) = 1.0;
        return rows * unknown;
    }
    Eigen::Matrix<double, 6, 5> system;
    for (int i = 0; i < 6; ++i) {
        system(i, 0) = (0.0 + rows(i, 1) * x) + rows(i, 7);
        system(i, 1) = (0.0 + rows(i, 3) * x) + rows(i, 8);
        system(i, 2) = 0.0 + rows(i, 2);
        system(i, 3) = 0.0 + rows(i, 4);
        system(i, 4) = 0.0 + rows(i, 5);
    }
    return system;
}

// The solution (x, y, z, 1) of the five-point equations at an eigenvalue of
// their action matrix, scaled as a unit monomial vector
// (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1) would scale it. The action matrix's
// last four rows make the eigenvalue -x; the first six, linear in
// (y, z, y^2, yz, z^2) once x is known, give y and z by least squares.
bool fivePointSolution(const Eigen::Matrix<double, 10, 10> &action, double eigenvalue,
                       Eigen::Vector4d *xyz1) {
    const double x = -eigenvalue;
    // The monomial vector is known + unknown * (y, z, y^2, yz, z^2).
    Eigen::Matrix<double, 10, 1> known = Eigen::Matrix<double, 10, 1>::Zero();
    known(0) = x * x;
    known(6) = x;
    known(9) = 1.0;
    Eigen::Matrix<double, 6, 10> rows = action.topRows<6>();
    rows.leftCols<6>().diagonal().array() -= eigenvalue;
    const Eigen::Matrix<double, 6, 5> system = unknownColumns(rows, x);
    const Eigen::Matrix<double, 6, 1> rhs = -(rows * known);
    Eigen::Matrix<double, 5, 1> solution;
    if (solvePivotedQr(system, rhs, &solution) < 2) return false;
    if (!solution.allFinite()) return false;
    const double y = solution(0), z = solution(1);
    Eigen::Matrix<double, 10, 1> monomials;
    monomials << x * x, x * y, y * y, x * z, y * z, z * z, x, y, z, 1.0;
    const double norm = monomials.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    *xyz1 = Eigen::Vector4d(x, y, z, 1.0) / norm;
    return true;
}

class RelativePoseEstimator : public RelativePoseScoring {
public:
    double sampleSize() const override { return 5.0; }

    bool estimateModel(const std::vector<FeatureCorrespondence> &sample,
                       std::vector<RelativePose> *models) const override {
        const std::size_t first = models->size();
        if (!estimateUnfinishedModels(sample, models)) return false;
        std::size_t kept = first;
        for (std::size_t k = first; k < models->size(); ++k) {
            if (finishModel(sample, &(*models)[k])) (*models)[kept++] = (*models)[k];
        }
        models->resize(kept);
        return kept > first;
    }

    // The essential matrices alone: their decomposition, an SVD and a
    // cheirality vote, waits until the Sampson errors leave a candidate a
    // chance.
    bool finishesModels() const override { return true; }

    bool estimateUnfinishedModels(const std::vector<FeatureCorrespondence> &sample,
                                  std::vector<RelativePose> *models) const override {
        points1.resize(sample.size());
        points2.resize(sample.size());
        for (std::size_t i = 0; i < sample.size(); ++i) {
            points1[i] = sample[i].point1;
            points2[i] = sample[i].point2;
        }
        essentialMatrices.clear();
        if (!solveFivePoint(points1, points2, &essentialMatrices)) return false;
        for (const Eigen::Matrix3d &E : essentialMatrices) {
            RelativePose pose;
            pose.essentialMatrix = E;
            models->push_back(pose);
        }
        return true;
    }

    bool finishModel(const std::vector<FeatureCorrespondence> &sample,
                     RelativePose *pose) const override {
        return poseFromEssentialMatrix(pose->essentialMatrix, sample, &pose->rotation,
                                       &pose->position) > 3;
    }

    // The error of a point in front of both cameras; one behind costs the most.
    void lowerBoundRange(const std::vector<FeatureCorrespondence> &data, std::size_t begin,
                         std::size_t end, const RelativePose &pose, double *output) const override {
        sampsonErrors(data.data() + begin, end - begin, pose.essentialMatrix, output + begin);
    }

private:
    // Scratch of estimateModel, kept so that a hypothesis allocates nothing.
    mutable std::vector<Eigen::Vector2d> points1, points2;
    mutable std::vector<Eigen::Matrix3d> essentialMatrices;
};

} // namespace

bool solveFivePoint(const std::vector<Eigen::Vector2d> &points1,
                    const std::vector<Eigen::Vector2d> &points2,
                    std::vector<Eigen::Matrix3d> *essentialMatrices) {
    const std::size_t count = points1.size();
    if (count < 5 || points2.size() != count) return false;

    // Row i dotted with E in column-major order is x2^T * E * x1.
    Eigen::Matrix<double, Eigen::Dynamic, 9> epipolar(count, 9);
    for (std::size_t i = 0; i < count; ++i) {
        const double x1 = points1[i].x(), y1 = points1[i].y();
        const double x2 = points2[i].x(), y2 = points2[i].y();
        epipolar.row(i) << x1 * x2, x1 * y2, x1, y1 * x2, y1 * y2, y1, x2, y2, 1.0;
    }

    Eigen::Matrix<double, 9, 4> basis;
    if (count == 5) {
        if (!fivePointKernel(epipolar.topRows<5>(), &basis)) return false;
    } else {
        const Eigen::Matrix<double, 9, 9> normal = epipolar.transpose() * epipolar;
        const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(normal, Eigen::ComputeFullV);
        basis = svd.matrixV().rightCols<4>();
    }

    // E(x, y, z) = x N0 + y N1 + z N2 + N3, each entry a linear polynomial.
    Poly E[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            Poly &entry = E[r][c];
            entry.fill(0.0);
            for (int k = 0; k < 4; ++k) entry[LINEAR_BEGIN + k] = basis(3 * c + r, k);
        }
    }

    // 2 E E^T E - trace(E E^T) E = 0 (nine cubics) and det(E) = 0.
    Poly EEt[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EEt[r][c].fill(0.0);
            for (int k = 0; k < 3; ++k) {
                addScaled(&EEt[r][c], multiply<LINEAR_BEGIN, LINEAR_BEGIN>(E[r][k], E[c][k]), 1.0);
            }
        }
    }
    Poly trace{};
    for (int k = 0; k < 3; ++k) addScaled(&trace, EEt[k][k], 1.0);

    Eigen::Matrix<double, 10, 20> constraints;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            Poly row{};
            for (int k = 0; k < 3; ++k) {
                addScaled(&row, multiply<QUADRATIC_BEGIN, LINEAR_BEGIN>(EEt[r][k], E[k][c]), 2.0);
            }
            addScaled(&row, multiply<QUADRATIC_BEGIN, LINEAR_BEGIN>(trace, E[r][c]), -1.0);
            for (int j = 0; j < 20; ++j) constraints(3 * c + r, j) = row[j];
        }
    }
    auto minor = [&](int r0, int r1, int c0, int c1) {
        Poly m = multiply<LINEAR_BEGIN, LINEAR_BEGIN>(E[r0][c0], E[r1][c1]);
        addScaled(&m, multiply<LINEAR_BEGIN, LINEAR_BEGIN>(E[r0][c1], E[r1][c0]), -1.0);
        return m;
    };
    Poly determinant{};
    addScaled(&determinant, multiply<QUADRATIC_BEGIN, LINEAR_BEGIN>(minor(1, 2, 1, 2), E[0][0]),
              1.0);
    addScaled(&determinant, multiply<QUADRATIC_BEGIN, LINEAR_BEGIN>(minor(1, 2, 0, 2), E[0][1]),
              -1.0);
    addScaled(&determinant, multiply<QUADRATIC_BEGIN, LINEAR_BEGIN>(minor(1, 2, 0, 1), E[0][2]),
              1.0);
    for (int j = 0; j < 20; ++j) constraints(9, j) = determinant[j];

    const Eigen::Matrix<double, 10, 10> B =
        solveFullPivot(constraints.leftCols<10>(), constraints.rightCols<10>());

    // Action matrix of multiplication on the basis x^2, xy, y^2, xz, yz, z^2, x, y, z, 1.
    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    action.row(0) = B.row(0);
    action.row(1) = B.row(1);
    action.row(2) = B.row(2);
    action.row(3) = B.row(4);
    action.row(4) = B.row(5);
    action.row(5) = B.row(7);
    action(6, 0) = -1.0;
    action(7, 1) = -1.0;
    action(8, 3) = -1.0;
    action(9, 6) = -1.0;

    // Only the eigenvalues are needed: the Hessenberg form and the
    // double-shift iteration on it cost a fraction of a Schur form. The
    // eigenvector of a real eigenvalue is the monomial vector of a solution,
    // found from the eigenvalue below.
    Eigen::Matrix<double, 10, 10> hessenberg = action;
    reduceToHessenberg10(hessenberg.data());
    std::array<double, 10> real{}, imaginary{};
    if (!hessenbergEigenvalues10(hessenberg.data(), real.data(), imaginary.data())) return false;
    bool found = false;
    for (int i = 0; i < 10; ++i) {
        // A complex pair gives no essential matrix.
        if (imaginary[i] != 0.0) continue;
        if (!std::isfinite(real[i])) return false;
        Eigen::Vector4d xyz1;
        if (!fivePointSolution(action, real[i], &xyz1)) continue;
        const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
        essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
        found = true;
    }
    return found;
}

int poseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essentialMatrix,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    if (U.determinant() < 0.0) U.col(2) = -U.col(2);
    if (V.determinant() < 0.0) V.col(2) = -V.col(2);

    Eigen::Matrix3d W;
    W << 0.0, 1.0, 0.0, //
        -1.0, 0.0, 0.0, //
        0.0, 0.0, 1.0;
    const Eigen::Matrix3d R1 = U * W * V.transpose();
    const Eigen::Matrix3d R2 = U * W.transpose() * V.transpose();
    Eigen::Vector3d t = U.col(2);
    if (t.norm() > 0.0) t.normalize();

    const std::array<Eigen::Matrix3d, 4> rotations{R1, R1, R2, R2};
    const std::array<Eigen::Vector3d, 4> positions{-R1.transpose() * t, R1.transpose() * t,
                                                   -R2.transpose() * t, R2.transpose() * t};

    int bestCount = -1;
    for (int candidate = 0; candidate < 4; ++candidate) {
        int count = 0;
        for (const FeatureCorrespondence &c : correspondences) {
            if (inFrontOfBothCameras(c, rotations[candidate], positions[candidate])) ++count;
        }
        if (count > bestCount) {
            bestCount = count;
            *rotation = rotations[candidate];
            *position = positions[candidate];
        }
    }
    return bestCount;
}

double relativePoseError(const FeatureCorrespondence &correspondence, const RelativePose &pose) {
    if (!inFrontOfBothCameras(correspondence, pose.rotation, pose.position)) {
        return std::numeric_limits<double>::max();
    }
    return sampsonError(correspondence, pose.essentialMatrix);
}

double sampsonError(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &E) {
    const double x1 = correspondence.point1.x(), y1 = correspondence.point1.y();
    const double x2 = correspondence.point2.x(), y2 = correspondence.point2.y();
    // E (x1, y1, 1); its last row groups its last two terms, as the matrix
    // product did.
    const double ex0 = E(0, 0) * x1 + E(0, 1) * y1 + E(0, 2);
    const double ex1 = E(1, 0) * x1 + E(1, 1) * y1 + E(1, 2);
    const double ex2 = E(2, 0) * x1 + (E(2, 1) * y1 + E(2, 2));
    // The first two entries of E^T (x2, y2, 1).
    const double etx0 = E(0, 0) * x2 + E(1, 0) * y2 + E(2, 0);
    const double etx1 = E(0, 1) * x2 + E(1, 1) * y2 + E(2, 1);
    const double numerator = x2 * ex0 + y2 * ex1 + ex2;
    return numerator * numerator / (ex0 * ex0 + ex1 * ex1 + etx0 * etx0 + etx1 * etx1);
}

bool estimateRelativePose(const SampleConsensusParameters &parameters, SampleConsensusType type,
                          const std::vector<FeatureCorrespondence> &correspondences,
                          RelativePose *relativePose, SampleConsensusSummary *summary) {
    RelativePoseEstimator estimator;
    const auto consensus = createSampleConsensusEstimator(type, &parameters, &estimator);
    return consensus->estimate(correspondences, relativePose, summary);
}

} // namespace robust
