#ifndef TERVALO_ODOMETRY_EKF_INERTIAL_IMPL_HPP
#define TERVALO_ODOMETRY_EKF_INERTIAL_IMPL_HPP

// The fixed-size inertial propagation, a template over the number N of
// inertial state entries. Included only by the per-N source files that
// instantiate it (ekf_inertial_<N>.cpp), so that the sizes compile in parallel
// and nothing else pays for the fixed-size code. Owned and called like
// EKFInertial: by the filter, on the thread that runs it.

#include <array>
#include <cmath>
#include <cstring>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_state_layout.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/eigen_sum_order.hpp"
#include "util/inertial_math.hpp"

namespace odometry {

// Two doubles in vector lanes, for element-wise products and sums only (each
// lane the same IEEE operation as its scalar form).
typedef double TransitionLanes __attribute__((vector_size(16)));

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    // Columns of G and rows/columns of Q.
    static constexpr int NOISE_SIZE = 15;
    static constexpr int ACC_NOISE = 0;
    static constexpr int GYRO_NOISE = 3;
    static constexpr int BGA_NOISE = 6;
    static constexpr int BAA_NOISE = 9;
    static constexpr int BMA_NOISE = 12;

    using MatrixN = Eigen::Matrix<double, N, N>;
    using NoiseInput = Eigen::Matrix<double, N, NOISE_SIZE>;
    using NoiseCovariance = Eigen::Matrix<double, NOISE_SIZE, NOISE_SIZE>;
    // The sizes whose dense products sum in plain k order (every row in
    // Eigen's kernel of four rows), on a build whose Eigen sums so.
    static constexpr bool SPARSE_INERTIAL_PRODUCTS = util::EIGEN_SUMS_IN_SSE2_PAIRS && N % 4 == 0;

    EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
        : parameters(&parameters),
          fullStateSize(static_cast<int>(covariance.rows())),
          noiseScaleSquared(parameters.odometry.ekfBaseStd * parameters.odometry.ekfBaseStd) {
        const int rest = fullStateSize - N;
        // Allocated once; the cross-covariance products of every step reuse them.
        crossScratch.resize(rest, N);
        upperRowsScratch.resize(rest, N);
        processNoise.setZero();
        const double acc = parameters.odometry.accNoiseStd;
        const double gyro = parameters.odometry.gyroNoiseStd;
        processNoise.template block<3, 3>(ACC_NOISE, ACC_NOISE) =
            noiseScaleSquared * acc * acc * Eigen::Matrix3d::Identity();
        processNoise.template block<3, 3>(GYRO_NOISE, GYRO_NOISE) =
            noiseScaleSquared * gyro * gyro * Eigen::Matrix3d::Identity();
        transitionMatrix.setZero();
        noiseInputMatrix.setZero();
    }

    void propagate(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc,
                   bool stationary, Eigen::VectorXd &state, Eigen::MatrixXd &covariance,
                   const EkfStateLayout &layout) override;

    Eigen::MatrixXd getTransitionMatrix() const override {
        Eigen::MatrixXd result = Eigen::MatrixXd::Identity(fullStateSize, fullStateSize);
        result.topLeftCorner(N, N) = transitionMatrix;
        return result;
    }

    Eigen::MatrixXd getNoiseInputMatrix() const override { return noiseInputMatrix; }

private:
    // Sets the process noise of one bias block for a step of dt and returns the
    // factor of its mean reversion (1 for an inactive block).
    double setBiasNoise(int noiseIndex, double randomWalk, double meanReversion, double dt);
    void propagateMean(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc,
                       Eigen::VectorXd &state, const EkfStateLayout &layout,
                       const std::array<double, 3> &biasDecay);
    void propagateCovariance(bool meanFrozen, Eigen::MatrixXd &covariance);
    // The cross-covariances' products with F, from the row lists below:
    // lower left L F^T and upper right F U.
    void multiplyLowerLeft(Eigen::MatrixXd &covariance, int rest, int moving);
    void multiplyUpperRight(Eigen::MatrixXd &covariance, int rest, int moving);
    void combineColumns(const double *source, Eigen::Index stride, int length, int moving,
                        double *out) const;
    // Lists F's non-zero entries and its moving and identity rows; returns
    // the number of moving rows.
    int listTransitionEntries();
    // F P F^T + G Q G^T over the non-zero entries, in place, with the bits of
    // the dense products; false (nothing written) where that is not sure.
    bool multiplyInertialSparse(Eigen::MatrixXd &covariance, int moving);

    const Parameters *parameters;
    int fullStateSize;
    double noiseScaleSquared;
    // The new cross-covariance entries of F's moving rows, (n - N) x N, and
    // the upper right's rows laid out as columns.
    Eigen::Matrix<double, Eigen::Dynamic, N> crossScratch;
    Eigen::Matrix<double, Eigen::Dynamic, N> upperRowsScratch;
    NoiseCovariance processNoise;
    MatrixN transitionMatrix;
    NoiseInput noiseInputMatrix;
    // Per-step products, members so that nothing large lives on the stack.
    MatrixN productScratch;
    MatrixN productTransposedScratch;
    MatrixN transposedScratch;
    NoiseInput noiseProductScratch;
    // F's non-zero entries row by row: those of row r are rowStart[r] up to
    // rowStart[r + 1].
    std::array<int, N + 1> rowStart{};
    std::array<int, N * N> entryColumns{};
    std::array<double, N * N> entryValues{};
    // The rows of F other than the identity's, and the identity's, in order.
    std::array<int, N> movingRows{};
    std::array<int, N> identityRows{};
};

template <int N>
std::unique_ptr<EKFInertial> makeEKFInertial(const Parameters &parameters,
                                             const Eigen::MatrixXd &covariance) {
    return std::make_unique<EKFInertialImpl<N>>(parameters, covariance);
}

template <int N>
double EKFInertialImpl<N>::setBiasNoise(int noiseIndex, double randomWalk, double meanReversion,
                                        double dt) {
    if (!(randomWalk > 0.0)) return 1.0;
    double variance = noiseScaleSquared * randomWalk * randomWalk;
    double decay = 1.0;
    if (meanReversion > 0.0) {
        // Ornstein-Uhlenbeck: the variance a step adds, and the mean's decay.
        variance *= (1.0 - std::exp(-2.0 * meanReversion * dt)) / (2.0 * meanReversion);
        decay = std::exp(-meanReversion * dt);
    } else {
        // The limit of the formula above for a vanishing rate: a random walk
        // whose variance grows with the elapsed time.
        variance *= dt;
    }
    processNoise.template block<3, 3>(noiseIndex, noiseIndex) =
        variance * Eigen::Matrix3d::Identity();
    return decay;
}

template <int N>
void EKFInertialImpl<N>::propagate(double dt, const Eigen::Vector3d &gyro,
                                   const Eigen::Vector3d &acc, bool stationary,
                                   Eigen::VectorXd &state, Eigen::MatrixXd &covariance,
                                   const EkfStateLayout &layout) {
    const auto &o = parameters->odometry;
    transitionMatrix.setIdentity();
    noiseInputMatrix.setZero();

    const std::array<double, 3> biasDecay = {
        setBiasNoise(BGA_NOISE, o.gyroBiasRandomWalk, o.gyroBiasDecayRate, dt),
        setBiasNoise(BAA_NOISE, o.accBiasRandomWalk, o.accBiasDecayRate, dt),
        layout.bma >= 0 ? setBiasNoise(BMA_NOISE, o.bmaRandomWalk, o.bmaDecayRate, dt) : 1.0,
    };

    const bool meanFrozen = stationary && o.stationaryPropagation;
    if (!meanFrozen) propagateMean(dt, gyro, acc, state, layout, biasDecay);

    // The bias random walks enter also while the mean is frozen.
    noiseInputMatrix.template block<3, 3>(layout.bga, BGA_NOISE).setIdentity();
    noiseInputMatrix.template block<3, 3>(layout.baa, BAA_NOISE).setIdentity();
    if (layout.bma >= 0) noiseInputMatrix.template block<3, 3>(layout.bma, BMA_NOISE).setIdentity();

    propagateCovariance(meanFrozen, covariance);
}

template <int N>
void EKFInertialImpl<N>::propagateMean(double dt, const Eigen::Vector3d &gyro,
                                       const Eigen::Vector3d &acc, Eigen::VectorXd &state,
                                       const EkfStateLayout &layout,
                                       const std::array<double, 3> &biasDecay) {
    const int pos = layout.pos, vel = layout.vel, ori = layout.ori;
    const int bga = layout.bga, baa = layout.baa, bma = layout.bma, bat = layout.bat;
    const Eigen::Vector3d gravity(0.0, 0.0, -parameters->odometry.gravity);

    // Everything below reads the state from before this step.
    const Eigen::Vector3d omega = gyro - state.template segment<3>(bga);
    std::array<Eigen::Matrix4d, 3> transitionDerivatives;
    const Eigen::Matrix4d transition = util::quaternionTransitionMatrix(omega, dt, &transitionDerivatives);
    const Eigen::Vector4d q0 = state.template segment<4>(ori);
    const Eigen::Vector4d q1 = transition * q0;
    std::array<Eigen::Matrix3d, 4> rotationDerivatives;
    // Maps world vectors into IMU coordinates; its transpose maps back.
    const Eigen::Matrix3d rotation = util::quaternionRotationMatrix(q1, &rotationDerivatives);
    const Eigen::Matrix3d toWorld = rotation.transpose();

    Eigen::Vector3d corrected = acc;
    if (bat >= 0) corrected = state.template segment<3>(bat).cwiseProduct(acc);
    corrected -= state.template segment<3>(baa);

    const Eigen::Vector3d velocity = state.template segment<3>(vel);
    state.template segment<3>(pos) += dt * velocity;
    state.template segment<3>(vel) = velocity + dt * (toWorld * corrected + gravity);
    state.template segment<4>(ori) = q1;
    state.template segment<3>(bga) *= biasDecay[0];
    state.template segment<3>(baa) *= biasDecay[1];
    if (bma >= 0) state.template segment<3>(bma) *= biasDecay[2];

    // Jacobians. The velocity depends on q0 through R(q1) with q1 = Phi q0.
    MatrixN &F = transitionMatrix;
    NoiseInput &G = noiseInputMatrix;
    F.template block<3, 3>(pos, vel) = dt * Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 3, 4> velocityByQ1;
    for (int u = 0; u < 4; ++u) {
        velocityByQ1.col(u) = dt * (rotationDerivatives[u].transpose() * corrected);
    }
    const Eigen::Matrix<double, 3, 4> velocityByOrientation = velocityByQ1 * transition;
    F.template block<3, 4>(vel, ori) = velocityByOrientation;
    F.template block<4, 4>(ori, ori) = transition;
    F.template block<3, 3>(vel, baa) = -dt * toWorld;
    if (bat >= 0) F.template block<3, 3>(vel, bat) = dt * toWorld * acc.asDiagonal();

    G.template block<3, 3>(vel, ACC_NOISE) = dt * toWorld;
    for (int k = 0; k < 3; ++k) {
        G.template block<4, 1>(ori, GYRO_NOISE + k) = transitionDerivatives[k] * q0;
    }
    const Eigen::Matrix<double, 4, 3> orientationByGyro = G.template block<4, 3>(ori, GYRO_NOISE);
    // The rate moves q1 directly, so the chain runs through dVEL/dq1 (the
    // transition is already inside dq1/domega).
    G.template block<3, 3>(vel, GYRO_NOISE) = velocityByQ1 * orientationByGyro;
    // The gyroscope bias acts as a negated gyroscope input.
    F.template block<3, 3>(vel, bga) = -G.template block<3, 3>(vel, GYRO_NOISE);
    F.template block<4, 3>(ori, bga) = -orientationByGyro;
}

template <int N>
void EKFInertialImpl<N>::propagateCovariance(bool meanFrozen, Eigen::MatrixXd &covariance) {
    const MatrixN &F = transitionMatrix;
    const NoiseInput &G = noiseInputMatrix;
    const int moving = listTransitionEntries();
    if (!multiplyInertialSparse(covariance, moving)) {
        auto inertial = covariance.template topLeftCorner<N, N>();
        productScratch.noalias() = F * inertial;
        inertial.noalias() = productScratch * F.transpose();
        noiseProductScratch.noalias() = G * processNoise;
        inertial.noalias() += noiseProductScratch * G.transpose();
    }

    // With F the identity the cross-covariances stay as they are.
    const int rest = fullStateSize - N;
    if (meanFrozen || rest == 0) return;
    // Both products read the values from before the step (the covariance need
    // not be exactly symmetric). F is the identity plus a few blocks, so the
    // products run over its non-zero entries only: the same sums without
    // their zero terms.
    multiplyLowerLeft(covariance, rest, moving);
    multiplyUpperRight(covariance, rest, moving);
}

namespace inertial_products {

// The non-zero entries of a row or column, in order: their indices and
// values; returns how many.
template <class Vector>
int gatherNonZeros(const Vector &vector, int *indices, double *values) {
    int count = 0;
    for (Eigen::Index i = 0; i < vector.size(); ++i) {
        if (vector(i) == 0.0) continue;
        indices[count] = int(i);
        values[count++] = vector(i);
    }
    return count;
}

} // namespace inertial_products

template <int N>
int EKFInertialImpl<N>::listTransitionEntries() {
    const MatrixN &F = transitionMatrix;
    int count = 0;
    int moving = 0;
    for (int row = 0; row < N; ++row) {
        rowStart[row] = count;
        count += inertial_products::gatherNonZeros(F.row(row), entryColumns.data() + count,
                                                   entryValues.data() + count);
        const bool identityRow = count == rowStart[row] + 1 && entryColumns[rowStart[row]] == row &&
                                 entryValues[rowStart[row]] == 1.0;
        if (identityRow) {
            identityRows[row - moving] = row;
        } else {
            movingRows[moving++] = row;
        }
    }
    rowStart[N] = count;
    return moving;
}

namespace inertial_products {

// target[i] = sum over e of values[e] source[columns[e] stride + i], from
// zero in e order, for i below length. Eight entries at a time stay in
// registers over all the terms.
inline void sumColumns(const double *source, Eigen::Index stride, int length, const int *columns,
                       const double *values, int count, double *target) {
    int i = 0;
    for (; i + 8 <= length; i += 8) {
        TransitionLanes s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        for (int e = 0; e < count; ++e) {
            const double *x = source + columns[e] * stride + i;
            const double v = values[e];
            TransitionLanes x0, x1, x2, x3;
            std::memcpy(&x0, x, sizeof x0);
            std::memcpy(&x1, x + 2, sizeof x1);
            std::memcpy(&x2, x + 4, sizeof x2);
            std::memcpy(&x3, x + 6, sizeof x3);
            s0 += v * x0;
            s1 += v * x1;
            s2 += v * x2;
            s3 += v * x3;
        }
        std::memcpy(target + i, &s0, sizeof s0);
        std::memcpy(target + i + 2, &s1, sizeof s1);
        std::memcpy(target + i + 4, &s2, sizeof s2);
        std::memcpy(target + i + 6, &s3, sizeof s3);
    }
    for (; i + 2 <= length; i += 2) {
        TransitionLanes sum = {0.0, 0.0};
        for (int e = 0; e < count; ++e) {
            TransitionLanes x;
            std::memcpy(&x, source + columns[e] * stride + i, sizeof x);
            sum += values[e] * x;
        }
        std::memcpy(target + i, &sum, sizeof sum);
    }
    for (; i < length; ++i) {
        double sum = 0.0;
        for (int e = 0; e < count; ++e) sum += values[e] * source[columns[e] * stride + i];
        target[i] = sum;
    }
}

// x = 0 + 1 x for length entries: what a sum over an identity row of F gives.
inline void passThrough(double *x, int length) {
    const TransitionLanes zero = {0.0, 0.0};
    int i = 0;
    for (; i + 2 <= length; i += 2) {
        TransitionLanes v;
        std::memcpy(&v, x + i, sizeof v);
        v = zero + 1.0 * v;
        std::memcpy(x + i, &v, sizeof v);
    }
    for (; i < length; ++i) x[i] = 0.0 + 1.0 * x[i];
}

} // namespace inertial_products

template <int N>
void EKFInertialImpl<N>::combineColumns(const double *source, Eigen::Index stride, int length,
                                        int moving, double *out) const {
    // Column k of out (length long) = sum of F(r, c) source column c for the
    // k-th moving row r.
    for (int k = 0; k < moving; ++k) {
        const int row = movingRows[k];
        const int first = rowStart[row];
        inertial_products::sumColumns(source, stride, length, entryColumns.data() + first,
                                      entryValues.data() + first, rowStart[row + 1] - first,
                                      out + static_cast<Eigen::Index>(k) * length);
    }
}

template <int N>
bool EKFInertialImpl<N>::multiplyInertialSparse(Eigen::MatrixXd &covariance, int moving) {
    // Eigen's SSE2 products of these fixed sizes sum every entry in k order
    // from zero, without fused multiply-adds, and add a product to its target
    // last: over the non-zero entries of F, G and Q alone the sums are the
    // same, as long as no skipped zero meets an infinity or a NaN.
    if constexpr (!SPARSE_INERTIAL_PRODUCTS) {
        return false;
    } else {
        const MatrixN &F = transitionMatrix;
        const NoiseInput &G = noiseInputMatrix;
        const NoiseCovariance &Q = processNoise;
        auto inertial = covariance.template topLeftCorner<N, N>();
        if (!F.allFinite() || !G.allFinite() || !Q.allFinite() || !inertial.allFinite()) {
            return false;
        }
        // (F P)^T column i = sum of F(i, c) P^T column c: P's rows as columns.
        MatrixN &transposed = transposedScratch;
        transposed = inertial.transpose();
        MatrixN &leftProductTransposed = productTransposedScratch;
        combineColumns(transposed.data(), N, N, moving, leftProductTransposed.data());
        for (int k = moving; k-- > 0;) {
            leftProductTransposed.col(movingRows[k]) = leftProductTransposed.col(k);
        }
        for (int k = 0; k < N - moving; ++k) {
            const int row = identityRows[k];
            leftProductTransposed.col(row) = transposed.col(row);
            inertial_products::passThrough(leftProductTransposed.col(row).data(), N);
        }
        MatrixN &leftProduct = productScratch;
        leftProduct = leftProductTransposed.transpose();
        // G Q column k = sum of Q(m, k) G column m.
        NoiseInput &noiseProduct = noiseProductScratch;
        std::array<int, NOISE_SIZE> columns;
        std::array<double, NOISE_SIZE> values;
        for (int k = 0; k < NOISE_SIZE; ++k) {
            const int count = inertial_products::gatherNonZeros(Q.col(k), columns.data(), values.data());
            inertial_products::sumColumns(G.data(), N, N, columns.data(), values.data(), count,
                                          noiseProduct.col(k).data());
        }
        if (!leftProduct.allFinite() || !noiseProduct.allFinite()) return false;
        // (F P) F^T column j = sum of F(j, c) (F P) column c; then + (G Q) G^T
        // column j = sum of G(j, k) (G Q) column k.
        const Eigen::Index stride = covariance.outerStride();
        double *target = covariance.data();
        combineColumns(leftProduct.data(), N, N, moving, transposed.data());
        for (int k = 0; k < moving; ++k) {
            std::memcpy(target + movingRows[k] * stride, transposed.col(k).data(),
                        sizeof(double) * N);
        }
        for (int k = 0; k < N - moving; ++k) {
            const int row = identityRows[k];
            std::memcpy(target + row * stride, leftProduct.col(row).data(), sizeof(double) * N);
            inertial_products::passThrough(target + row * stride, N);
        }
        Eigen::Matrix<double, N, 1> noiseColumn;
        for (int j = 0; j < N; ++j) {
            const int count = inertial_products::gatherNonZeros(G.row(j), columns.data(), values.data());
            inertial_products::sumColumns(noiseProduct.data(), N, N, columns.data(), values.data(),
                                          count, noiseColumn.data());
            double *column = target + j * stride;
            for (int i = 0; i < N; ++i) column[i] += noiseColumn[i];
        }
        return true;
    }
}

template <int N>
void EKFInertialImpl<N>::multiplyLowerLeft(Eigen::MatrixXd &covariance, int rest, int moving) {
    // (L F^T) column r = sum of F(r, c) L column c. A column of an identity
    // row of F is 0 + 1 x, in place; the others need the old columns and go
    // through the scratch.
    const Eigen::Index stride = covariance.outerStride();
    double *lowerLeft = covariance.data() + N;
    combineColumns(lowerLeft, stride, rest, moving, crossScratch.data());
    for (int k = 0; k < moving; ++k) {
        std::memcpy(lowerLeft + movingRows[k] * stride, crossScratch.col(k).data(),
                    sizeof(double) * rest);
    }
    for (int k = 0; k < N - moving; ++k) {
        inertial_products::passThrough(lowerLeft + identityRows[k] * stride, rest);
    }
}

template <int N>
void EKFInertialImpl<N>::multiplyUpperRight(Eigen::MatrixXd &covariance, int rest, int moving) {
    // (F U) column j = F times U column j. U's rows, laid out as columns,
    // take the same products as the lower left's columns.
    const Eigen::Index stride = covariance.outerStride();
    double *upperRight = covariance.data() + N * stride;
    double *rows = upperRowsScratch.data();
    int j = 0;
    for (; j + 2 <= rest; j += 2) {
        const double *in = upperRight + j * stride;
        for (int c = 0; c < N; ++c) {
            const TransitionLanes pair = {in[c], in[c + stride]};
            std::memcpy(rows + c * rest + j, &pair, sizeof pair);
        }
    }
    for (; j < rest; ++j) {
        const double *in = upperRight + j * stride;
        for (int c = 0; c < N; ++c) rows[c * rest + j] = in[c];
    }
    combineColumns(rows, rest, rest, moving, crossScratch.data());
    const double *sums = crossScratch.data();
    for (j = 0; j < rest; ++j) {
        double *in = upperRight + j * stride;
        for (int k = 0; k < moving; ++k) {
            in[movingRows[k]] = sums[static_cast<Eigen::Index>(k) * rest + j];
        }
        for (int k = 0; k < N - moving; ++k) {
            const int row = identityRows[k];
            in[row] = 0.0 + 1.0 * in[row];
        }
    }
}

} // namespace odometry

#endif
