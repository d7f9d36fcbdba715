// The measurement side of the filter: gates, the Kalman update in its three
// forms, the covariance update and the stacked pose updates.
//
// A Jacobian H of m rows and k columns holds the derivatives by the first k
// state entries, so only the leading k rows of P enter: H P = H P[0:k, :] and
// S = (H P)[:, 0:k] H^T + R. The gain is kept transposed, S^-1 H P (m x n).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/parameters.hpp"
#include "odometry/ekf/chi_squared.hpp"
#include "odometry/ekf/ekf_dense_kernels.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

bool sameBits(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    // Empty matrices have no storage: memcmp must not see their null pointers.
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 ||
            std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) ==
                0);
}

} // namespace

Eigen::MatrixXd EkfFactoredJacobian::dense() const {
    Eigen::MatrixXd H = direct;
    H.noalias() += left * right;
    return H;
}

void EKFImplementation::gatherColumns(const Eigen::MatrixXd &a, const Eigen::MatrixXd *b) {
    nonZeroColumns.clear();
    for (Eigen::Index c = 0; c < a.cols(); ++c) {
        if (!(a.col(c).array() == 0.0).all() || (b && !(b->col(c).array() == 0.0).all())) {
            nonZeroColumns.push_back(c);
        }
    }
    const Eigen::Index used = static_cast<Eigen::Index>(nonZeroColumns.size());
    // The columns come in runs (a pose's block, the poses of consecutive
    // frames): one contiguous copy per run and covariance column.
    gatherRuns.clear();
    for (Eigen::Index j = 0; j < used;) {
        const Eigen::Index first = j;
        while (++j < used && nonZeroColumns[j] == nonZeroColumns[j - 1] + 1) {
        }
        gatherRuns.push_back({first, nonZeroColumns[first], j - first});
    }
    gatheredRows.resize(used, stateSize);
    for (Eigen::Index c = 0; c < stateSize; ++c) {
        const double *source = covariance.col(c).data();
        double *target = gatheredRows.col(c).data();
        for (const GatherRun &run : gatherRuns) {
            std::copy_n(source + run.source, run.length, target + run.target);
        }
    }
}

bool EKFImplementation::keptRowsCurrent() const {
    const Eigen::Index rows = compactRows.rows();
    if (compactRows.cols() != stateSize) return false;
    for (Eigen::Index c = 0; c < stateSize; ++c) {
        const double *source = covariance.col(c).data();
        const double *kept = compactRows.col(c).data();
        for (const GatherRun &run : keptRuns) {
            if (run.target + run.length > rows ||
                std::memcmp(source + run.source, kept + run.target,
                            sizeof(double) * static_cast<std::size_t>(run.length)) != 0) {
                return false;
            }
        }
    }
    return true;
}

bool EKFImplementation::factorizeInnovation(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    const Eigen::Index k = H.cols();
    TERVALO_CHECK(k >= 1 && k <= stateSize);
    TERVALO_CHECK(R.rows() == H.rows() && R.cols() == H.rows());
    // Visual Jacobians touch only the trail poses that observed a track: the
    // products run over H's non-zero columns alone, which leaves every sum as
    // it was up to the order of its terms.
    gatherColumns(H, nullptr);
    const Eigen::Index m = H.rows();
    const Eigen::Index used = static_cast<Eigen::Index>(nonZeroColumns.size());
    gatheredJacobian.resize(m, used);
    for (Eigen::Index j = 0; j < used; ++j) gatheredJacobian.col(j) = H.col(nonZeroColumns[j]);
    // A gate followed by the update of the same measurement: the same H and
    // covariance rows give bit for bit the same products, so they are kept.
    if (keptProducts != KeptProducts::DENSE || nonZeroColumns != compactColumnIndices ||
        !sameBits(gatheredJacobian, compactJacobian) || !sameBits(gatheredRows, compactRows)) {
        keptProducts = KeptProducts::DENSE;
        compactColumnIndices = nonZeroColumns;
        compactJacobian.swap(gatheredJacobian);
        compactRows.swap(gatheredRows);
        multiplyDense(measurementRows, compactJacobian, compactRows);
        // (H P)[:, 0:k] H^T over the same columns.
        compactColumns.resize(m, used);
        for (Eigen::Index j = 0; j < used; ++j) {
            compactColumns.col(j) = measurementRows.col(nonZeroColumns[j]);
        }
        projectedCovariance.noalias() = compactColumns * compactJacobian.transpose();
    }
    return factorizeProjected(R);
}

bool EKFImplementation::factorizeInnovation(const EkfFactoredJacobian &H,
                                            const Eigen::MatrixXd &R) {
    const Eigen::MatrixXd &D = H.direct;
    const Eigen::MatrixXd &G = H.left;
    const Eigen::MatrixXd &J = H.right;
    const Eigen::Index m = D.rows();
    const Eigen::Index k = D.cols();
    TERVALO_CHECK(k >= 1 && k <= stateSize);
    TERVALO_CHECK(G.rows() == m && J.rows() == G.cols() && J.cols() == k);
    TERVALO_CHECK(R.rows() == m && R.cols() == m);
    // The same factors touch the same columns: only the covariance rows kept
    // need comparing, in place, before the products can stand.
    const bool sameFactors = keptProducts == KeptProducts::FACTORED && sameBits(D, keptDirect) &&
                             sameBits(G, keptLeft) && sameBits(J, keptRight);
    if (!sameFactors || !keptRowsCurrent()) {
        gatherColumns(D, &J);
        keptProducts = KeptProducts::FACTORED;
        compactColumnIndices = nonZeroColumns;
        keptRuns = gatherRuns;
        compactRows.swap(gatheredRows);
        keptDirect = D;
        keptLeft = G;
        keptRight = J;
        const Eigen::Index used = static_cast<Eigen::Index>(nonZeroColumns.size());
        directEntries.clear();
        gatheredJacobian.resize(J.rows(), used);
        for (Eigen::Index j = 0; j < used; ++j) {
            const Eigen::Index c = nonZeroColumns[j];
            gatheredJacobian.col(j) = J.col(c);
            for (Eigen::Index r = 0; r < m; ++r) {
                if (D(r, c) != 0.0) directEntries.push_back({r, j, D(r, c)});
            }
        }
        // H P = D P + G (J P), and H P H^T = (H P)[:, cols] D^T +
        // ((H P)[:, cols] J^T) G^T.
        multiplyChainRows(measurementRows, compactRows, gatheredJacobian, G, directEntries,
                          chainScratch);
        compactColumns.resize(m, used);
        for (Eigen::Index j = 0; j < used; ++j) {
            compactColumns.col(j) = measurementRows.col(nonZeroColumns[j]);
        }
        multiplyChainColumns(projectedCovariance, compactColumns, gatheredJacobian, G,
                             directEntries, chainScratch);
    }
    return factorizeProjected(R);
}

bool EKFImplementation::factorizeProjected(const Eigen::MatrixXd &R) {
    innovationCovariance = projectedCovariance;
    innovationCovariance += R;
    innovationLdlt.compute(innovationCovariance);
    if (innovationLdlt.info() != Eigen::Success) return false;
    // LDLT reports success for singular and indefinite matrices alike. An
    // innovation covariance is positive definite: a zero, negative or
    // non-finite pivot makes the Mahalanobis distance meaningless (a negative
    // one would pass every chi-squared gate).
    const auto pivots = innovationLdlt.vectorD();
    return pivots.allFinite() && (pivots.array() > 0.0).all();
}

// The innovation covariance holds the noise scale squared, as every
// covariance of the filter does, while the residual is in the measurement's
// own units: the distance is scaled back, or a noise scale of 500 would widen
// every gate 500 times and let any outlier through.
double EKFImplementation::mahalanobisDistance(const Eigen::VectorXd &residual) {
    solveScratch = innovationLdlt.solve(residual);
    return noiseScaleSquared * residual.dot(solveScratch);
}

int EKFImplementation::testChiSquared(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                                      const Eigen::MatrixXd &R) {
    const Eigen::Index m = H.rows();
    const double limit = chiSquared95Table.at(static_cast<std::size_t>(m));
    TERVALO_CHECK(residual.size() == m);
    if (m == 0) return GATE_ACCEPTED;
    // A NaN would pass every comparison below; it must never reach the state.
    if (!residual.allFinite()) return GATE_REJECTED_CHI_SQUARED;
    if (!factorizeInnovation(H, R)) return GATE_REJECTED_CHI_SQUARED;
    const double distance = mahalanobisDistance(residual);
    if (!std::isfinite(distance) || distance > limit) return GATE_REJECTED_CHI_SQUARED;
    return GATE_ACCEPTED;
}

template <typename Factorize>
int EKFImplementation::gatePrediction(Eigen::Index m, const Eigen::VectorXd &predicted,
                                      const Eigen::VectorXd &measured, double sigma,
                                      double rmsLimit, const Factorize &factorize) {
    TERVALO_CHECK(predicted.size() == m && measured.size() == m);
    innovationScratch = measured - predicted;
    if (!innovationScratch.allFinite()) return GATE_REJECTED_CHI_SQUARED;
    if (rmsLimit >= 0.0 && m > 0) {
        const double rms = std::sqrt(innovationScratch.squaredNorm() / static_cast<double>(m));
        if (rms > rmsLimit) return GATE_REJECTED_RMS;
    }
    if (sigma < 0.0) return GATE_ACCEPTED;
    const double limit = chiSquared95Table.at(static_cast<std::size_t>(m));
    if (m == 0) return GATE_ACCEPTED;
    noiseScratch.setIdentity(m, m);
    noiseScratch *= noiseScaleSquared * sigma * sigma;
    if (!factorize(noiseScratch)) return GATE_REJECTED_CHI_SQUARED;
    const double distance = mahalanobisDistance(innovationScratch);
    if (!std::isfinite(distance) || distance > limit) return GATE_REJECTED_CHI_SQUARED;
    return GATE_ACCEPTED;
}

int EKFImplementation::testUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                  const Eigen::VectorXd &measured, double sigma,
                                  double rmsLimit) {
    return gatePrediction(H.rows(), predicted, measured, sigma, rmsLimit,
                          [&](const Eigen::MatrixXd &R) { return factorizeInnovation(H, R); });
}

int EKFImplementation::testUpdate(const EkfFactoredJacobian &H,
                                  const Eigen::VectorXd &predicted,
                                  const Eigen::VectorXd &measured, double sigma,
                                  double rmsLimit) {
    return gatePrediction(H.direct.rows(), predicted, measured, sigma, rmsLimit,
                          [&](const Eigen::MatrixXd &R) { return factorizeInnovation(H, R); });
}

bool EKFImplementation::applyUpdate(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R,
                                    const Eigen::VectorXd &y, bool simpleForm) {
    TERVALO_CHECK(y.size() == H.rows());
    if (H.rows() == 0) return false;
    if (!y.allFinite()) return false;
    if (!factorizeInnovation(H, R)) return false;
    if (simpleForm || !parameters->odometry.alternativeCovarianceUpdate) {
        applyGainUpdate(y);
        return true;
    }
    // Joseph form: (I - K H) P (I - K H)^T + K R K^T.
    gainScratch = innovationLdlt.solve(measurementRows);
    state.noalias() += gainScratch.transpose() * y;
    const Eigen::Index k = H.cols();
    scratchA.setIdentity(stateSize, stateSize);
    scratchA.leftCols(k).noalias() -= gainScratch.transpose() * H;
    scratchB.noalias() = scratchA * covariance;
    covariance.noalias() = scratchB * scratchA.transpose();
    hpScratch.noalias() = R * gainScratch;
    covariance.noalias() += gainScratch.transpose() * hpScratch;
    return true;
}

void EKFImplementation::applyGainUpdate(const Eigen::VectorXd &y) {
    gainScratch = innovationLdlt.solve(measurementRows);
    state.noalias() += gainScratch.transpose() * y;
    // P - K H P, with the H P from before the state change. The product is
    // symmetric: its lower triangle is enough, mirrored, which halves the
    // work and keeps P exactly symmetric.
    subtractLowerProduct(covariance, gainScratch, measurementRows);
    mirrorLowerCovariance();
}

bool EKFImplementation::applyCholeskyUpdate(const Eigen::VectorXd &y) {
    // With S = L L^T and W = L^-1 H P: K^T y = W^T L^-1 y and K^T H P = W^T W,
    // one triangular solve instead of the gain's two.
    innovationLlt.compute(innovationCovariance);
    if (innovationLlt.info() != Eigen::Success) return false;
    gainScratch = measurementRows;
    solveLowerInPlace(innovationLlt.matrixLLT(), gainScratch);
    solveScratch = y;
    innovationLlt.matrixL().solveInPlace(solveScratch);
    if (!gainScratch.allFinite() || !solveScratch.allFinite()) return false;
    state.noalias() += gainScratch.transpose() * solveScratch;
    subtractLowerGram(covariance, gainScratch);
    mirrorLowerCovariance();
    return true;
}

void EKFImplementation::mirrorLowerCovariance() { mirrorLower(covariance); }

void EKFImplementation::updateLinear(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                                     const Eigen::MatrixXd &R) {
    TERVALO_CHECK(z.size() == H.rows() && H.cols() >= 1 && H.cols() <= stateSize);
    innovationScratch = z;
    innovationScratch.noalias() -= H * state.head(H.cols());
    if (applyUpdate(H, R, innovationScratch)) normalizeQuaternions(true);
}

void EKFImplementation::updateWithResidual(const Eigen::VectorXd &residual,
                                           const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    if (applyUpdate(H, R, residual)) normalizeQuaternions(true);
}

void EKFImplementation::updateWithPrediction(const Eigen::MatrixXd &H,
                                             const Eigen::VectorXd &predicted,
                                             const Eigen::VectorXd &measured, double sigma) {
    const Eigen::Index m = H.rows();
    TERVALO_CHECK(predicted.size() == m && measured.size() == m);
    noiseScratch.setIdentity(m, m);
    noiseScratch *= noiseScaleSquared * sigma * sigma;
    innovationScratch = measured - predicted;
    if (applyUpdate(H, noiseScratch, innovationScratch)) normalizeQuaternions(false);
}

void EKFImplementation::updateWithPrediction(const EkfFactoredJacobian &H,
                                             const Eigen::VectorXd &predicted,
                                             const Eigen::VectorXd &measured, double sigma) {
    const Eigen::Index m = H.direct.rows();
    TERVALO_CHECK(predicted.size() == m && measured.size() == m);
    if (parameters->odometry.alternativeCovarianceUpdate) {
        // The Joseph form needs H itself.
        updateWithPrediction(H.dense(), predicted, measured, sigma);
        return;
    }
    if (m == 0) return;
    noiseScratch.setIdentity(m, m);
    noiseScratch *= noiseScaleSquared * sigma * sigma;
    innovationScratch = measured - predicted;
    if (!innovationScratch.allFinite()) return;
    if (!factorizeInnovation(H, noiseScratch)) return;
    if (!applyCholeskyUpdate(innovationScratch)) applyGainUpdate(innovationScratch);
    normalizeQuaternions(false);
}

void EKFImplementation::symmetrizeCovariance() {
    // (P + P^T) / 2 in place: each pair of mirrored entries is summed once
    // and written to both (the sum is the same in either order).
    const Eigen::Index n = covariance.rows();
    double *p = covariance.data();
    for (Eigen::Index j = 0; j < n; ++j) {
        double *column = p + j * n;
        column[j] = (column[j] + column[j]) / 2.0;
        for (Eigen::Index i = j + 1; i < n; ++i) {
            const double mean = (column[i] + p[j + i * n]) / 2.0;
            column[i] = mean;
            p[j + i * n] = mean;
        }
    }
}

Eigen::Vector4d EKFImplementation::alignedQuaternion(const Eigen::Vector4d &measured,
                                                     int trailIndex) const {
    // q and -q are the same rotation: use the one nearer the state's.
    const Eigen::Vector4d current = getTrailOrientation(trailIndex);
    if ((current + measured).squaredNorm() > (current - measured).squaredNorm()) return measured;
    return -measured;
}

void EKFImplementation::updateTrailPoses(const std::vector<EkfPoseMeasurement> &poses,
                                         double variance, bool withOrientation) {
    if (poses.empty()) return;
    const int rows = 7 * static_cast<int>(poses.size());
    jacobianScratch.setZero(rows, stateSize);
    noiseScratch.setIdentity(rows, rows);
    noiseScratch *= noiseScaleSquared * variance;
    measurementScratch.setZero(rows);
    for (int j = 0; j < static_cast<int>(poses.size()); ++j) {
        const EkfPoseMeasurement &pose = poses[j];
        const int row = 7 * j;
        jacobianScratch.block<3, 3>(row, trailPositionIndex(pose.trailIndex)).setIdentity();
        measurementScratch.segment<3>(row) = pose.position;
        if (withOrientation) {
            jacobianScratch.block<4, 4>(row + 3, trailOrientationIndex(pose.trailIndex)).setIdentity();
            measurementScratch.segment<4>(row + 3) = alignedQuaternion(pose.orientation, pose.trailIndex);
        }
    }
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateTrailPoseDifferences(const std::vector<EkfPoseMeasurement> &poses,
                                                   double variance, bool withOrientation) {
    if (poses.size() < 2) return;
    const int rows = 7 * (static_cast<int>(poses.size()) - 1);
    jacobianScratch.setZero(rows, stateSize);
    noiseScratch.setIdentity(rows, rows);
    noiseScratch *= noiseScaleSquared * variance;
    measurementScratch.setZero(rows);
    for (int j = 1; j < static_cast<int>(poses.size()); ++j) {
        const int row = 7 * (j - 1);
        // The earlier record with weight -1, then the later one with +1, so
        // that the later one wins when both name the same pose.
        for (int side = 0; side < 2; ++side) {
            const EkfPoseMeasurement &pose = poses[j - 1 + side];
            const double weight = side == 0 ? -1.0 : 1.0;
            jacobianScratch.block<3, 3>(row, trailPositionIndex(pose.trailIndex)) =
                weight * Eigen::Matrix3d::Identity();
            measurementScratch.segment<3>(row) += weight * pose.position;
            if (withOrientation) {
                jacobianScratch.block<4, 4>(row + 3, trailOrientationIndex(pose.trailIndex)) =
                    weight * Eigen::Matrix4d::Identity();
                measurementScratch.segment<4>(row + 3) +=
                    weight * alignedQuaternion(pose.orientation, pose.trailIndex);
            }
        }
    }
    updateLinear(measurementScratch, jacobianScratch, noiseScratch);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

} // namespace odometry
