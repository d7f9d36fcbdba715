#ifndef TERVALO_LEAST_SQUARES_SOLVER_MATRIX_BLOCK_VIEW_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_MATRIX_BLOCK_VIEW_HPP

// aft::MatrixBlockView<T>: a read-only view of a contiguous column-major
// block, the form in which normal-equation blocks travel into the Schur
// matrix and its block store. It points into the caller's storage and is
// valid during the call that receives it.

namespace aft {

template <class T>
struct MatrixBlockView {
    const T *data = nullptr;
    int rows = 0;
    int cols = 0;
};

} // namespace aft

#endif
