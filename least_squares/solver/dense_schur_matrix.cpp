// DenseSchurMatrix<T>: the Schur matrix with a dense reduced system and a
// dense coupling between eliminated and reduced variables (rows: eliminated
// scalars, columns: reduced scalars). Each point block is factored twice per
// solve (once to eliminate, once to back-substitute), with the same damping;
// the block solver never fails, so neither does the elimination.

#include "least_squares/solver/schur_matrix_base.hpp"
#include "least_squares/solver/two_row_product.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace aft {
namespace {

template <class T>
class DenseSchurMatrix : public SchurMatrixBase<T, DenseSchurMatrix<T>> {
    using Base = SchurMatrixBase<T, DenseSchurMatrix<T>>;
    friend Base;

public:
    using typename Base::Matrix;
    using typename Base::Vector;
    using Solver = typename NestedBlockStore<T>::Solver;

private:
    Matrix &coupling() { return coupling_; }

    void resizeEliminated(int eliminated, int reduced) {
        Base::resizeMatrix(coupling_, eliminated, reduced);
        Base::resizeVector(eliminatedWork_, eliminated);
    }

    template <class U>
    void addBlockRouted(int row, int col, const MatrixBlockView<U> &block) {
        TERVALO_CHECK(block.rows >= 0 && block.cols >= 0 && (block.data != nullptr || block.rows * block.cols == 0));
        windowOf(row, col, block.rows, block.cols).add(block);
    }

    // Each pair's product straight into its window; negated: each product
    // subtracted instead (the square in full). A matrix element takes at
    // most one product per residual block, so the order of the pairs does
    // not change the bits: blocks of distinct offsets go by offset, with the
    // checks made once per block.
    template <class U, bool negated = false>
    void addTwoRowRouted(const StackedJacobianView<U> &jacobian) {
        if constexpr (!negated) {
            if (isReprojectionLayout(jacobian)) return addReprojectionLayout(jacobian);
            if (jacobian.count >= 0 && jacobian.count <= MAX_SORTED_BLOCKS) return addTwoRowSorted(jacobian);
        }
        addTwoRowInPairOrder<U, negated>(jacobian);
    }

    // The pairs in addBlock's order (p outer, q inner).
    template <class U, bool negated>
    void addTwoRowInPairOrder(const StackedJacobianView<U> &jacobian) {
        TERVALO_CHECK(jacobian.count >= 0 && (jacobian.data != nullptr || jacobian.count == 0));
        const JacobianColumnBlock *end = jacobian.blocks + jacobian.count;
        for (const JacobianColumnBlock *p = jacobian.blocks; p != end; ++p) {
            TERVALO_CHECK(p->width >= 0 && p->width <= MAX_TWO_ROW_WIDTH && p->column >= 0);
            const U *jp = jacobian.data + std::int64_t(p->column) * jacobian.stride;
            for (const JacobianColumnBlock *q = jacobian.blocks; q != end; ++q) {
                if (p->offset < q->offset) continue;
                const U *jq = jacobian.data + std::int64_t(q->column) * jacobian.stride;
                const Window window = windowOf(p->offset, q->offset, p->width, q->width);
                if constexpr (negated) {
                    for (int c = 0; c < q->width; ++c) {
                        const U b0 = jq[c * jacobian.stride], b1 = jq[c * jacobian.stride + 1];
                        T *column = window.data + c * window.stride;
                        for (int r = 0; r < p->width; ++r) {
                            column[r] -= T(jp[r * jacobian.stride] * b0 + jp[r * jacobian.stride + 1] * b1);
                        }
                    }
                } else if (p == q) {
                    addTwoRowSquare(jp, jacobian.stride, p->width, window.data, window.stride);
                } else {
                    addTwoRowProduct(jp, jq, jacobian.stride, p->width, q->width, window.data, window.stride);
                }
            }
        }
    }

    using Window = typename NestedBlockStore<T>::Window;

    // The blocks by offset; blocks sharing an offset go in pair order. The
    // diagonal windows are asked for in block order, as in pair order, so
    // the store's blocks appear in the same order.
    template <class U>
    void addTwoRowSorted(const StackedJacobianView<U> &jacobian) {
        const int count = jacobian.count;
        TERVALO_CHECK(jacobian.data != nullptr || count == 0);
        const int n = this->reduced();
        const JacobianColumnBlock *sorted[MAX_SORTED_BLOCKS];
        for (int i = 0; i < count; ++i) {
            const JacobianColumnBlock *block = jacobian.blocks + i;
            // The checks windowOf makes of every pair the block takes part in.
            TERVALO_CHECK(block->width >= 0 && block->width <= MAX_TWO_ROW_WIDTH && block->column >= 0 &&
                          block->offset >= 0);
            TERVALO_CHECK(block->offset + block->width <= (block->offset < n ? n : this->total()));
            int k = i;
            for (; k > 0 && sorted[k - 1]->offset > block->offset; --k) sorted[k] = sorted[k - 1];
            if (k > 0 && sorted[k - 1]->offset == block->offset) return addTwoRowInPairOrder<U, false>(jacobian);
            sorted[k] = block;
        }
        const std::int64_t stride = jacobian.stride;
        for (int i = 0; i < count; ++i) {
            const JacobianColumnBlock &p = jacobian.blocks[i];
            const Window diagonal = this->store().accumulator(p.offset, p.offset, p.width, p.width);
            addTwoRowSquare(jacobian.data + std::int64_t(p.column) * stride, stride, p.width, diagonal.data,
                            diagonal.stride);
        }
        for (int i = 1; i < count; ++i) {
            const JacobianColumnBlock &p = *sorted[i];
            const U *jp = jacobian.data + std::int64_t(p.column) * stride;
            for (int j = 0; j < i; ++j) {
                const JacobianColumnBlock &q = *sorted[j];
                const Window window = belowDiagonal(p, q, n);
                addTwoRowProduct(jp, jacobian.data + std::int64_t(q.column) * stride, stride, p.width, q.width,
                                 window.data, window.stride);
            }
        }
    }

    // A reprojection's Jacobian (most blocks of every pass): key-frame
    // position, orientation, map point, time shift, each three wide but the
    // shift; the point eliminated, the others reduced, apart and in that
    // order. Anything else, out of bounds included, takes the general path.
    template <class U>
    bool isReprojectionLayout(const StackedJacobianView<U> &jacobian) const {
        if (jacobian.count != 4 || jacobian.data == nullptr) return false;
        const JacobianColumnBlock *b = jacobian.blocks;
        if (b[0].width != 3 || b[1].width != 3 || b[2].width != 3 || b[3].width != 1) return false;
        if (b[0].column < 0 || b[1].column < 0 || b[2].column < 0 || b[3].column < 0) return false;
        const int n = this->reduced();
        return b[0].offset >= 0 && b[0].offset + 3 <= b[1].offset && b[1].offset + 3 <= b[3].offset &&
               b[3].offset + 1 <= n && b[2].offset >= n && b[2].offset + 3 <= this->total();
    }

    // addTwoRowSorted for that layout with the widths fixed: the same
    // windows in the same order (each used before the next is asked for, as
    // a new diagonal block may move the others) and the same products.
    template <class U>
    void addReprojectionLayout(const StackedJacobianView<U> &jacobian) {
        const JacobianColumnBlock *b = jacobian.blocks;
        const std::int64_t stride = jacobian.stride;
        const U *position = jacobian.data + std::int64_t(b[0].column) * stride;
        const U *orientation = jacobian.data + std::int64_t(b[1].column) * stride;
        const U *point = jacobian.data + std::int64_t(b[2].column) * stride;
        const U *shift = jacobian.data + std::int64_t(b[3].column) * stride;
        const int pointRow = b[2].offset - this->reduced();
        NestedBlockStore<T> &store = this->store();
        Window w = store.accumulator(b[0].offset, b[0].offset, 3, 3);
        twoRow::accumulateThreeSquare<T, U>(position, stride, w.data, w.stride);
        w = store.accumulator(b[1].offset, b[1].offset, 3, 3);
        twoRow::accumulateThreeSquare<T, U>(orientation, stride, w.data, w.stride);
        w = store.accumulator(b[2].offset, b[2].offset, 3, 3);
        twoRow::accumulateThreeSquare<T, U>(point, stride, w.data, w.stride);
        w = store.accumulator(b[3].offset, b[3].offset, 1, 1);
        twoRow::accumulateSquare<T, U, 1>(shift, stride, 1, w.data, w.stride);
        w = this->reducedWindow(b[1].offset, b[0].offset, 3);
        twoRow::accumulateThreeWide<T, U, 3>(orientation, position, stride, w.data, w.stride);
        w = this->reducedWindow(b[3].offset, b[0].offset, 3);
        twoRow::accumulateOneByThree<T, U>(shift, position, stride, w.data, w.stride);
        w = this->reducedWindow(b[3].offset, b[1].offset, 3);
        twoRow::accumulateOneByThree<T, U>(shift, orientation, stride, w.data, w.stride);
        const Eigen::Index rows = coupling_.rows();
        T *coupled = coupling_.data() + pointRow;
        twoRow::accumulateThreeWide<T, U, 3>(point, position, stride, coupled + Eigen::Index(b[0].offset) * rows, rows);
        twoRow::accumulateThreeWide<T, U, 3>(point, orientation, stride, coupled + Eigen::Index(b[1].offset) * rows,
                                             rows);
        twoRow::accumulateThreeWide<T, U, 1>(point, shift, stride, coupled + Eigen::Index(b[3].offset) * rows, rows);
    }

    // windowOf for p's rows and q's columns, q's offset below p's, both
    // blocks checked.
    [[gnu::always_inline]] Window belowDiagonal(const JacobianColumnBlock &p, const JacobianColumnBlock &q, int n) {
        if (q.offset >= n) return this->store().accumulator(p.offset, q.offset, p.width, q.width);
        if (p.offset < n) {
            return this->reducedWindow(p.offset, q.offset, q.width);
        }
        return {coupling_.data() + Eigen::Index(q.offset) * coupling_.rows() + (p.offset - n), coupling_.rows()};
    }

    // Where the rows x cols block at (row, col), row >= col, accumulates.
    Window windowOf(int row, int col, int rows, int cols) {
        const int n = this->reduced();
        if (row == col || (row >= n && col >= n)) return this->store().accumulator(row, col, rows, cols);
        // Strictly below the diagonal, against a reduced column; a block
        // never straddles the end of the reduced system.
        TERVALO_CHECK(col >= 0 && col + cols <= n && rows >= 0);
        if (row < n) {
            TERVALO_CHECK(row + rows <= n);
            return this->reducedWindow(row, col, cols);
        }
        TERVALO_CHECK(row + rows <= this->total());
        return {coupling_.data() + Eigen::Index(col) * coupling_.rows() + (row - n), coupling_.rows()};
    }

    // Widest block of a two-row Jacobian given in one call.
    static constexpr int MAX_TWO_ROW_WIDTH = 9;
    // Most blocks of a two-row Jacobian taken in offset order.
    static constexpr int MAX_SORTED_BLOCKS = 8;

    // S -= C^T H_ee^-1 C and r -= C^T H_ee^-1 e, H_ee block by block; the
    // reduced variables' damped diagonal blocks are written into S. Only the
    // reduced columns that some eliminated variable touches take part (a
    // key frame's velocity and biases never meet a point). Each block gives
    // the rows Z_b of its half solve, so C^T H_ee^-1 C = Z^T S Z, S holding
    // the pivots' signs. A map point meets only the key frames of its track,
    // and tracks are contiguous in time: ordered by their first coupled
    // column, the rows fall into tiles whose column span is much narrower
    // than the coupled columns, and each tile is one dense symmetric rank
    // update of the lower half over its span only, mirrored into S.
    bool marginalize(T lambda, NestedBlockStore<T> &store, Matrix &schur, Vector &reducedRhs,
                     const Vector &eliminatedRhs) {
        const int n = this->reduced();
        gatherCoupledColumns();
        const Eigen::Index active = Eigen::Index(activeColumns_.size());
        // Sized here, to the coupled columns; only the spans of the rows
        // listed in rowSpans_ are written and read.
        Base::resizeMatrix(couplingSolved_, coupling_.rows(), active);
        eliminatedWork_.setZero();
        rowSpans_.clear();
        const bool ok = store.forEachBlock([&](int start, const Matrix &block, Solver &solver) {
            const Eigen::Index size = block.rows();
            if (start < n) {
                TERVALO_CHECK(start + size <= n);
                blockScratch_ = block;
                for (Eigen::Index i = 0; i < size; ++i) blockScratch_(i, i) *= T(1) + lambda;
                schur.block(start, start, size, size) = blockScratch_;
                return true;
            }
            const int k = start - n;
            TERVALO_CHECK(k + size <= eliminatedRhs.size());
            if (!solver.compute(block, lambda)) return false;
            halfSolveBlock(solver, k, size);
            solver.halfSolveTo(eliminatedRhs.segment(k, size), eliminatedWork_.segment(k, size));
            return true;
        });
        if (!ok) return false;
        product_.setZero(active, active);
        productRhs_.setZero(active);
        accumulateTiles();
        for (Eigen::Index b = 0; b < active; ++b) {
            const int column = activeColumns_[std::size_t(b)];
            schur(column, column) -= product_(b, b);
            for (Eigen::Index a = b + 1; a < active; ++a) {
                const int row = activeColumns_[std::size_t(a)];
                schur(row, column) -= product_(a, b);
                schur(column, row) -= product_(a, b);
            }
            reducedRhs(column) -= productRhs_(b);
        }
        eliminatedWork_ = eliminatedRhs;
        return true;
    }

    // The half solve of the eliminated block at row k over the band columns
    // its rows touch (outside them the result is zero too) and over the
    // shared tail, and the band span and pivot sign of each of its rows. A
    // small block's rows share the block's span; the rows of a large one
    // (the dense group) are narrowed to their own nonzeros, as its factor
    // mixes only some of its rows.
    void halfSolveBlock(Solver &solver, int k, Eigen::Index size) {
        const Eigen::Index tail = compact_.cols() - bandColumns_;
        const auto rows = compact_.middleRows(k, size);
        Eigen::Index first = 0;
        Eigen::Index end = bandColumns_;
        while (first < end && isZeroColumn(rows.col(first))) ++first;
        while (end > first && isZeroColumn(rows.col(end - 1))) --end;
        if (end == first && tail == 0) return;
        if (tail > 0) solver.halfSolveTo(rows.rightCols(tail), couplingSolved_.block(k, bandColumns_, size, tail));
        if (end == first) {
            for (Eigen::Index i = 0; i < size; ++i) rowSpans_.push_back({solver.pivot(i) < T(0), 0, 0, k + i});
            return;
        }
        auto solved = couplingSolved_.block(k, first, size, end - first);
        solver.halfSolveTo(rows.middleCols(first, end - first), solved);
        for (Eigen::Index i = 0; i < size; ++i) {
            Eigen::Index rowFirst = first;
            Eigen::Index rowEnd = end;
            if (size > SMALL_ROWS) {
                while (rowFirst < rowEnd && solved(i, rowFirst - first) == T(0)) ++rowFirst;
                while (rowEnd > rowFirst && solved(i, rowEnd - 1 - first) == T(0)) --rowEnd;
                if (rowEnd == rowFirst) rowFirst = rowEnd = 0;
            }
            rowSpans_.push_back({solver.pivot(i) < T(0), rowFirst, rowEnd, k + i});
        }
    }

    template <class Column>
    static bool isZeroColumn(const Column &column) {
        for (Eigen::Index i = 0; i < column.size(); ++i) {
            if (column(i) != T(0)) return false;
        }
        return true;
    }

    // product_ += Z^T S Z and productRhs_ += Z^T S w (w: the half-solved
    // eliminated rhs) in the lower half. The rows, ordered by sign and band
    // span, go in tiles of up to TILE_ROWS rows of one sign; a tile adds its
    // rows' products over the union of their spans and the shared tail.
    void accumulateTiles() {
        std::sort(rowSpans_.begin(), rowSpans_.end(), [](const RowSpan &a, const RowSpan &b) {
            return std::tie(a.negative, a.first, a.end, a.row) < std::tie(b.negative, b.first, b.end, b.row);
        });
        Base::resizeMatrix(tile_, TILE_ROWS, couplingSolved_.cols());
        Base::resizeVector(tileRhs_, TILE_ROWS);
        const Eigen::Index tail = couplingSolved_.cols() - bandColumns_;
        std::size_t next = 0;
        while (next < rowSpans_.size()) {
            const std::size_t begin = next;
            const bool negative = rowSpans_[begin].negative;
            const Eigen::Index first = rowSpans_[begin].first;
            Eigen::Index end = first;
            for (; next < rowSpans_.size() && next - begin < std::size_t(TILE_ROWS); ++next) {
                if (rowSpans_[next].negative != negative) break;
                end = std::max(end, rowSpans_[next].end);
            }
            const Eigen::Index count = Eigen::Index(next - begin);
            const Eigen::Index width = end - first;
            auto z = tile_.topLeftCorner(count, width + tail);
            z.leftCols(width).setZero();
            for (Eigen::Index r = 0; r < count; ++r) {
                const RowSpan &span = rowSpans_[begin + std::size_t(r)];
                z.row(r).segment(span.first - first, span.end - span.first) =
                    couplingSolved_.row(span.row).segment(span.first, span.end - span.first);
                z.row(r).tail(tail) = couplingSolved_.row(span.row).tail(tail);
                tileRhs_(r) = eliminatedWork_(span.row);
            }
            addTile(z, tileRhs_.head(count), first, width, negative ? T(-1) : T(1));
        }
    }

    // The products of one tile's rows z (band columns [first, first +
    // width), then the tail) with weights alpha.
    template <class Tile, class Weights>
    void addTile(const Tile &z, const Weights &w, Eigen::Index first, Eigen::Index width, T alpha) {
        const Eigen::Index tail = z.cols() - width;
        const auto band = z.leftCols(width);
        const auto shared = z.rightCols(tail);
        if (width > 0) {
            product_.block(first, first, width, width).template selfadjointView<Eigen::Lower>().rankUpdate(band.transpose(), alpha);
            productRhs_.segment(first, width).noalias() += alpha * (band.transpose() * w);
        }
        if (tail == 0) return;
        if (width > 0) product_.block(bandColumns_, first, tail, width).noalias() += alpha * (shared.transpose() * band);
        product_.bottomRightCorner(tail, tail).template selfadjointView<Eigen::Lower>().rankUpdate(shared.transpose(), alpha);
        productRhs_.tail(tail).noalias() += alpha * (shared.transpose() * w);
    }

    // The reduced columns with a nonzero coupling entry, and those columns
    // of C. The last of them may be shared parameters (a camera's) that
    // every point meets beyond its track's key frames: the band ends at the
    // last column where a quarter of the rows start a new run of nonzeros,
    // and the tail after it is updated densely, not spanned.
    void gatherCoupledColumns() {
        activeColumns_.clear();
        for (Eigen::Index j = 0; j < coupling_.cols(); ++j) {
            if (!coupling_.col(j).isZero(T(0))) activeColumns_.push_back(int(j));
        }
        const Eigen::Index active = Eigen::Index(activeColumns_.size());
        compact_.resize(coupling_.rows(), active);
        for (Eigen::Index b = 0; b < active; ++b) compact_.col(b) = coupling_.col(activeColumns_[std::size_t(b)]);
        bandColumns_ = active;
        for (Eigen::Index j = active - 1; j >= 1 && j >= active - MAX_TAIL; --j) {
            Eigen::Index starts = 0;
            for (Eigen::Index i = 0; i < compact_.rows(); ++i) starts += compact_(i, j) != T(0) && compact_(i, j - 1) == T(0);
            if (4 * starts >= compact_.rows()) bandColumns_ = j;
        }
    }

    // x_e = H_ee^-1 (e - C x_r), block by block.
    bool backsubstitute(T lambda, NestedBlockStore<T> &store, const Vector &reducedSolution,
                        Vector &eliminatedSolution) {
        const int n = this->reduced();
        activeSolution_.resize(Eigen::Index(activeColumns_.size()));
        for (std::size_t b = 0; b < activeColumns_.size(); ++b) activeSolution_(Eigen::Index(b)) = reducedSolution(activeColumns_[b]);
        eliminatedWork_.noalias() -= compact_ * activeSolution_;
        const bool ok = store.forEachBlock([&](int start, const Matrix &block, Solver &solver) {
            if (start < n) return true;
            const int k = start - n;
            if (!solver.compute(block, lambda)) return false;
            eliminatedWork_.segment(k, block.rows()) = solver.solve(eliminatedWork_.segment(k, block.rows()));
            return true;
        });
        if (!ok) return false;
        eliminatedSolution = eliminatedWork_;
        return true;
    }

    // Rows of the tiles of the symmetric update: enough depth for Eigen's
    // packed kernel, few enough that a tile's span stays near its rows'.
    static constexpr Eigen::Index TILE_ROWS = 32;
    // Blocks above this many rows get each row's own span.
    static constexpr Eigen::Index SMALL_ROWS = 3;
    // An eliminated row of the half-solved coupling: zero outside the
    // coupled columns [first, end); negative: its pivot's sign.
    struct RowSpan {
        bool negative;
        Eigen::Index first, end, row;
    };
    // The most trailing coupled columns taken as shared, and the coupled
    // columns before the shared ones of this solve.
    static constexpr Eigen::Index MAX_TAIL = 16;
    Eigen::Index bandColumns_ = 0;

    Matrix couplingSolved_;
    std::vector<RowSpan> rowSpans_;
    Matrix tile_;
    Vector tileRhs_;
    Matrix coupling_;
    // The coupled reduced columns of this solve, C restricted to them, and
    // the products and step over them.
    std::vector<int> activeColumns_;
    Matrix compact_;
    Matrix product_;
    Vector productRhs_;
    Vector activeSolution_;
    Matrix blockScratch_;
    Vector eliminatedWork_;
};

} // namespace

std::unique_ptr<SchurMatrix> createSchurMatrix(bool singlePrecision) {
    if (singlePrecision) return std::make_unique<DenseSchurMatrix<float>>();
    return std::make_unique<DenseSchurMatrix<double>>();
}

} // namespace aft
