#include "robust/full_pivot_solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <Eigen/LU>

#include "util/eigen_sum_order.hpp"

namespace robust {
namespace {

constexpr int N = 10;
using Matrix = Eigen::Matrix<double, N, N>;

// Eigen's triangular solves work in panels of this many rows (its
// general block kernel's row and column blocks).
constexpr int PANEL = 4;

constexpr bool EIGEN_SUMS_AS_SSE2 = util::EIGEN_SUMS_IN_SSE2_PAIRS;

// Two doubles to a vector: element-wise vector arithmetic rounds as the
// scalar one does, so pairs of columns (or rows) that go through the same
// operations keep their bits.
using Pair = double __attribute__((vector_size(16)));
// The right-hand sides' rows, two columns to a vector.
template <int ROWS, int PAIRS> using Rows = Pair[ROWS][PAIRS];

Pair broadcast(double value) { return Pair{value, value}; }

template <int R, int C> struct FullPivotLu {
    static constexpr int SIZE = R < C ? R : C;
    Eigen::Matrix<double, R, C> lu;
    int rowSwaps[SIZE];
    int columnSwaps[SIZE];
    int nonzeroPivots = SIZE;
    double maxPivot = 0.0;
};

// The biggest |entry| of the corner from (k, k), the first of equals in
// column order; a NaN in the first place stays chosen.
template <int R, int C>
double biggestInCorner(const Eigen::Matrix<double, R, C> &lu, int k, int &row, int &column) {
    double biggest = std::abs(lu(k, k));
    row = k;
    column = k;
    for (int j = k; j < C; ++j) {
        for (int i = j == k ? k + 1 : k; i < R; ++i) {
            const double value = std::abs(lu(i, j));
            if (value > biggest) {
                biggest = value;
                row = i;
                column = j;
            }
        }
    }
    return biggest;
}

// column[i] -= r * pivotColumn[i] for rows [first, R), two rows at a time.
template <int R>
void eliminateBelow(const double *pivotColumn, double r, int first, double *column) {
    const Pair factor = broadcast(r);
    int i = first;
    for (; i + 1 < R; i += 2) {
        Pair value, pivot;
        std::memcpy(&value, column + i, sizeof(value));
        std::memcpy(&pivot, pivotColumn + i, sizeof(pivot));
        value -= factor * pivot;
        std::memcpy(column + i, &value, sizeof(value));
    }
    for (; i < R; ++i) column[i] -= r * pivotColumn[i];
}

template <int R, int C> void decompose(FullPivotLu<R, C> &f) {
    constexpr int SIZE = FullPivotLu<R, C>::SIZE;
    Eigen::Matrix<double, R, C> &lu = f.lu;
    for (int k = 0; k < SIZE; ++k) {
        int row = k, column = k;
        const double biggest = biggestInCorner(lu, k, row, column);
        if (biggest == 0.0) {
            f.nonzeroPivots = k;
            for (int i = k; i < SIZE; ++i) f.rowSwaps[i] = f.columnSwaps[i] = i;
            break;
        }
        if (biggest > f.maxPivot) f.maxPivot = biggest;
        f.rowSwaps[k] = row;
        f.columnSwaps[k] = column;
        if (row != k) lu.row(k).swap(lu.row(row));
        if (column != k) lu.col(k).swap(lu.col(column));
        const double pivot = lu(k, k);
        for (int i = k + 1; i < R; ++i) lu(i, k) /= pivot;
        if (k == SIZE - 1) break;
        const double *pivotColumn = &lu(0, k);
        for (int j = k + 1; j < C; ++j) eliminateBelow<R>(pivotColumn, lu(k, j), k + 1, &lu(0, j));
    }
}

// Pivots above Eigen's threshold, relative to the largest.
template <int R, int C> int rank(const FullPivotLu<R, C> &f) {
    const double threshold =
        std::abs(f.maxPivot) *
        (std::numeric_limits<double>::epsilon() * static_cast<double>(FullPivotLu<R, C>::SIZE));
    int count = 0;
    for (int i = 0; i < f.nonzeroPivots; ++i) count += std::abs(f.lu(i, i)) > threshold;
    return count;
}

// A permutation's indices (of `size` entries) from `count` transpositions,
// as Eigen applies them on the right (rows backwards, columns forwards).
void indicesFromSwaps(const int *swaps, int count, int size, bool backwards, int *indices) {
    for (int i = 0; i < size; ++i) indices[i] = i;
    for (int step = 0; step < count; ++step) {
        const int k = backwards ? count - 1 - step : step;
        std::swap(indices[k], indices[swaps[k]]);
    }
}

// Solves the first n rows in place with the unit lower (lower) or upper
// triangle of lu. Each panel is solved row by row; the rows beyond it then
// lose a sum over the panel's columns started from zero, as Eigen's block
// kernel accumulates it.
void solveLowerUnit(const Matrix &lu, int n, Rows<N, N / 2> &x) {
    constexpr int PAIRS = N / 2;
    for (int k1 = 0; k1 < n; k1 += PANEL) {
        const int width = std::min(n - k1, PANEL);
        for (int i = k1; i < k1 + width; ++i) {
            for (int r = i + 1; r < k1 + width; ++r) {
                const Pair l = broadcast(lu(r, i));
                for (int j = 0; j < PAIRS; ++j) x[r][j] -= x[i][j] * l;
            }
        }
        for (int r = k1 + width; r < n; ++r) {
            Pair sum[PAIRS] = {};
            for (int k = k1; k < k1 + width; ++k) {
                const Pair l = broadcast(lu(r, k));
                for (int j = 0; j < PAIRS; ++j) sum[j] += l * x[k][j];
            }
            for (int j = 0; j < PAIRS; ++j) x[r][j] -= sum[j];
        }
    }
}

template <typename Lu, int ROWS, int PAIRS>
void solveUpper(const Lu &lu, int n, Rows<ROWS, PAIRS> &x) {
    for (int k1 = 0; k1 < n; k1 += PANEL) {
        const int width = std::min(n - k1, PANEL);
        const int start = n - k1 - width;
        for (int i = n - k1 - 1; i >= start; --i) {
            const Pair a = broadcast(1.0 / lu(i, i));
            for (int j = 0; j < PAIRS; ++j) x[i][j] *= a;
            for (int r = start; r < i; ++r) {
                const Pair l = broadcast(lu(r, i));
                for (int j = 0; j < PAIRS; ++j) x[r][j] -= x[i][j] * l;
            }
        }
        for (int r = 0; r < start; ++r) {
            Pair sum[PAIRS] = {};
            for (int k = start; k < start + width; ++k) {
                const Pair l = broadcast(lu(r, k));
                for (int j = 0; j < PAIRS; ++j) sum[j] += l * x[k][j];
            }
            for (int j = 0; j < PAIRS; ++j) x[r][j] -= sum[j];
        }
    }
}

} // namespace

Matrix solveFullPivot(const Matrix &a, const Matrix &b) {
    if (!EIGEN_SUMS_AS_SSE2) return Eigen::FullPivLU<Matrix>(a).solve(b);
    FullPivotLu<N, N> f;
    f.lu = a;
    decompose(f);
    Matrix x = Matrix::Zero();
    const int n = rank(f);
    if (n == 0) return x;
    int rowOrder[N], columnOrder[N];
    indicesFromSwaps(f.rowSwaps, N, N, true, rowOrder);
    indicesFromSwaps(f.columnSwaps, N, N, false, columnOrder);
    constexpr int PAIRS = N / 2;
    Rows<N, PAIRS> c;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < PAIRS; ++j) c[rowOrder[i]][j] = Pair{b(i, 2 * j), b(i, 2 * j + 1)};
    }
    solveLowerUnit(f.lu, N, c);
    solveUpper(f.lu, n, c);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < PAIRS; ++j) {
            x(columnOrder[i], 2 * j) = c[i][j][0];
            x(columnOrder[i], 2 * j + 1) = c[i][j][1];
        }
    }
    return x;
}

bool fivePointKernel(const Eigen::Matrix<double, 5, 9> &a, Eigen::Matrix<double, 9, 4> *basis) {
    constexpr int R = 5, C = 9, DIMENSION = C - R;
    if (!EIGEN_SUMS_AS_SSE2) {
        const Eigen::MatrixXd kernel = Eigen::FullPivLU<Eigen::Matrix<double, R, C>>(a).kernel();
        if (kernel.cols() != DIMENSION) return false;
        *basis = kernel;
        return true;
    }
    FullPivotLu<R, C> f;
    f.lu = a;
    decompose(f);
    // Below full rank the kernel has more columns than the five-point
    // equations can use.
    if (rank(f) != R) return false;
    // Ker A = Q Ker U: the last four columns of U solved against its
    // upper triangle, negated, over the unit vectors of the free columns.
    constexpr int PAIRS = DIMENSION / 2;
    Rows<R, PAIRS> x;
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < PAIRS; ++j) x[i][j] = Pair{f.lu(i, R + 2 * j), f.lu(i, R + 2 * j + 1)};
    }
    solveUpper(f.lu, R, x);
    int columnOrder[C];
    indicesFromSwaps(f.columnSwaps, R, C, false, columnOrder);
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < PAIRS; ++j) {
            (*basis)(columnOrder[i], 2 * j) = -x[i][j][0];
            (*basis)(columnOrder[i], 2 * j + 1) = -x[i][j][1];
        }
    }
    for (int k = 0; k < DIMENSION; ++k) {
        basis->row(columnOrder[R + k]).setZero();
        (*basis)(columnOrder[R + k], k) = 1.0;
    }
    return true;
}

} // namespace robust
