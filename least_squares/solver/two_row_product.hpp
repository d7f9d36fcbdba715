#ifndef TERVALO_LEAST_SQUARES_SOLVER_TWO_ROW_PRODUCT_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_TWO_ROW_PRODUCT_HPP

// aft::addTwoRowProduct: J_p^T J_q of two Jacobian rows, added into a
// column-major window of the normal matrix. Each element is a_0 b_0 + a_1 b_1
// in the Jacobian's precision U, the one addition the general product makes
// too, converted to the matrix's precision T and then added: the bits of
// computing the product block first and adding it afterwards. Widths 3 and 1
// (the reprojections' blocks and the time shift) are written out, with the
// left block's values read once into locals: the window may not alias the
// Jacobian, so the compiler would otherwise reload them after every store.
// Stateless; included by the Schur matrix's implementation only.

#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace aft {
namespace twoRow {

// jp, jq: the first element of each block (row 0; row 1 follows), columns
// `stride` apart. P, Q: widths known at compile time, or -1 for p, q.
template <class T, class U, int P, int Q>
inline void accumulate(const U *jp, const U *jq, std::int64_t stride, int p, int q, T *target,
                       std::int64_t targetStride) {
    const int pWidth = P > 0 ? P : p, qWidth = Q > 0 ? Q : q;
    for (int j = 0; j < qWidth; ++j) {
        const U b0 = jq[j * stride], b1 = jq[j * stride + 1];
        T *column = target + j * targetStride;
        for (int i = 0; i < pWidth; ++i) column[i] += T(jp[i * stride] * b0 + jp[i * stride + 1] * b1);
    }
}

// The left block of width 3 (row 0, row 1 of each column) in locals.
template <class U>
struct ThreeColumns {
    U a00, a01, a10, a11, a20, a21;

    ThreeColumns(const U *jp, std::int64_t stride)
        : a00(jp[0]), a01(jp[1]), a10(jp[stride]), a11(jp[stride + 1]), a20(jp[2 * stride]),
          a21(jp[2 * stride + 1]) {}

    // Column j of the window += [a_i0 b0 + a_i1 b1]_i, as accumulate does.
    template <class T>
    void addColumn(U b0, U b1, T *column) const {
        column[0] += T(a00 * b0 + a01 * b1);
        column[1] += T(a10 * b0 + a11 * b1);
        column[2] += T(a20 * b0 + a21 * b1);
    }
};

#if defined(__SSE2__)
// accumulate<3, Q> in double, two rows of a window column per instruction:
// the lanes multiply and add as the scalar lines do (a_i0 b0 + a_i1 b1,
// then added to the window), so the bits are theirs.
template <int Q>
[[gnu::always_inline]] inline void accumulateThreeWidePacked(const double *jp, const double *jq, std::int64_t stride,
                                                             double *target, std::int64_t targetStride) {
    const __m128d c0 = _mm_loadu_pd(jp), c1 = _mm_loadu_pd(jp + stride), c2 = _mm_loadu_pd(jp + 2 * stride);
    // Row 0 and row 1 of the block's first two columns: (a00, a10), (a01, a11).
    const __m128d row0 = _mm_unpacklo_pd(c0, c1), row1 = _mm_unpackhi_pd(c0, c1);
    for (int j = 0; j < Q; ++j) {
        const __m128d b = _mm_loadu_pd(jq + j * stride);
        const __m128d b0 = _mm_unpacklo_pd(b, b), b1 = _mm_unpackhi_pd(b, b);
        double *column = target + j * targetStride;
        const __m128d top = _mm_add_pd(_mm_mul_pd(row0, b0), _mm_mul_pd(row1, b1));
        _mm_storeu_pd(column, _mm_add_pd(_mm_loadu_pd(column), top));
        // (a20 b0, a21 b1), summed in that order.
        const __m128d last = _mm_mul_pd(c2, b);
        column[2] += _mm_cvtsd_f64(_mm_add_sd(last, _mm_unpackhi_pd(last, last)));
    }
}
#endif

// accumulate<3, Q> for Q = 3 or 1.
template <class T, class U, int Q>
inline void accumulateThreeWide(const U *jp, const U *jq, std::int64_t stride, T *target,
                                std::int64_t targetStride) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double> && std::is_same_v<U, double>) {
        return accumulateThreeWidePacked<Q>(jp, jq, stride, target, targetStride);
    }
#endif
    const ThreeColumns<U> a(jp, stride);
    a.addColumn(jq[0], jq[1], target);
    if constexpr (Q == 3) {
        a.addColumn(jq[stride], jq[stride + 1], target + targetStride);
        a.addColumn(jq[2 * stride], jq[2 * stride + 1], target + 2 * targetStride);
    }
}

// accumulate<1, 3>: one row of the window.
template <class T, class U>
inline void accumulateOneByThree(const U *jp, const U *jq, std::int64_t stride, T *target,
                                 std::int64_t targetStride) {
    const U a0 = jp[0], a1 = jp[1];
    const U b00 = jq[0], b01 = jq[1], b10 = jq[stride], b11 = jq[stride + 1], b20 = jq[2 * stride],
            b21 = jq[2 * stride + 1];
    target[0] += T(a0 * b00 + a1 * b01);
    target[targetStride] += T(a0 * b10 + a1 * b11);
    target[2 * targetStride] += T(a0 * b20 + a1 * b21);
}

// J_p^T J_p: element (i, j) is a_i0 a_j0 + a_i1 a_j1 and (j, i) the same
// products with their factors swapped, which rounds alike; so the lower
// triangle is computed and each value added at both places.
template <class T, class U, int P>
inline void accumulateSquare(const U *jp, std::int64_t stride, int p, T *target, std::int64_t targetStride) {
    const int width = P > 0 ? P : p;
    for (int j = 0; j < width; ++j) {
        const U b0 = jp[j * stride], b1 = jp[j * stride + 1];
        T *column = target + j * targetStride;
        column[j] += T(b0 * b0 + b1 * b1);
        for (int i = j + 1; i < width; ++i) {
            const T value = T(jp[i * stride] * b0 + jp[i * stride + 1] * b1);
            column[i] += value;
            target[i * targetStride + j] += value;
        }
    }
}

// accumulateSquare<3> with the block in locals.
template <class T, class U>
inline void accumulateThreeSquare(const U *jp, std::int64_t stride, T *target, std::int64_t targetStride) {
#if defined(__SSE2__)
    // In double the whole square as a product with itself: element (j, i)
    // is (i, j)'s products with their factors swapped, the same bits.
    if constexpr (std::is_same_v<T, double> && std::is_same_v<U, double>) {
        return accumulateThreeWidePacked<3>(jp, jp, stride, target, targetStride);
    }
#endif
    const ThreeColumns<U> a(jp, stride);
    T *column0 = target, *column1 = target + targetStride, *column2 = target + 2 * targetStride;
    column0[0] += T(a.a00 * a.a00 + a.a01 * a.a01);
    const T v10 = T(a.a10 * a.a00 + a.a11 * a.a01);
    column0[1] += v10;
    column1[0] += v10;
    const T v20 = T(a.a20 * a.a00 + a.a21 * a.a01);
    column0[2] += v20;
    column2[0] += v20;
    column1[1] += T(a.a10 * a.a10 + a.a11 * a.a11);
    const T v21 = T(a.a20 * a.a10 + a.a21 * a.a11);
    column1[2] += v21;
    column2[1] += v21;
    column2[2] += T(a.a20 * a.a20 + a.a21 * a.a21);
}

} // namespace twoRow

// J_p^T J_p of one block (p wide) into its diagonal window.
template <class T, class U>
[[gnu::always_inline]] inline void addTwoRowSquare(const U *jp, std::int64_t stride, int p, T *target, std::int64_t targetStride) {
    if (p == 3) return twoRow::accumulateThreeSquare<T, U>(jp, stride, target, targetStride);
    twoRow::accumulateSquare<T, U, -1>(jp, stride, p, target, targetStride);
}

template <class T, class U>
[[gnu::always_inline]] inline void addTwoRowProduct(const U *jp, const U *jq, std::int64_t stride, int p, int q, T *target,
                             std::int64_t targetStride) {
    if (p == 3 && q == 3) return twoRow::accumulateThreeWide<T, U, 3>(jp, jq, stride, target, targetStride);
    if (p == 3 && q == 1) return twoRow::accumulateThreeWide<T, U, 1>(jp, jq, stride, target, targetStride);
    if (p == 1 && q == 3) return twoRow::accumulateOneByThree<T, U>(jp, jq, stride, target, targetStride);
    if (p == 1 && q == 1) return twoRow::accumulate<T, U, 1, 1>(jp, jq, stride, 1, 1, target, targetStride);
    twoRow::accumulate<T, U, -1, -1>(jp, jq, stride, p, q, target, targetStride);
}

} // namespace aft

#endif
