#ifndef TERVALO_CALIB_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP
#define TERVALO_CALIB_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_HPP

// calib::SparseHashAccumulator, the normal equations of one Levenberg-Marquardt
// iteration of a calibration phase: H (sum of J^T J) as fixed-shape dense
// blocks keyed by their position and shape, summed in place, and the gradient
// b (sum of J^T r) as one dense vector. H is kept as its lower triangle:
// callers add diagonal blocks whole and every coupling block with the later
// parameter block of their layout as its rows. Adding never changes signs;
// callers pass negated terms where a contribution is negative.
//
// Use per iteration: reset(size), addHessianBlock / addGradientSegment in any
// order, buildSparseMatrix() once, hessianDiagonal(), then solveDamped (see
// normal_equation_solve.hpp) once per damping try. Owned by the linearisation
// context of one iteration; one thread, no locking.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace calib {

class SparseHashAccumulator {
public:
    using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    struct BlockKey {
        int start_row = 0;
        int start_col = 0;
        int rows = 0;
        int cols = 0;
        bool operator==(const BlockKey &other) const {
            return start_row == other.start_row && start_col == other.start_col &&
                   rows == other.rows && cols == other.cols;
        }
    };
    struct BlockKeyHash {
        std::size_t operator()(const BlockKey &key) const;
    };

    // Drops every block and sets b to `opt_size` zeros; H keeps its last build.
    void reset(int opt_size);

    // Adds a ROWS x COLS block whose (0, 0) entry lands on H(start_row,
    // start_col). Blocks of the same position but another shape are separate
    // entries; H sums them where they overlap.
    template <int ROWS, int COLS, typename Derived>
    void addHessianBlock(int start_row, int start_col, const Eigen::MatrixBase<Derived> &block) {
        static_assert(Derived::RowsAtCompileTime == ROWS && Derived::ColsAtCompileTime == COLS,
                      "block shape differs from the template shape");
        const BlockKey key{start_row, start_col, ROWS, COLS};
        auto found = blocks_.find(key);
        if (found != blocks_.end()) {
            const Eigen::Matrix<double, ROWS, COLS> value = block;
            found->second += value;
        } else {
            blocks_.emplace(key, Eigen::MatrixXd(Eigen::Matrix<double, ROWS, COLS>(block)));
        }
    }
    // The shape is taken from the expression.
    template <typename Derived>
    void addHessianBlock(int start_row, int start_col, const Eigen::MatrixBase<Derived> &block) {
        addHessianBlock<Derived::RowsAtCompileTime, Derived::ColsAtCompileTime>(start_row,
                                                                                  start_col, block);
    }

    // Adds a SIZE-vector into b at `start` (0 <= start, start + SIZE <= size).
    template <int SIZE, typename Derived>
    void addGradientSegment(int start, const Eigen::MatrixBase<Derived> &segment) {
        b_.template segment<SIZE>(start) += segment;
    }
    template <typename Derived>
    void addGradientSegment(int start, const Eigen::MatrixBase<Derived> &segment) {
        addGradientSegment<Derived::SizeAtCompileTime>(start, segment);
    }

    // Rebuilds H (size x size) from the blocks. Every diagonal coefficient is
    // seeded with the smallest normal double, so it is stored even for a
    // parameter that no residual touched and damping never changes the pattern.
    void buildSparseMatrix();
    // The stored diagonal of H (0 where none is stored).
    Eigen::VectorXd hessianDiagonal() const;

    const Eigen::VectorXd &getB() const { return b_; }
    const SparseMatrix &getH() const { return H_; }
    int size() const { return int(b_.size()); }
    std::size_t blockCount() const { return blocks_.size(); }

private:
    std::unordered_map<BlockKey, Eigen::MatrixXd, BlockKeyHash> blocks_;
    Eigen::VectorXd b_;
    SparseMatrix H_;
};

} // namespace calib

#endif
