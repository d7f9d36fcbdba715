/*
 * Holds a linear least-squares system as small dense blocks, each addressed by a row and a column
 * key, and triangularises it with Householder reflections. setBlock and setRhs fill it, eliminate
 * reflects the rows that meet the chosen column and can then drop that column with its pivot row,
 * and the exports copy out what is left. Keys double as scalar offsets there, so a block of three
 * rows at key 6 covers rows 6 to 8. Columns and blocks live in slots that hash maps find by key.
 */
#include "least_squares/solver/qr_system.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/error.hpp"

namespace aft {
namespace {

// A column block whose remaining Householder vector is shorter than this
// (squared) is numerically zero.
constexpr double MIN_HOUSEHOLDER_SQUARED_NORM = 1e-6;
// Inline capacity of one block.
constexpr int MAX_BLOCK_SIDE = 4;

using BlockMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, MAX_BLOCK_SIDE, MAX_BLOCK_SIDE>;
using PivotVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, MAX_BLOCK_SIDE, 1>;

class QRSystemImpl : public QRSystem {
public:
    struct Block {
        // -1: removed, its slot in the free list.
        int row = -1;
        BlockMatrix matrix;
    };

    struct Column {
        // Row key to slot in blocks, for live blocks only; loops over blocks itself must skip the
        // freed slots.
        absl::flat_hash_map<int, int> rowIndex;
        std::vector<Block> blocks;
        std::vector<int> freeBlockSlots;

        // Read from the first slot even if its block was removed, since removeRow leaves the
        // matrix in place. The blocks of a column are taken to share this width.
        int width() const { return blocks.empty() ? 0 : static_cast<int>(blocks.front().matrix.cols()); }
        // The live block at the row, or null.
        Block *find(int row) {
            const auto found = rowIndex.find(row);
            return found == rowIndex.end() ? nullptr : &blocks.at(found->second);
        }
        void removeRow(int row) {
            const auto found = rowIndex.find(row);
            if (found == rowIndex.end()) return;
            freeBlockSlots.push_back(found->second);
            blocks.at(found->second).row = -1;
            rowIndex.erase(found);
        }
        void reset() {
            rowIndex.clear();
            blocks.clear();
            freeBlockSlots.clear();
        }
    };

    // Blocks with the same row key need the same number of rows in each column and in the
    // right-hand side, because eliminate multiplies them element by element.
    void setBlock(int row, int col, const Eigen::MatrixXd &block) override {
        checkKeyAndShape(row, block.rows(), block.cols());
        TERVALO_CHECK(col >= 0);
        auto found = columnIndex_.find(col);
        int slot;
        if (found == columnIndex_.end()) {
            if (!freeColumnSlots_.empty()) {
                slot = freeColumnSlots_.back();
                freeColumnSlots_.pop_back();
            } else {
                slot = static_cast<int>(columns_.size());
                columns_.emplace_back();
            }
            columnIndex_.emplace(col, slot);
        } else {
            slot = found->second;
        }
        insert(columns_.at(slot), row, block, true);
    }

    void setRhs(int row, const Eigen::VectorXd &vector) override {
        checkKeyAndShape(row, vector.rows(), 1);
        // The right-hand side never reuses freed slots.
        insert(rhs_, row, vector, false);
    }

    // Pass h reflects scalar column h so that its entries below the diagonal of the pivot block,
    // and in the column's other live blocks, become zero. Throws when the column or its block at
    // the row is absent; returns false when the column is numerically zero.
    bool eliminate(int row, int col, bool marginalize) override {
        const auto found = columnIndex_.find(col);
        if (found == columnIndex_.end()) throw std::out_of_range("QR system: no such column");
        Column &pivotColumn = columns_.at(found->second);
        const auto pivotSlot = pivotColumn.rowIndex.find(row);
        if (pivotSlot == pivotColumn.rowIndex.end()) throw std::out_of_range("QR system: no pivot block");
        const int pivotRows = static_cast<int>(pivotColumn.blocks.at(pivotSlot->second).matrix.rows());
        // One scalar column per pivot row: the pivot block is square in use.
        TERVALO_CHECK(pivotColumn.width() >= pivotRows);

        for (int h = 0; h < pivotRows; ++h) {
            const BlockMatrix &pivot = pivotColumn.blocks.at(pivotSlot->second).matrix;
            double sigma = 0.0, tau = 0.0;
            // sigma is the squared length of what remains of column h; tau leaves out the element
            // at (h, h). With 3 on the diagonal and 4 in another block, sigma is 25 and tau 16.
            for (const Block &block : pivotColumn.blocks) {
                if (block.row < 0) continue;
                if (block.row == row) {
                    for (int i = h; i < pivotRows; ++i) sigma += pivot(i, h) * pivot(i, h);
                    for (int i = h + 1; i < pivotRows; ++i) tau += pivot(i, h) * pivot(i, h);
                } else {
                    const double squared = block.matrix.col(h).squaredNorm();
                    sigma += squared;
                    tau += squared;
                }
            }
            const double alpha = pivot(h, h);
            // The sign opposite to alpha keeps alpha - beta from cancelling. For the values 3 and
            // 4, beta is -5 and tau becomes 16 + 64 = 80, the squared length of the unscaled
            // Householder vector.
            const double beta = alpha > 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
            tau += (alpha - beta) * (alpha - beta);
            // A lone 0.0004 gives 0.0008^2 = 6.4e-7 and is refused; a lone 0.0006 gives 1.44e-6
            // and passes. On refusal the reflections of earlier passes stay applied, and row and
            // column are kept even when marginalize is set.
            if (MIN_HOUSEHOLDER_SQUARED_NORM > tau) return false;

            const double scale = 1.0 / std::sqrt(tau);
            // Entries before h stay zero, so the scalar rows finished by earlier passes are not
            // touched.
            PivotVector u = PivotVector::Zero(pivotRows);
            u(h) = (alpha - beta) * scale;
            for (int i = h + 1; i < pivotRows; ++i) u(i) = pivot(i, h) * scale;

            // Fill-in here only adds blocks under column keys that exist, so columnIndex_ and
            // columns_ do not change while the loop runs over them.
            for (const auto &[key, slot] : columnIndex_) {
                applyReflection(columns_.at(slot), &columns_.at(slot) == &pivotColumn, pivotColumn, row, h, u,
                                scale, key, false);
            }
            applyReflection(rhs_, false, pivotColumn, row, h, u, scale, 0, true);

            // Column h of the pivot column, exactly.
            for (Block &block : pivotColumn.blocks) {
                if (block.row < 0) continue;
                if (block.row == row) {
                    block.matrix(h, h) = beta;
                    for (int i = h + 1; i < pivotRows; ++i) block.matrix(i, h) = 0.0;
                } else {
                    block.matrix.col(h).setZero();
                }
            }
        }

        if (marginalize) {
            // When the pivot column is as wide as its pivot block is tall, only the pivot row
            // still involves the eliminated unknowns, so removing both leaves a system in the
            // remaining ones.
            for (Column &column : columns_) column.removeRow(row);
            rhs_.removeRow(row);
            const auto column = columnIndex_.find(col);
            if (column != columnIndex_.end()) {
                freeColumnSlots_.push_back(column->second);
                columns_.at(column->second).reset();
                columnIndex_.erase(column);
            }
        }
        return true;
    }

    void clear() override {
        for (Column &column : columns_) column.reset();
        rhs_.reset();
        columnIndex_.clear();
        // Slots freed by eliminate are already listed, so the list is emptied before all slots are
        // added; otherwise two keys could share one column.
        freeColumnSlots_.clear();
        for (int slot = 0; slot < static_cast<int>(columns_.size()); ++slot) freeColumnSlots_.push_back(slot);
    }

    // The result refers to a member buffer that the next call overwrites. Rows without a block
    // read as zero.
    const Eigen::VectorXd &denseRhs(int size) override {
        TERVALO_CHECK(size >= 0);
        if (rhsBuffer_.size() != size) rhsBuffer_.resize(size);
        rhsBuffer_.setZero();
        for (const Block &block : rhs_.blocks) {
            if (block.row < 0) continue;
            TERVALO_CHECK(block.row + block.matrix.rows() <= size);
            rhsBuffer_.segment(block.row, block.matrix.rows()) = block.matrix.col(0);
        }
        return rhsBuffer_;
    }

    const Eigen::MatrixXd &denseColumns(int firstCol, int rows, int cols) override {
        TERVALO_CHECK(rows >= 0 && cols >= 0);
        matrixBuffer_.setZero(rows, cols);
        for (const auto &[key, slot] : columnIndex_) {
            // A column is chosen by its first scalar column alone. With firstCol 4 and cols 3, key
            // 3 is skipped even if it is two wide, while a live block of width 2 at key 6 fails
            // the check below, as 6 - 4 + 2 > 3.
            if (key < firstCol || key >= firstCol + cols) continue;
            for (const Block &block : columns_.at(slot).blocks) {
                if (block.row < 0) continue;
                TERVALO_CHECK(block.row + block.matrix.rows() <= rows &&
                              key - firstCol + block.matrix.cols() <= cols);
                matrixBuffer_.block(block.row, key - firstCol, block.matrix.rows(), block.matrix.cols()) =
                    block.matrix;
            }
        }
        return matrixBuffer_;
    }

    // The size follows from the furthest block: column key 6 with width 3 makes at least 9
    // columns. A column whose blocks were all removed still counts by its width, while rows come
    // from live blocks only.
    void toSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &rhs) override {
        Eigen::Index rows = 0, cols = 0;
        for (const auto &[key, slot] : columnIndex_) {
            const Column &column = columns_.at(slot);
            cols = std::max<Eigen::Index>(cols, key + column.width());
            for (const Block &block : column.blocks) {
                if (block.row >= 0) rows = std::max<Eigen::Index>(rows, block.row + block.matrix.rows());
            }
        }
        std::vector<Eigen::Triplet<double>> entries;
        for (const auto &[key, slot] : columnIndex_) {
            for (const Block &block : columns_.at(slot).blocks) {
                if (block.row < 0) continue;
                for (Eigen::Index j = 0; j < block.matrix.cols(); ++j) {
                    for (Eigen::Index i = 0; i < block.matrix.rows(); ++i) {
                        entries.emplace_back(block.row + i, key + j, block.matrix(i, j));
                    }
                }
            }
        }
        matrix.resize(rows, cols);
        // Zeros created by fill-in become explicit entries, and values at the same position would
        // be summed.
        matrix.setFromTriplets(entries.begin(), entries.end());
        rhs.resize(rows);
        rhs.setZero();
        for (const Block &block : rhs_.blocks) {
            if (block.row < 0) continue;
            // The right-hand side stays within the matrix's rows.
            TERVALO_CHECK(block.row + block.matrix.rows() <= rows);
            for (Eigen::Index i = 0; i < block.matrix.rows(); ++i) rhs.coeffRef(block.row + i) = block.matrix(i, 0);
        }
    }

private:
    static void checkKeyAndShape(int row, Eigen::Index rows, Eigen::Index cols) {
        // Negative rows are kept out because -1 marks a freed slot; the side limit is the inline
        // capacity of BlockMatrix.
        TERVALO_CHECK(row >= 0 && rows > 0 && cols > 0 && rows <= MAX_BLOCK_SIDE && cols <= MAX_BLOCK_SIDE);
    }

    // Overwrites the block at the row, or adds it (in a freed slot when
    // reuse is allowed).
    template <class M>
    static void insert(Column &column, int row, const M &value, bool reuseFreeSlots) {
        const auto found = column.rowIndex.find(row);
        int slot;
        if (found != column.rowIndex.end()) {
            slot = found->second;
        } else if (reuseFreeSlots && !column.freeBlockSlots.empty()) {
            slot = column.freeBlockSlots.back();
            column.freeBlockSlots.pop_back();
            column.rowIndex.emplace(row, slot);
        } else {
            slot = static_cast<int>(column.blocks.size());
            column.rowIndex.emplace(row, slot);
        }
        if (slot == static_cast<int>(column.blocks.size())) {
            column.blocks.push_back({row, value});
        } else {
            column.blocks.at(slot) = {row, value};
        }
    }

    // I - 2 v v^T on the scalar columns of `target` (from h + 1 on when it is
    // the pivot column), v being u on the pivot row and scale times column h
    // of the pivot column's block elsewhere. Missing blocks of the target at
    // the pivot column's rows are created as zeros first (fill-in).
    void applyReflection(Column &target, bool isPivotColumn, Column &pivotColumn, int pivotRow, int h,
                         const PivotVector &u, double scale, int targetKey, bool isRhs) {
        // Zero for a right-hand side without blocks, which is then left alone, as a reflection
        // maps zero to zero.
        const int width = target.width();
        for (int i = isPivotColumn ? h + 1 : 0; i < width; ++i) {
            double d = 0.0;
            for (std::size_t b = 0; b < pivotColumn.blocks.size(); ++b) {
                const Block &source = pivotColumn.blocks[b];
                if (source.row < 0) continue;
                Block *block = target.find(source.row);
                if (!block) {
                    const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(source.matrix.rows(), width);
                    if (isRhs) {
                        setRhs(source.row, zero.col(0));
                    } else {
                        setBlock(source.row, targetKey, zero);
                    }
                    // Looked up again because the insertion may have moved the target's blocks.
                    block = target.find(source.row);
                }
                const Block &pivotSource = pivotColumn.blocks[b];
                if (pivotSource.row == pivotRow) {
                    d += u.dot(block->matrix.col(i));
                } else {
                    d += scale * pivotSource.matrix.col(h).dot(block->matrix.col(i));
                }
            }
            // d needs the sum over all blocks before any of them changes, hence a second pass; the
            // first has created the missing blocks, so find succeeds here. With 3 and 4 in the
            // pivot column, a target of (5, 0) gives d = 4.472 and becomes (-3, -4).
            for (std::size_t b = 0; b < pivotColumn.blocks.size(); ++b) {
                const Block &source = pivotColumn.blocks[b];
                if (source.row < 0) continue;
                Block *block = target.find(source.row);
                if (source.row == pivotRow) {
                    block->matrix.col(i) -= 2.0 * d * u;
                } else {
                    block->matrix.col(i) -= 2.0 * d * scale * source.matrix.col(h);
                }
            }
        }
    }

    Eigen::VectorXd rhsBuffer_;
    Eigen::MatrixXd matrixBuffer_;
    // Column key to slot in columns_; a slot is either here or in freeColumnSlots_, not in both.
    absl::flat_hash_map<int, int> columnIndex_;
    std::vector<Column> columns_;
    // Rows set again after a removal take new slots, so its block list can grow until clear.
    Column rhs_;
    std::vector<int> freeColumnSlots_;
};

} // namespace

std::unique_ptr<QRSystem> createQRSystem() { return std::make_unique<QRSystemImpl>(); }

} // namespace aft
