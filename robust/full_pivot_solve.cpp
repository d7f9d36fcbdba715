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
constexpr int PAIRS = N / 2;
// The right-hand sides' rows, two columns to a vector.
using Rows = Pair[N][PAIRS];

Pair broadcast(double value) { return Pair{value, value}; }

struct FullPivotLu {
    Matrix lu;
    int rowSwaps[N];
    int columnSwaps[N];
    int nonzeroPivots = N;
    double maxPivot = 0.0;
};

// The biggest |entry| of the corner from (k, k), the first of equals in
// column order; a NaN in the first place stays chosen.
double biggestInCorner(const Matrix &lu, int k, int &row, int &column) {
    double biggest = std::abs(lu(k, k));
    row = k;
    column = k;
    for (int j = k; j < N; ++j) {
        for (int i = j == k ? k + 1 : k; i < N; ++i) {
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

// column[i] -= r * pivotColumn[i] from row `first` on, two rows at a time.
void eliminateBelow(const double *pivotColumn, double r, int first, double *column) {
    const Pair factor = broadcast(r);
    int i = first;
    for (; i + 1 < N; i += 2) {
        Pair value, pivot;
        std::memcpy(&value, column + i, sizeof(value));
        std::memcpy(&pivot, pivotColumn + i, sizeof(pivot));
        value -= factor * pivot;
        std::memcpy(column + i, &value, sizeof(value));
    }
    for (; i < N; ++i) column[i] -= r * pivotColumn[i];
}

void decompose(FullPivotLu &f) {
    Matrix &lu = f.lu;
    for (int k = 0; k < N; ++k) {
        int row = k, column = k;
        const double biggest = biggestInCorner(lu, k, row, column);
        if (biggest == 0.0) {
            f.nonzeroPivots = k;
            for (int i = k; i < N; ++i) f.rowSwaps[i] = f.columnSwaps[i] = i;
            break;
        }
        if (biggest > f.maxPivot) f.maxPivot = biggest;
        f.rowSwaps[k] = row;
        f.columnSwaps[k] = column;
        if (row != k) lu.row(k).swap(lu.row(row));
        if (column != k) lu.col(k).swap(lu.col(column));
        const double pivot = lu(k, k);
        for (int i = k + 1; i < N; ++i) lu(i, k) /= pivot;
        if (k == N - 1) break;
        const double *pivotColumn = &lu(0, k);
        for (int j = k + 1; j < N; ++j) eliminateBelow(pivotColumn, lu(k, j), k + 1, &lu(0, j));
    }
}

// Pivots above Eigen's threshold, relative to the largest.
int rank(const FullPivotLu &f) {
    const double threshold =
        std::abs(f.maxPivot) * (std::numeric_limits<double>::epsilon() * static_cast<double>(N));
    int count = 0;
    for (int i = 0; i < f.nonzeroPivots; ++i) count += std::abs(f.lu(i, i)) > threshold;
    return count;
}

// A permutation's indices from transpositions, as Eigen applies them on the
// right (rows backwards, columns forwards).
void indicesFromSwaps(const int *swaps, bool backwards, int *indices) {
    for (int i = 0; i < N; ++i) indices[i] = i;
    for (int step = 0; step < N; ++step) {
        const int k = backwards ? N - 1 - step : step;
        std::swap(indices[k], indices[swaps[k]]);
    }
}

// Solves the first n rows in place with the unit lower (lower) or upper
// triangle of lu. Each panel is solved row by row; the rows beyond it then
// lose a sum over the panel's columns started from zero, as Eigen's block
// kernel accumulates it.
void solveLowerUnit(const Matrix &lu, int n, Rows &x) {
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

void solveUpper(const Matrix &lu, int n, Rows &x) {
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
    FullPivotLu f;
    f.lu = a;
    decompose(f);
    Matrix x = Matrix::Zero();
    const int n = rank(f);
    if (n == 0) return x;
    int rowOrder[N], columnOrder[N];
    indicesFromSwaps(f.rowSwaps, true, rowOrder);
    indicesFromSwaps(f.columnSwaps, false, columnOrder);
    Rows c;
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

} // namespace robust
