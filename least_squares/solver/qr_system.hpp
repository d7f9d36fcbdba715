#ifndef TERVALO_LEAST_SQUARES_SOLVER_QR_SYSTEM_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_QR_SYSTEM_HPP

// aft::QRSystem: a small block-sparse linear least-squares system in
// square-root form, transformed by Householder reflections. The caller fills
// it with dense Jacobian and right-hand-side blocks under integer row and
// column keys (a key is the block's first scalar row or column, so blocks of
// neighbouring keys must not overlap), eliminates column blocks one at a
// time - optionally dropping the pivot rows and the column, which
// marginalises that variable - and reads the rest back densely. Double
// precision; blocks of up to 4 x 4 values kept inline; storage survives
// clear() for the next system of the same shape. One thread at a time.

#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace aft {

class QRSystem {
public:
    // Stores a copy of the block at (row, col), replacing any block there.
    virtual void setBlock(int row, int col, const Eigen::MatrixXd &block) = 0;
    // Stores a copy of the right-hand-side block of the row.
    virtual void setRhs(int row, const Eigen::VectorXd &vector) = 0;
    // Triangularises column block `col` with the block at (row, col) as pivot,
    // reflecting every other column and the right-hand side; with marginalize
    // the pivot row and the column are then removed. False (the system partly
    // transformed) when a column is numerically zero; std::out_of_range when
    // the column or its pivot block does not exist.
    virtual bool eliminate(int row, int col, bool marginalize) = 0;
    // Empties the system, keeping its storage.
    virtual void clear() = 0;
    // The right-hand side as `size` values (rows without a block read 0);
    // valid until the next call.
    virtual const Eigen::VectorXd &denseRhs(int size) = 0;
    // The columns [firstCol, firstCol + cols) as a dense rows x cols matrix;
    // valid until the next call. The blocks must fit the shape.
    virtual const Eigen::MatrixXd &denseColumns(int firstCol, int rows, int cols) = 0;
    // Every stored block and right-hand-side value, zeros included.
    virtual void toSparse(Eigen::SparseMatrix<double> &matrix, Eigen::SparseVector<double> &rhs) = 0;

    virtual ~QRSystem() = default;
};

std::unique_ptr<QRSystem> createQRSystem();

} // namespace aft

#endif
