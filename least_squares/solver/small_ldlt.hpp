#ifndef TERVALO_LEAST_SQUARES_SOLVER_SMALL_LDLT_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_SMALL_LDLT_HPP

// aft::SmallLdlt<T>: the LDLT factorisation (symmetric pivoting, lower
// triangle) of a block of at most 3 rows, in fixed-size loops. It picks the
// pivots Eigen::LDLT picks and performs Eigen's floating-point operations in
// Eigen's order, so its factor, solve and half solve are bit for bit those of
// Eigen::LDLT on the same block; it only drops the dynamic-size machinery,
// which dominated the cost of eliminating a map point. A value owned by its
// user (one Solver of the nested block store); one thread at a time.

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Core>

#include "util/error.hpp"

namespace aft {

template <class T>
class SmallLdlt {
public:
    static constexpr int MAX_ROWS = 3;

    // Factors the n x n column-major block at data (column stride `stride`),
    // reading its lower triangle only, with its diagonal multiplied by
    // diagonalScale first.
    void compute(const T *data, int n, Eigen::Index stride, T diagonalScale = T(1)) {
        TERVALO_CHECK(n >= 0 && n <= MAX_ROWS);
        n_ = n;
        for (int c = 0; c < n; ++c) {
            for (int r = 0; r < n; ++r) a_[c][r] = data[c * stride + r];
        }
        for (int i = 0; i < n; ++i) a_[i][i] *= diagonalScale;
        for (int k = 0; k < MAX_ROWS; ++k) transpositions_[k] = k;
        if (n == 2) factor<2>();
        if (n == 3) factor<3>();
    }

    int rows() const { return n_; }
    // Pivot i (the element of D).
    T pivot(int i) const { return a_[i][i]; }

    // dst <- |D^+|^(1/2) L^-1 P src for rows() x cols column-major src and
    // dst (column strides srcStride, dstStride; they may be the same
    // storage), a zero row for a pivot not above the smallest normal number.
    // Column by column, each entry through Eigen's operations in Eigen's
    // order.
    void halfSolve(const T *src, Eigen::Index srcStride, T *dst, Eigen::Index dstStride, Eigen::Index cols) const {
        switch (n_) {
        case 1: halfSolveColumns<1>(src, srcStride, dst, dstStride, cols); break;
        case 2: halfSolveColumns<2>(src, srcStride, dst, dstStride, cols); break;
        case 3: halfSolveColumns<3>(src, srcStride, dst, dstStride, cols); break;
        default: break;
        }
    }

    void halfSolveInPlace(T *x, Eigen::Index cols, Eigen::Index stride) const { halfSolve(x, stride, x, stride, cols); }

    // In place: x <- P^T L^-T D^+ L^-1 P x, zero components for pivots not
    // above the smallest normal number.
    void solveInPlace(T *x, Eigen::Index cols, Eigen::Index stride) const {
        permute(x, cols, stride, false);
        solveLower(x, cols, stride);
        for (int i = 0; i < n_; ++i) {
            const T d = a_[i][i];
            const bool valid = std::abs(d) > std::numeric_limits<T>::min();
            for (Eigen::Index j = 0; j < cols; ++j) x[j * stride + i] = valid ? x[j * stride + i] / d : T(0);
        }
        // L^T x = y from the last row up, each row's dot product summed from
        // zero in column order.
        for (Eigen::Index j = 0; j < cols; ++j) {
            T *column = x + j * stride;
            for (int k = 0; k < n_; ++k) {
                const int i = n_ - k - 1;
                T b(0);
                for (int s = i + 1; s < n_; ++s) b += a_[i][s] * column[s];
                column[i] = column[i] - b;
            }
        }
        permute(x, cols, stride, true);
    }

private:
    // Eigen's unblocked lower LDLT on the first N rows of a_ (a_[c][r] is
    // row r of column c), N >= 2.
    template <int N>
    void factor() {
        T temp[MAX_ROWS];
        for (int k = 0; k < N; ++k) {
            // The largest diagonal magnitude, the first one of equals.
            int biggest = k;
            T largest = std::abs(a_[k][k]);
            for (int i = k + 1; i < N; ++i) {
                const T value = std::abs(a_[i][i]);
                if (value > largest) {
                    largest = value;
                    biggest = i;
                }
            }
            transpositions_[k] = biggest;
            if (biggest != k) swapInLower(k, biggest, N);
            if (k > 0) {
                for (int j = 0; j < k; ++j) temp[j] = a_[j][j] * a_[j][k];
                T dot = a_[0][k] * temp[0];
                for (int j = 1; j < k; ++j) dot = dot + a_[j][k] * temp[j];
                a_[k][k] -= dot;
                for (int r = k + 1; r < N; ++r) {
                    T product = a_[0][r] * temp[0];
                    for (int j = 1; j < k; ++j) product = product + a_[j][r] * temp[j];
                    a_[k][r] -= product;
                }
            }
            const T pivotValue = a_[k][k];
            const bool valid = std::abs(pivotValue) > T(0);
            if (k == 0 && !valid) {
                // An all-zero diagonal: nothing is factored.
                for (int j = 0; j < N; ++j) transpositions_[j] = j;
                return;
            }
            if (valid) {
                for (int r = k + 1; r < N; ++r) a_[k][r] /= pivotValue;
            }
        }
    }

    // The transpositions become one gather of the source rows, and the
    // factor's values are read into locals once: dst may alias nothing of
    // this object, but the compiler cannot know it.
    template <int N>
    void halfSolveColumns(const T *src, Eigen::Index srcStride, T *dst, Eigen::Index dstStride, Eigen::Index cols) const {
        int from[MAX_ROWS] = {0, 1, 2};
        for (int k = 0; k < N; ++k) {
            if (transpositions_[k] != k) std::swap(from[k], from[transpositions_[k]]);
        }
        T factor[N][N];
        T root[N];
        bool valid[N];
        bool allValid = true;
        for (int i = 0; i < N; ++i) {
            for (int r = 0; r < N; ++r) factor[i][r] = a_[i][r];
            const T magnitude = std::abs(a_[i][i]);
            valid[i] = magnitude > std::numeric_limits<T>::min();
            root[i] = valid[i] ? std::sqrt(magnitude) : T(0);
            allValid = allValid && valid[i];
        }
        for (Eigen::Index j = 0; j < cols; ++j) {
            T v[N];
            for (int i = 0; i < N; ++i) v[i] = src[j * srcStride + from[i]];
            for (int i = 0; i < N; ++i) {
                for (int r = i + 1; r < N; ++r) v[r] -= v[i] * factor[i][r];
            }
            T *column = dst + j * dstStride;
            if (allValid) {
                for (int i = 0; i < N; ++i) column[i] = v[i] / root[i];
            } else {
                for (int i = 0; i < N; ++i) column[i] = valid[i] ? v[i] / root[i] : T(0);
            }
        }
    }

    // Symmetric exchange of rows and columns k < p, touching the lower
    // triangle only.
    void swapInLower(int k, int p, int n) {
        for (int j = 0; j < k; ++j) std::swap(a_[j][k], a_[j][p]);
        for (int r = p + 1; r < n; ++r) std::swap(a_[k][r], a_[p][r]);
        std::swap(a_[k][k], a_[p][p]);
        for (int i = k + 1; i < p; ++i) std::swap(a_[k][i], a_[i][p]);
    }

    // x <- P x (transposed: P^T x).
    void permute(T *x, Eigen::Index cols, Eigen::Index stride, bool transposed) const {
        for (int step = 0; step < n_; ++step) {
            const int k = transposed ? n_ - 1 - step : step;
            const int p = transpositions_[k];
            if (p == k) continue;
            for (Eigen::Index j = 0; j < cols; ++j) std::swap(x[j * stride + k], x[j * stride + p]);
        }
    }

    // x <- L^-1 x, column by column of L: each solved row is taken out of
    // the rows below it at once.
    void solveLower(T *x, Eigen::Index cols, Eigen::Index stride) const {
        for (int i = 0; i < n_; ++i) {
            for (Eigen::Index j = 0; j < cols; ++j) {
                T *column = x + j * stride;
                const T b = column[i];
                for (int r = i + 1; r < n_; ++r) column[r] -= b * a_[i][r];
            }
        }
    }

    int n_ = 0;
    T a_[MAX_ROWS][MAX_ROWS] = {};
    int transpositions_[MAX_ROWS] = {0, 1, 2};
};

} // namespace aft

#endif
