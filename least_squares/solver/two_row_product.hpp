#ifndef TERVALO_LEAST_SQUARES_SOLVER_TWO_ROW_PRODUCT_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_TWO_ROW_PRODUCT_HPP

// aft::addTwoRowProduct: J_p^T J_q of two Jacobian rows, added into a
// column-major window of the normal matrix. Each element is a_0 b_0 + a_1 b_1
// in the Jacobian's precision U, the one addition the general product makes
// too, converted to the matrix's precision T and then added: the bits of
// computing the product block first and adding it afterwards. Widths 3 and 1
// (the reprojections' blocks and the time shift) are unrolled. Stateless;
// included by the Schur matrix's implementation only.

#include <cstdint>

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

} // namespace twoRow

// J_p^T J_p of one block (p wide) into its diagonal window.
template <class T, class U>
inline void addTwoRowSquare(const U *jp, std::int64_t stride, int p, T *target, std::int64_t targetStride) {
    if (p == 3) return twoRow::accumulateSquare<T, U, 3>(jp, stride, 3, target, targetStride);
    twoRow::accumulateSquare<T, U, -1>(jp, stride, p, target, targetStride);
}

template <class T, class U>
inline void addTwoRowProduct(const U *jp, const U *jq, std::int64_t stride, int p, int q, T *target,
                             std::int64_t targetStride) {
    if (p == 3 && q == 3) return twoRow::accumulate<T, U, 3, 3>(jp, jq, stride, 3, 3, target, targetStride);
    if (p == 3 && q == 1) return twoRow::accumulate<T, U, 3, 1>(jp, jq, stride, 3, 1, target, targetStride);
    if (p == 1 && q == 3) return twoRow::accumulate<T, U, 1, 3>(jp, jq, stride, 1, 3, target, targetStride);
    if (p == 1 && q == 1) return twoRow::accumulate<T, U, 1, 1>(jp, jq, stride, 1, 1, target, targetStride);
    twoRow::accumulate<T, U, -1, -1>(jp, jq, stride, p, q, target, targetStride);
}

} // namespace aft

#endif
