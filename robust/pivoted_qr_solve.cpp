#include "robust/pivoted_qr_solve.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/QR>

#include "util/eigen_sum_order.hpp"

namespace robust {
namespace {

constexpr int ROWS = 6;
constexpr int COLS = 5;

constexpr bool EIGEN_SUMS_IN_PAIRS = util::EIGEN_SUMS_IN_SSE2_PAIRS;

// Larger entries could overflow the squared column norms; the comparisons of
// the pivot search would then meet NaNs, whose outcome depends on the order.
constexpr double LARGEST_ENTRY = 1e100;

// Column-major: column j is q[j].
using Columns = double[COLS][ROWS];

// Eigen's sum of COUNT >= 1 terms over a run whose length is known at run
// time only: two lanes over pairs of terms (two pairs a step), the lanes
// added, then the terms left over one by one. The lengths here are
// constants, so that every loop unrolls.
template <int COUNT> double pairedSum(const double *terms) {
    if constexpr (COUNT < 2) {
        return terms[0];
    } else {
        double lane0 = terms[0], lane1 = terms[1];
        int end = 2;
        if constexpr (COUNT >= 4) {
            double next0 = terms[2], next1 = terms[3];
            constexpr int END2 = COUNT / 4 * 4;
            for (int i = 4; i < END2; i += 4) {
                lane0 += terms[i];
                lane1 += terms[i + 1];
                next0 += terms[i + 2];
                next1 += terms[i + 3];
            }
            lane0 += next0;
            lane1 += next1;
            end = COUNT / 2 * 2;
            if constexpr (COUNT / 2 * 2 > END2) {
                lane0 += terms[END2];
                lane1 += terms[END2 + 1];
            }
        }
        double sum = lane0 + lane1;
        for (int i = end; i < COUNT; ++i) sum += terms[i];
        return sum;
    }
}

// The norm of a whole column, a fixed six-vector: three pairs summed as
// p0 + (p1 + p2), then the two lanes.
double columnNorm(const double *c) {
    const double lane0 = c[0] * c[0] + (c[2] * c[2] + c[4] * c[4]);
    const double lane1 = c[1] * c[1] + (c[3] * c[3] + c[5] * c[5]);
    return std::sqrt(lane0 + lane1);
}

template <int COUNT> double runNorm(const double *v) {
    double squares[COUNT];
    for (int i = 0; i < COUNT; ++i) squares[i] = v[i] * v[i];
    return std::sqrt(pairedSum<COUNT>(squares));
}

// H = I - tau (1, v) (1, v)^T applied to the run w of LENGTH entries; v
// holds LENGTH - 1.
template <int LENGTH> void reflect(const double *v, double tau, double *w) {
    if (tau == 0.0) return;
    double products[LENGTH - 1];
    for (int i = 0; i < LENGTH - 1; ++i) products[i] = v[i] * w[i + 1];
    double t = pairedSum<LENGTH - 1>(products);
    t = t + w[0];
    w[0] = w[0] - tau * t;
    for (int i = 1; i < LENGTH; ++i) w[i] = w[i] - t * (tau * v[i - 1]);
}

struct PivotedQr {
    Columns q;
    double tau[COLS];
    int indices[COLS];
    int nonzeroPivots = COLS;
    double maxPivot = 0.0;
};

// The column from row k on (LENGTH entries) becomes beta e1 and its
// reflector below.
template <int LENGTH> double makeReflector(double *column, double &tau) {
    double *tail = column + 1;
    double squares[LENGTH - 1];
    for (int i = 0; i < LENGTH - 1; ++i) squares[i] = tail[i] * tail[i];
    const double tailSquaredNorm = pairedSum<LENGTH - 1>(squares);
    const double c0 = column[0];
    if (tailSquaredNorm <= std::numeric_limits<double>::min()) {
        tau = 0.0;
        for (int i = 0; i < LENGTH - 1; ++i) tail[i] = 0.0;
        return c0;
    }
    double beta = std::sqrt(c0 * c0 + tailSquaredNorm);
    if (c0 >= 0.0) beta = -beta;
    const double divisor = c0 - beta;
    for (int i = 0; i < LENGTH - 1; ++i) tail[i] = tail[i] / divisor;
    tau = (beta - c0) / beta;
    return beta;
}

// After step K, the norms of the columns right of it lose their row K;
// a norm that has lost too much accuracy is computed again.
template <int K> void downdateNorms(const Columns &q, double *updated, double *direct) {
    const double threshold = std::sqrt(std::numeric_limits<double>::epsilon());
    for (int j = K + 1; j < COLS; ++j) {
        if (updated[j] == 0.0) continue;
        double temp = std::abs(q[j][K]) / updated[j];
        temp = (1.0 + temp) * (1.0 - temp);
        temp = temp < 0.0 ? 0.0 : temp;
        const double ratio = updated[j] / direct[j];
        if (temp * (ratio * ratio) <= threshold) {
            direct[j] = runNorm<ROWS - K - 1>(q[j] + K + 1);
            updated[j] = direct[j];
        } else {
            updated[j] *= std::sqrt(temp);
        }
    }
}

// Step K of the decomposition: the pivot column, its reflector, the
// reflector applied to the columns right of it, their norms.
template <int K>
void decompositionStep(PivotedQr &f, double thresholdHelper, double *updated, double *direct,
                       int *swaps) {
    int biggest = K;
    for (int j = K + 1; j < COLS; ++j) {
        if (updated[j] > updated[biggest]) biggest = j;
    }
    const double biggestSquared = updated[biggest] * updated[biggest];
    if (f.nonzeroPivots == COLS && biggestSquared < thresholdHelper * double(ROWS - K)) {
        f.nonzeroPivots = K;
    }
    swaps[K] = biggest;
    if (biggest != K) {
        for (int i = 0; i < ROWS; ++i) std::swap(f.q[K][i], f.q[biggest][i]);
        std::swap(updated[K], updated[biggest]);
        std::swap(direct[K], direct[biggest]);
    }
    constexpr int LENGTH = ROWS - K;
    const double beta = makeReflector<LENGTH>(f.q[K] + K, f.tau[K]);
    f.q[K][K] = beta;
    if (std::abs(beta) > f.maxPivot) f.maxPivot = std::abs(beta);
    for (int j = K + 1; j < COLS; ++j) reflect<LENGTH>(f.q[K] + K + 1, f.tau[K], f.q[j] + K);
    if constexpr (K + 1 < COLS) downdateNorms<K>(f.q, updated, direct);
}

void decompose(PivotedQr &f) {
    double updated[COLS], direct[COLS];
    for (int k = 0; k < COLS; ++k) {
        direct[k] = columnNorm(f.q[k]);
        updated[k] = direct[k];
    }
    double largest = updated[0];
    for (int k = 1; k < COLS; ++k) largest = std::max(largest, updated[k]);
    const double scaled = largest * std::numeric_limits<double>::epsilon();
    const double thresholdHelper = scaled * scaled / double(ROWS);

    int swaps[COLS];
    decompositionStep<0>(f, thresholdHelper, updated, direct, swaps);
    decompositionStep<1>(f, thresholdHelper, updated, direct, swaps);
    decompositionStep<2>(f, thresholdHelper, updated, direct, swaps);
    decompositionStep<3>(f, thresholdHelper, updated, direct, swaps);
    decompositionStep<4>(f, thresholdHelper, updated, direct, swaps);
    for (int k = 0; k < COLS; ++k) f.indices[k] = k;
    for (int k = 0; k < COLS; ++k) std::swap(f.indices[k], f.indices[swaps[k]]);
}

int rank(const PivotedQr &f) {
    const double threshold =
        std::abs(f.maxPivot) * (std::numeric_limits<double>::epsilon() * double(COLS));
    int result = 0;
    for (int i = 0; i < f.nonzeroPivots; ++i) result += std::abs(f.q[i][i]) > threshold;
    return result;
}

void solve(const PivotedQr &f, const Eigen::Matrix<double, 6, 1> &b,
           Eigen::Matrix<double, 5, 1> *x) {
    x->setZero();
    const int n = f.nonzeroPivots;
    if (n == 0) return;
    static_assert(ROWS == 6 && COLS == 5, "the steps below are written out for six by five");
    double c[ROWS];
    for (int i = 0; i < ROWS; ++i) c[i] = b(i);
    // Q^T b with the first n reflectors.
    if (n > 0) reflect<6>(f.q[0] + 1, f.tau[0], c);
    if (n > 1) reflect<5>(f.q[1] + 2, f.tau[1], c + 1);
    if (n > 2) reflect<4>(f.q[2] + 3, f.tau[2], c + 2);
    if (n > 3) reflect<3>(f.q[3] + 4, f.tau[3], c + 3);
    if (n > 4) reflect<2>(f.q[4] + 5, f.tau[4], c + 4);
    // The upper triangle, from the last row up; a zero stays as it is.
    for (int i = n - 1; i >= 0; --i) {
        if (c[i] == 0.0) continue;
        c[i] /= f.q[i][i];
        for (int m = 0; m < i; ++m) c[m] = c[m] - c[i] * f.q[i][m];
    }
    for (int i = 0; i < n; ++i) (*x)(f.indices[i]) = c[i];
}

bool takesOwnPath(const Eigen::Matrix<double, 6, 5> &a, const Eigen::Matrix<double, 6, 1> &b) {
    if (!EIGEN_SUMS_IN_PAIRS || !b.allFinite()) return false;
    for (int k = 0; k < ROWS * COLS; ++k) {
        if (!(std::abs(a.data()[k]) <= LARGEST_ENTRY)) return false;
    }
    return true;
}

} // namespace

int solvePivotedQr(const Eigen::Matrix<double, 6, 5> &a, const Eigen::Matrix<double, 6, 1> &b,
                   Eigen::Matrix<double, 5, 1> *x) {
    if (!takesOwnPath(a, b)) return solvePivotedQrWithEigen(a, b, x);
    PivotedQr f;
    for (int j = 0; j < COLS; ++j) {
        for (int i = 0; i < ROWS; ++i) f.q[j][i] = a(i, j);
    }
    decompose(f);
    solve(f, b, x);
    return rank(f);
}

int solvePivotedQrWithEigen(const Eigen::Matrix<double, 6, 5> &a,
                            const Eigen::Matrix<double, 6, 1> &b, Eigen::Matrix<double, 5, 1> *x) {
    const Eigen::ColPivHouseholderQR<Eigen::Matrix<double, 6, 5>> qr(a);
    *x = qr.solve(b);
    return static_cast<int>(qr.rank());
}

} // namespace robust
