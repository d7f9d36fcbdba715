/*
 * Multiplies pairs of a residual's Jacobian blocks and hands each product to a SchurMatrix.
 * selectHessianKernel turns the row count and the range of block widths into an enum value, and
 * addHessianBlocks dispatches that value to a template instance with matching sizes. The fixed and
 * bounded kernels map the blocks in place inside the column-major stacked matrix, while the
 * dynamic one copies them into the caller's work storage. Selection and dispatch have to agree,
 * because a fixed kernel takes its row count from the enum value and not from the `rows` argument.
 */
#include "least_squares/solver/hessian_kernels.hpp"

#include "util/error.hpp"

namespace aft {
namespace {

// Widest block of the kernels with a fixed row count and a width bound.
constexpr int MAX_KERNEL_WIDTH = 9;

template <class T>
using Stacked = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// Fixed R x W blocks (uniform width).
template <class T, int R, int W>
void uniformKernel(const Stacked<T> &stacked, const std::vector<JacobianColumnBlock> &blocks,
                   SchurMatrix &matrix) {
    using Block = Eigen::Map<const Eigen::Matrix<T, R, W>, 0, Eigen::OuterStride<>>;
    const Eigen::OuterStride<> stride(stacked.rows());
    for (const JacobianColumnBlock &p : blocks) {
        // Columns lie stacked.rows() elements apart, which may exceed R. With 15 stacked rows, a 3
        // x 3 block at column 6 starts at element 90 and its next column at 105; a stride of R
        // would read the wrong entries.
        const Block jp(stacked.data() + Eigen::Index(p.column) * stacked.rows(), stride);
        for (const JacobianColumnBlock &q : blocks) {
            // Keeps the lower block triangle, diagonal included: offsets 0, 3 and 9 leave six of
            // nine pairs. Two blocks sharing an offset pass in both orders, so both cross products
            // reach that diagonal block, as the full product requires.
            if (p.offset < q.offset) continue;
            const Block jq(stacked.data() + Eigen::Index(q.column) * stacked.rows(), stride);
            Eigen::Matrix<T, W, W> product;
            product.noalias() = jp.transpose().lazyProduct(jq);
            matrix.addBlock(p.offset, q.offset, MatrixBlockView<T>{product.data(), W, W});
        }
    }
}

// The R x width block at `column` of the stacked Jacobian, in fixed-capacity
// form. A single row is a row vector whose elements lie one stacked column apart.
template <class T, int R>
auto boundedBlock(const Stacked<T> &stacked, int column, int width) {
    const T *data = stacked.data() + Eigen::Index(column) * stacked.rows();
    // Eigen rejects a column-major type for a row vector, so one row needs a type of its own, and
    // the step between columns becomes its inner stride.
    if constexpr (R == 1) {
        using Row = Eigen::Matrix<T, 1, Eigen::Dynamic, Eigen::RowMajor, 1, MAX_KERNEL_WIDTH>;
        return Eigen::Map<const Row, 0, Eigen::InnerStride<>>(data, 1, width,
                                                               Eigen::InnerStride<>(stacked.rows()));
    } else {
        using Block = Eigen::Matrix<T, R, Eigen::Dynamic, 0, R, MAX_KERNEL_WIDTH>;
        return Eigen::Map<const Block, 0, Eigen::OuterStride<>>(data, R, width,
                                                                 Eigen::OuterStride<>(stacked.rows()));
    }
}

// R rows, blocks of any width up to MAX_KERNEL_WIDTH, in fixed-capacity storage.
template <class T, int R>
void boundedKernel(const Stacked<T> &stacked, const std::vector<JacobianColumnBlock> &blocks,
                   SchurMatrix &matrix) {
    using Product = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, 0, MAX_KERNEL_WIDTH, MAX_KERNEL_WIDTH>;
    for (const JacobianColumnBlock &p : blocks) {
        const auto jp = boundedBlock<T, R>(stacked, p.column, p.width);
        for (const JacobianColumnBlock &q : blocks) {
            if (p.offset < q.offset) continue;
            const auto jq = boundedBlock<T, R>(stacked, q.column, q.width);
            Product product(p.width, q.width);
            product.noalias() = jp.transpose().lazyProduct(jq);
            // Eigen packs a bounded matrix by its runtime row count, not its capacity, so the
            // product is contiguous, as MatrixBlockView expects. The view points at a local and
            // must not outlive this call.
            matrix.addBlock(p.offset, q.offset, MatrixBlockView<T>{product.data(), p.width, q.width});
        }
    }
}

template <class T>
void dynamicKernel(const Stacked<T> &stacked, int rows, const std::vector<JacobianColumnBlock> &blocks,
                   SchurMatrix &matrix, HessianKernelWork<T> &work) {
    for (const JacobianColumnBlock &p : blocks) {
        // Copied once per p and reused for every q. Taking only the first `rows` rows keeps
        // whatever lies below them in a taller stacked matrix out of the product.
        work.left = stacked.block(0, p.column, rows, p.width);
        for (const JacobianColumnBlock &q : blocks) {
            if (p.offset < q.offset) continue;
            work.right = stacked.block(0, q.column, rows, q.width);
            work.product.noalias() = work.left.transpose() * work.right;
            matrix.addBlock(p.offset, q.offset, MatrixBlockView<T>{work.product.data(), p.width, q.width});
        }
    }
}

} // namespace

HessianKernel selectHessianKernel(int rows, int widest, int narrowest) {
    if (widest <= 0) return HessianKernel::None;
    // -1 stands for mixed widths and matches no width test. Two rows with widths 1 to 3 therefore
    // give Rows2, and nine rows with widths 3 to 9 give Dynamic. The exact-width tests for 2 and 3
    // rows come first, since the bounded tests below would also accept width 3.
    const int uniform = narrowest == widest ? widest : -1;
    if (rows == 2 && uniform == 3) return HessianKernel::Rows2Width3;
    if (rows == 3 && uniform == 3) return HessianKernel::Rows3Width3;
    if (rows == 2 && widest <= MAX_KERNEL_WIDTH) return HessianKernel::Rows2;
    if (rows == 3 && widest <= MAX_KERNEL_WIDTH) return HessianKernel::Rows3;
    if (rows == 15 && widest <= MAX_KERNEL_WIDTH) return HessianKernel::Rows15;
    if (rows == 26 && widest <= MAX_KERNEL_WIDTH) return HessianKernel::Rows26;
    if (rows == 1 && widest <= MAX_KERNEL_WIDTH) return HessianKernel::Rows1;
    if (rows == 9 && uniform == 9) return HessianKernel::Rows9Width9;
    if (rows == 6 && uniform == 3) return HessianKernel::Rows6Width3;
    return HessianKernel::Dynamic;
}

template <class T>
void addHessianBlocks(HessianKernel kernel, const Stacked<T> &stacked, int rows,
                      const std::vector<JacobianColumnBlock> &blocks, SchurMatrix &matrix,
                      HessianKernelWork<T> &work) {
    // Leaves before the row check, so a residual without blocks may come with a stacked matrix
    // that was never sized for it.
    if (kernel == HessianKernel::None) return;
    // Guards only the `rows` argument. The fixed kernels read as many rows as their name says, so
    // `kernel` must have been selected for this same row count and these blocks.
    TERVALO_CHECK(rows <= stacked.rows());
    switch (kernel) {
    case HessianKernel::None: return;
    case HessianKernel::Rows2Width3:
    case HessianKernel::Rows2:
        // The hottest residuals (reprojections, with or without the time
        // shift): every product in one call, without a call per block.
        return matrix.addTwoRowProducts(StackedJacobianView<T>{stacked.data(), stacked.rows(), blocks.data(),
                                                               static_cast<int>(blocks.size())});
    case HessianKernel::Rows3Width3: return uniformKernel<T, 3, 3>(stacked, blocks, matrix);
    case HessianKernel::Rows3: return boundedKernel<T, 3>(stacked, blocks, matrix);
    case HessianKernel::Rows15: return boundedKernel<T, 15>(stacked, blocks, matrix);
    case HessianKernel::Rows26: return boundedKernel<T, 26>(stacked, blocks, matrix);
    case HessianKernel::Rows1: return boundedKernel<T, 1>(stacked, blocks, matrix);
    case HessianKernel::Rows9Width9: return uniformKernel<T, 9, 9>(stacked, blocks, matrix);
    case HessianKernel::Rows6Width3: return uniformKernel<T, 6, 3>(stacked, blocks, matrix);
    case HessianKernel::Dynamic: return dynamicKernel(stacked, rows, blocks, matrix, work);
    }
}

template void addHessianBlocks(HessianKernel, const Eigen::MatrixXf &, int, const std::vector<JacobianColumnBlock> &,
                               SchurMatrix &, HessianKernelWork<float> &);
template void addHessianBlocks(HessianKernel, const Eigen::MatrixXd &, int, const std::vector<JacobianColumnBlock> &,
                               SchurMatrix &, HessianKernelWork<double> &);

} // namespace aft
