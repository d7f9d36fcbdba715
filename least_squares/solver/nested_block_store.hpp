#ifndef TERVALO_LEAST_SQUARES_SOLVER_NESTED_BLOCK_STORE_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_NESTED_BLOCK_STORE_HPP

// aft::NestedBlockStore<T>: the eliminated part of the Schur matrix's normal
// equations (and the diagonal blocks of its reduced variables): one dense
// block for the dense group of coupled variables, and one diagonal block per
// other variable, keyed by its first scalar index. forEachBlock visits the
// blocks in the order their keys first appeared (reproducible, unlike hash
// order) and lends every visit of a keyed block one reusable Solver that
// damps and factors a block; the dense group has a Solver of its own, which
// keeps its factorisation from one visit to the next while neither the group
// nor the damping changed (a solve eliminates and back-substitutes with one
// factorisation). Clearing keeps all block storage, so refilling a problem of
// the same structure allocates nothing; blocks of up to 3 rows live in
// fixed-capacity storage. Owned by one Schur matrix and used on its owner's thread; the
// Solver is shared by the callbacks of a visit, which must not run
// concurrently.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "least_squares/solver/matrix_block_view.hpp"
#include "least_squares/solver/profile_ldlt.hpp"
#include "least_squares/solver/small_ldlt.hpp"
#include "util/error.hpp"

namespace aft {

template <class T>
class NestedBlockStore {
public:
    using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using SmallMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;

    // Damps a block's diagonal by (1 + lambda) on a copy, factors it by LDLT
    // (symmetric pivoting, lower triangle) and solves with it. A singular or
    // indefinite block is factored all the same: pivots not above the
    // smallest normal number give zero components (Eigen's LDLT rule). A
    // large block whose lower triangle is mostly zeros in front of each
    // row's first nonzero (a block band, as the key frames' chain gives) is
    // factored inside that profile, without pivoting, when it is clearly
    // positive definite; otherwise by the pivoting LDLT as any other. A
    // block of up to 3 rows goes through SmallLdlt, which gives Eigen's LDLT
    // bit for bit without its dynamic-size overhead.
    class Solver {
    public:
        // Always true: the factorisation's own status is not consulted. The
        // dense group's Solver answers a repeated call for the unchanged
        // group and damping from the factorisation it holds.
        bool compute(const Matrix &block, T lambda);
        // The solution for a vector or matrix right-hand side of the block's
        // row count; valid until the next solve on the same path.
        template <class Rhs>
        const Matrix &solve(const Eigen::MatrixBase<Rhs> &rhs) {
            if (path_ == Path::Profile) {
                profileResult_ = rhs;
                profileFactor_.solveInPlace(profileResult_);
                return profileResult_;
            }
            if (path_ == Path::Small) {
                smallResult_ = rhs;
                smallFactor_.solveInPlace(smallResult_.data(), smallResult_.cols(), smallResult_.rows());
                return smallResult_;
            }
            return onLargeFactor(rhs, [&](Matrix &result) { result = largeFactor_.solve(rhs); });
        }
        // Half of a solve, for symmetric products: with the factorisation
        // P^T L D L^T P of the damped block, the rows of
        // |D^+|^(1/2) L^-1 P rhs, so that rhs^T H^-1 rhs = Z^T S Z where S
        // holds the pivots' signs (see pivot). Zero pivots give zero rows,
        // as solve gives zero components. Valid until the next solve.
        template <class Rhs>
        const Matrix &halfSolve(const Eigen::MatrixBase<Rhs> &rhs) {
            if (path_ == Path::Profile) {
                profileResult_ = rhs;
                profileFactor_.halfSolveInPlace(profileResult_);
                return profileResult_;
            }
            if (path_ == Path::Small) {
                smallResult_ = rhs;
                smallFactor_.halfSolveInPlace(smallResult_.data(), smallResult_.cols(), smallResult_.rows());
                return smallResult_;
            }
            return onLargeFactor(rhs, [&](Matrix &result) { halfSolveWith(largeFactor_, rhs, result); });
        }
        // dst = halfSolve(rhs); a small block's half solve reads rhs and
        // writes dst directly, without the intermediate result.
        void halfSolveTo(const Eigen::Ref<const Matrix> &rhs, Eigen::Ref<Matrix> dst) {
            TERVALO_CHECK(dst.rows() == rhs.rows() && dst.cols() == rhs.cols());
            if (path_ == Path::Small) {
                TERVALO_CHECK(rhs.rows() == smallFactor_.rows());
                smallFactor_.halfSolve(rhs.data(), rhs.outerStride(), dst.data(), dst.outerStride(), rhs.cols());
                return;
            }
            dst = halfSolve(rhs);
        }
        // Whether the last factorisation was the one inside the profile.
        bool inProfile() const { return path_ == Path::Profile; }
        // Pivot i (the element of D) of the last factorisation.
        T pivot(Eigen::Index i) const {
            switch (path_) {
            case Path::Small: return smallFactor_.pivot(int(i));
            case Path::Large: return largeFactor_.vectorD()(i);
            case Path::Profile: return profileFactor_.pivot(i);
            }
            return T(0);
        }

    private:
        friend class NestedBlockStore;

        enum class Path { Small, Large, Profile };

        // Factors largeDamped_ inside its profile when that pays; false
        // leaves the pivoting factorisation to the caller.
        bool computeInProfile();

        // Applies `apply(result)` to the pivoting factorisation of a large
        // block. Eigen's triangular solve reads through the null data pointer
        // of an empty right-hand side (a group with nothing coupled to it),
        // so an empty one only sizes the result.
        template <class Rhs, class Apply>
        const Matrix &onLargeFactor(const Eigen::MatrixBase<Rhs> &rhs, Apply apply) {
            if (rhs.size() == 0) {
                largeResult_.resize(rhs.rows(), rhs.cols());
            } else {
                apply(largeResult_);
            }
            return largeResult_;
        }

        template <class Factor, class Rhs>
        static void halfSolveWith(const Factor &factor, const Eigen::MatrixBase<Rhs> &rhs,
                                  Matrix &result) {
            result = factor.transpositionsP() * rhs;
            factor.matrixL().solveInPlace(result);
            const auto pivots = factor.vectorD();
            for (Eigen::Index i = 0; i < pivots.size(); ++i) {
                const T magnitude = std::abs(pivots(i));
                // The smallest normal number: the pivots solve treats as zero.
                if (magnitude > std::numeric_limits<T>::min()) {
                    result.row(i) /= std::sqrt(magnitude);
                } else {
                    result.row(i).setZero();
                }
            }
        }

        // The store's version of the dense group this visit lends it (0: a
        // keyed block, never kept), and what the held factorisation is of.
        std::uint64_t lentVersion_ = 0;
        std::uint64_t factoredVersion_ = 0;
        const Matrix *factoredBlock_ = nullptr;
        T factoredLambda_ = T(0);
        Path path_ = Path::Small;
        Matrix smallResult_;
        SmallLdlt<T> smallFactor_;
        Matrix largeDamped_;
        Matrix largeResult_;
        Eigen::LDLT<Matrix> largeFactor_;
        ProfileLdlt<T> profileFactor_;
        Matrix profileResult_;
    };

    // The dense group: scalars [start, start + size), or none when size is 0
    // (its storage is released). Contents are undefined until clear().
    void setDenseGroup(int start, int size);
    // Forgets every keyed block (keeping storage) and zeroes the dense group;
    // nothing to do when no window was handed out since the last clear.
    void clear();
    // Adds the block at (row, col). Inside the dense group it lands at
    // (row - start, col - start), which must lie within the group; elsewhere
    // only diagonal blocks (row == col) exist, each key keeping the shape of
    // its first block. Anything else fails the internal check.
    template <class U>
    void addBlock(int row, int col, const MatrixBlockView<U> &block);
    // Where addBlock would add a rows x cols block at (row, col), under the
    // same rules and checks: a column-major window (a new keyed block is
    // zeroed first) and its column stride. Valid until the next call; a
    // window into the dense group counts as a change of the group.
    struct Window {
        T *data;
        Eigen::Index stride;

        // Adds a column-major block of the window's shape, converted to T.
        template <class U>
        void add(const MatrixBlockView<U> &block) const {
            for (int j = 0; j < block.cols; ++j) {
                for (int i = 0; i < block.rows; ++i) data[j * stride + i] += T(block.data[j * block.rows + i]);
            }
        }
    };
    Window accumulator(int row, int col, int rows, int cols);
    // Visits the small blocks, the large blocks (more than 3 rows), then the
    // dense group (when it has rows); stops and answers false as soon as fn
    // answers false. fn is called as fn(int start, const Matrix &block,
    // Solver &solver); a template, as the call per block is hot.
    template <class Visitor>
    bool forEachBlock(Visitor &&fn);

    int denseStart() const { return denseStart_; }
    const Matrix &denseMatrix() const { return denseMatrix_; }
    // Distinct keyed blocks since the last clear.
    std::size_t blockCount() const { return smallBlocks_.count + largeBlocks_.count; }

private:
    // Blocks of at most this many rows use fixed-capacity storage.
    static constexpr int SMALL_BLOCK_ROWS = 3;

    template <class Block>
    struct BlockMap {
        std::size_t count = 0;
        // The slot of each key (a scalar offset), -1 for none: a direct
        // table, as one lookup per residual block made hashing a hot spot.
        std::vector<std::int32_t> slotOf;
        std::vector<std::int64_t> keys;
        std::vector<Block> pool;

        // The block at key, created zero when new, of its one shape.
        Block &entry(int key, int rows, int cols);
        // entry() for a key without a block yet, out of line: the lookup
        // of a known key is the hot path and stays small enough to inline.
        Block &create(int key, int rows, int cols);
        void clear();
        const Block &at(std::int64_t key) const;
    };

    std::int32_t denseStart_ = 0;
    Matrix denseMatrix_;
    // Advances with every change of the dense group.
    std::uint64_t denseVersion_ = 1;
    // No block and a zero dense group since the last clear.
    bool cleared_ = false;
    Solver denseSolver_;
    BlockMap<SmallMatrix> smallBlocks_;
    BlockMap<Matrix> largeBlocks_;
    Solver solver_;
    // The dynamic-size copy of a small block handed to a visitor.
    Matrix smallCopy_;
};

template <class T>
template <class Block>
[[gnu::always_inline]] inline Block &NestedBlockStore<T>::BlockMap<Block>::entry(int key, int rows, int cols) {
    TERVALO_CHECK(key >= 0);
    const std::int32_t slot = std::size_t(key) < slotOf.size() ? slotOf[std::size_t(key)] : -1;
    if (slot < 0) return create(key, rows, cols);
    Block &found = pool[std::size_t(slot)];
    // One variable, one shape.
    TERVALO_CHECK(found.rows() == rows && found.cols() == cols);
    return found;
}

template <class T>
template <class Block>
[[gnu::noinline]] Block &NestedBlockStore<T>::BlockMap<Block>::create(int key, int rows, int cols) {
    if (std::size_t(key) >= slotOf.size()) slotOf.resize(std::size_t(key) + 1, -1);
    keys.push_back(key);
    const std::int32_t slot = static_cast<std::int32_t>(count);
    count += 1;
    if (pool.size() < count) pool.emplace_back();
    Block &created = pool[std::size_t(slot)];
    created.setZero(rows, cols);
    slotOf[std::size_t(key)] = slot;
    return created;
}

// Inline (GCC kept it out of line): the Schur matrix asks once per Hessian block.
template <class T>
[[gnu::always_inline]] inline typename NestedBlockStore<T>::Window NestedBlockStore<T>::accumulator(int row, int col,
                                                                                                  int rows, int cols) {
    TERVALO_CHECK(rows >= 0 && cols >= 0);
    cleared_ = false;
    const int denseSize = static_cast<int>(denseMatrix_.rows());
    if (row >= denseStart_ && row < denseStart_ + denseSize) {
        const int r = row - denseStart_, c = col - denseStart_;
        TERVALO_CHECK(c >= 0 && r + rows <= denseSize && c + cols <= denseSize);
        ++denseVersion_;
        return {denseMatrix_.data() + Eigen::Index(c) * denseSize + r, denseSize};
    }
    // Outside the dense group the structure holds diagonal blocks only.
    TERVALO_CHECK(row == col && rows == cols);
    if (rows > SMALL_BLOCK_ROWS) return {largeBlocks_.entry(row, rows, cols).data(), rows};
    return {smallBlocks_.entry(row, rows, cols).data(), rows};
}

template <class T>
template <class Block>
inline const Block &NestedBlockStore<T>::BlockMap<Block>::at(std::int64_t key) const {
    const std::int32_t slot = key >= 0 && std::size_t(key) < slotOf.size() ? slotOf[std::size_t(key)] : -1;
    if (slot < 0) throw std::out_of_range("no block at this key");
    return pool[std::size_t(slot)];
}

template <class T>
template <class Visitor>
bool NestedBlockStore<T>::forEachBlock(Visitor &&fn) {
    for (const std::int64_t key : smallBlocks_.keys) {
        smallCopy_ = smallBlocks_.at(key);
        if (!fn(static_cast<int>(key), static_cast<const Matrix &>(smallCopy_), solver_)) return false;
    }
    for (const std::int64_t key : largeBlocks_.keys) {
        if (!fn(static_cast<int>(key), largeBlocks_.at(key), solver_)) return false;
    }
    denseSolver_.lentVersion_ = denseVersion_;
    if (denseMatrix_.rows() > 0 && !fn(denseStart_, static_cast<const Matrix &>(denseMatrix_), denseSolver_)) return false;
    return true;
}

extern template class NestedBlockStore<float>;
extern template class NestedBlockStore<double>;
extern template void NestedBlockStore<float>::addBlock(int, int, const MatrixBlockView<float> &);
extern template void NestedBlockStore<float>::addBlock(int, int, const MatrixBlockView<double> &);
extern template void NestedBlockStore<double>::addBlock(int, int, const MatrixBlockView<float> &);
extern template void NestedBlockStore<double>::addBlock(int, int, const MatrixBlockView<double> &);

} // namespace aft

#endif
