#ifndef TERVALO_ROBUST_REAL_EIGENVALUES_ITERATION_HPP
#define TERVALO_ROBUST_REAL_EIGENVALUES_ITERATION_HPP

// The Hessenberg reduction and the double-shift iteration of
// real_eigenvalues.hpp as templates over the matrix size and the code that
// reflects columns, for real_eigenvalues.cpp and its AVX2 twin only. Every
// name has internal linkage: each of the two files compiles its own copy for
// its own instruction set, and the linker must not merge them.

#include <cmath>
#include <utility>

namespace robust {
namespace {

// Iterations per eigenvalue before the iteration counts as failed; after 10
// and 20 an exceptional shift breaks a cycle.
constexpr int MAX_ITERATIONS = 30;

// Element (i, j), counted from 1 as in the textbook statement of the
// iteration, of a column-major n x n matrix. N > 0 makes the size a constant
// of the compiled code (N = 0: `n` at run time): the index arithmetic folds
// and the loops over whole rows get known bounds, with the same operations
// on the same elements either way.
template <int N> struct OneBased {
    double *a;
    int runtimeSize;
    int size() const { return N > 0 ? N : runtimeSize; }
    double &operator()(int i, int j) const { return a[(i - 1) + (j - 1) * size()]; }
};

double withSignOf(double magnitude, double sign) {
    return sign >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// The shift of one double step from the trailing 2 x 2 block (x, y, w), and
// the row m where the step starts: the lowest one from which the first
// column of the shifted product would be negligible below.
template <int N>
int startOfStep(const OneBased<N> &h, int l, int nn, double x, double y, double w, double &p,
                double &q, double &r) {
    int m = nn - 2;
    for (; m >= l; --m) {
        const double z = h(m, m);
        r = x - z;
        const double s = y - z;
        p = (r * s - w) / h(m + 1, m) + h(m, m + 1);
        q = h(m + 1, m + 1) - z - r - s;
        r = h(m + 2, m + 1);
        const double scale = std::fabs(p) + std::fabs(q) + std::fabs(r);
        if (scale != 0.0) {
            p /= scale;
            q /= scale;
            r /= scale;
        }
        if (m == l) break;
        const double u = std::fabs(h(m, m - 1)) * (std::fabs(q) + std::fabs(r));
        const double v =
            std::fabs(p) * (std::fabs(h(m - 1, m - 1)) + std::fabs(z) + std::fabs(h(m + 1, m + 1)));
        if (u + v == v) break;
    }
    return m;
}

// Two doubles as one register (SSE2 on x86-64, NEON on ARM): element-wise
// products and sums round exactly as the scalar ones.
using Pair = double __attribute__((vector_size(16)));

Pair loadPair(const double *p) {
    Pair v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

void storePair(double *p, Pair v) { __builtin_memcpy(p, &v, sizeof v); }

// The reflector of one double step applied from the left to rows k, k + 1
// (and k + 2 with THREE_ROWS), columns k..nn. The columns are independent:
// pairs of them share one register per row.
template <bool THREE_ROWS, int N>
void reflectRows(const OneBased<N> &h, int k, int nn, double q, double r, double x, double y,
                 double z) {
    int j = k;
    for (; j + 1 <= nn; j += 2) {
        const Pair a{h(k, j), h(k, j + 1)};
        const Pair b{h(k + 1, j), h(k + 1, j + 1)};
        Pair t = a + q * b;
        if (THREE_ROWS) {
            const Pair c{h(k + 2, j), h(k + 2, j + 1)};
            t += r * c;
            const Pair cNew = c - t * z;
            h(k + 2, j) = cNew[0];
            h(k + 2, j + 1) = cNew[1];
        }
        const Pair bNew = b - t * y;
        const Pair aNew = a - t * x;
        h(k + 1, j) = bNew[0];
        h(k + 1, j + 1) = bNew[1];
        h(k, j) = aNew[0];
        h(k, j + 1) = aNew[1];
    }
    for (; j <= nn; ++j) {
        double t = h(k, j) + q * h(k + 1, j);
        if (THREE_ROWS) {
            t += r * h(k + 2, j);
            h(k + 2, j) -= t * z;
        }
        h(k + 1, j) -= t * y;
        h(k, j) -= t * x;
    }
}

// The same reflector from the right to columns k, k + 1 (and k + 2), rows
// i..last. The rows are independent and adjacent in memory, so pairs of
// them go through one register each.
template <bool THREE_ROWS, int N>
void reflectColumnPairs(const OneBased<N> &h, int i, int last, int k, double q, double r,
                        double x, double y, double z) {
    for (; i + 1 <= last; i += 2) {
        double *c0 = &h(i, k);
        double *c1 = &h(i, k + 1);
        Pair t = x * loadPair(c0) + y * loadPair(c1);
        if (THREE_ROWS) {
            double *c2 = &h(i, k + 2);
            t += z * loadPair(c2);
            storePair(c2, loadPair(c2) - t * r);
        }
        storePair(c1, loadPair(c1) - t * q);
        storePair(c0, loadPair(c0) - t);
    }
    for (; i <= last; ++i) {
        double t = x * h(i, k) + y * h(i, k + 1);
        if (THREE_ROWS) {
            t += z * h(i, k + 2);
            h(i, k + 2) -= t * r;
        }
        h(i, k + 1) -= t * q;
        h(i, k) -= t;
    }
}

// The portable column reflector: all rows in pairs.
struct PairColumns {
    template <bool THREE_ROWS, int N>
    static void reflect(const OneBased<N> &h, int l, int last, int k, double q, double r,
                        double x, double y, double z) {
        reflectColumnPairs<THREE_ROWS>(h, l, last, k, q, r, x, y, z);
    }

    // target[j] += y * source[j] for j below count (the two do not overlap).
    static void addScaledColumn(double *target, const double *source, double y, int count) {
        for (int j = 0; j < count; ++j) target[j] += y * source[j];
    }
};

// One Francis double step on rows and columns l..nn, starting at row m with
// the first column (p, q, r) of the shifted product.
template <typename Columns, int N>
void doubleStep(const OneBased<N> &h, int l, int m, int nn, double p, double q, double r) {
    for (int i = m + 2; i <= nn; ++i) {
        h(i, i - 2) = 0.0;
        if (i != m + 2) h(i, i - 3) = 0.0;
    }
    double x = 0.0;
    for (int k = m; k <= nn - 1; ++k) {
        if (k != m) {
            p = h(k, k - 1);
            q = h(k + 1, k - 1);
            r = k != nn - 1 ? h(k + 2, k - 1) : 0.0;
            x = std::fabs(p) + std::fabs(q) + std::fabs(r);
            if (x != 0.0) {
                p /= x;
                q /= x;
                r /= x;
            }
        }
        const double s = withSignOf(std::sqrt(p * p + q * q + r * r), p);
        if (s == 0.0) continue;
        if (k == m) {
            if (l != m) h(k, k - 1) = -h(k, k - 1);
        } else {
            h(k, k - 1) = -s * x;
        }
        p += s;
        x = p / s;
        const double y = q / s;
        const double z = r / s;
        q /= p;
        r /= p;
        const int last = nn < k + 3 ? nn : k + 3;
        if (k != nn - 1) {
            reflectRows<true>(h, k, nn, q, r, x, y, z);
            Columns::template reflect<true>(h, l, last, k, q, r, x, y, z);
        } else {
            reflectRows<false>(h, k, nn, q, r, x, y, z);
            Columns::template reflect<false>(h, l, last, k, q, r, x, y, z);
        }
    }
}

template <typename Columns, int N> void reduce(const OneBased<N> &h) {
    const int n = h.size();
    for (int m = 2; m < n; ++m) {
        double x = 0.0;
        int pivot = m;
        for (int j = m; j <= n; ++j) {
            if (std::fabs(h(j, m - 1)) > std::fabs(x)) {
                x = h(j, m - 1);
                pivot = j;
            }
        }
        if (pivot != m) {
            for (int j = m - 1; j <= n; ++j) std::swap(h(pivot, j), h(m, j));
            for (int j = 1; j <= n; ++j) std::swap(h(j, pivot), h(j, m));
        }
        if (x == 0.0) continue;
        for (int i = m + 1; i <= n; ++i) {
            double y = h(i, m - 1);
            if (y == 0.0) continue;
            y /= x;
            h(i, m - 1) = 0.0;
            for (int j = m; j <= n; ++j) h(i, j) -= y * h(m, j);
            Columns::addScaledColumn(&h(1, m), &h(1, i), y, n);
        }
    }
}

template <typename Columns, int N>
bool eigenvalues(const OneBased<N> &h, double *real, double *imaginary) {
    const int n = h.size();
    double norm = 0.0;
    for (int i = 1; i <= n; ++i) {
        for (int j = i > 1 ? i - 1 : 1; j <= n; ++j) norm += std::fabs(h(i, j));
    }
    int nn = n;
    // Shifts taken out by the exceptional steps, added back to the eigenvalues.
    double shift = 0.0;
    while (nn >= 1) {
        int iterations = 0;
        int l = 1;
        do {
            // The lowest negligible subdiagonal element splits the matrix.
            for (l = nn; l >= 2; --l) {
                double s = std::fabs(h(l - 1, l - 1)) + std::fabs(h(l, l));
                if (s == 0.0) s = norm;
                if (std::fabs(h(l, l - 1)) + s == s) {
                    h(l, l - 1) = 0.0;
                    break;
                }
            }
            double x = h(nn, nn);
            if (l == nn) {
                real[nn - 1] = x + shift;
                imaginary[nn - 1] = 0.0;
                --nn;
                continue;
            }
            double y = h(nn - 1, nn - 1);
            double w = h(nn, nn - 1) * h(nn - 1, nn);
            if (l == nn - 1) {
                // A 2 x 2 block: two real eigenvalues or a complex pair.
                const double p = 0.5 * (y - x);
                const double q = p * p + w;
                double z = std::sqrt(std::fabs(q));
                x += shift;
                if (q >= 0.0) {
                    z = p + withSignOf(z, p);
                    real[nn - 2] = real[nn - 1] = x + z;
                    if (z != 0.0) real[nn - 1] = x - w / z;
                    imaginary[nn - 2] = imaginary[nn - 1] = 0.0;
                } else {
                    real[nn - 2] = real[nn - 1] = x + p;
                    imaginary[nn - 2] = z;
                    imaginary[nn - 1] = -z;
                }
                nn -= 2;
                continue;
            }
            if (iterations == MAX_ITERATIONS) return false;
            if (iterations == 10 || iterations == 20) {
                shift += x;
                for (int i = 1; i <= nn; ++i) h(i, i) -= x;
                const double s = std::fabs(h(nn, nn - 1)) + std::fabs(h(nn - 1, nn - 2));
                y = x = 0.75 * s;
                w = -0.4375 * s * s;
            }
            ++iterations;
            double p = 0.0, q = 0.0, r = 0.0;
            const int m = startOfStep(h, l, nn, x, y, w, p, q, r);
            doubleStep<Columns>(h, l, m, nn, p, q, r);
        } while (l < nn - 1);
    }
    return true;
}

} // namespace
} // namespace robust

#endif
