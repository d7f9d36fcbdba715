#include "least_squares/factors/marginalization_prior.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "least_squares/factors/factor_math.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// Largest stored or tangent size of a block of the prior (a velocity-and-biases block).
constexpr int MAX_BLOCK_SIZE = 9;

template <class T>
using SmallVector = Eigen::Matrix<T, Eigen::Dynamic, 1, 0, MAX_BLOCK_SIZE, 1>;
template <class T>
using SmallMatrix =
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor, MAX_BLOCK_SIZE, MAX_BLOCK_SIZE>;

// A block's difference from the linearisation point, always formed in double
// and rounded afterwards; for an orientation optionally with the derivative
// of the error vector by the stored quaternion.
template <class T>
SmallVector<T> blockDifference(const ParameterBlockEntry &entry, const Eigen::VectorXd &state,
                               const double *linearized, Eigen::Matrix<T, 3, 4> *errorJacobian) {
    const double *values = entry.values(state);
    if (entry.isQuaternion) {
        const Eigen::Vector4d q(values[0], values[1], values[2], values[3]);
        const Eigen::Vector4d reference(linearized[0], linearized[1], linearized[2], linearized[3]);
        Eigen::Matrix<double, 3, 4> jacobian;
        const Eigen::Vector3d error =
            math::errorVector<double>(q, reference, errorJacobian ? &jacobian : nullptr);
        if (errorJacobian) *errorJacobian = jacobian.cast<T>();
        return error.cast<T>();
    }
    SmallVector<T> difference(entry.ambientSize);
    for (int k = 0; k < entry.ambientSize; ++k) difference(k) = T(values[k] - linearized[k]);
    return difference;
}

template <class T>
T hessianForm(const slam::DensePrior &prior, const Eigen::VectorXd &state,
              const ParameterBlockEntry *const *blocks, int blockCount,
              typename OptimizationProblem<T>::ResidualBlockCallback *callback) {
    T cost = T(0);
    int columnI = 0, pointI = 0;
    for (int i = 0; i < blockCount; ++i) {
        const ParameterBlockEntry &blockI = *blocks[i];
        const int sizeI = blockI.tangentSize;
        const SmallVector<T> deltaI =
            blockDifference<T>(blockI, state, prior.linearizationPoint.data() + pointI, nullptr);
        // The right-hand side moves with the state: g_i - sum_j H_ij d_j.
        SmallVector<T> rightHandSide = prior.vector.segment(columnI, sizeI).template cast<T>();
        cost -= rightHandSide.dot(deltaI);
        int columnJ = 0, pointJ = 0;
        for (int j = 0; j < blockCount; ++j) {
            const ParameterBlockEntry &blockJ = *blocks[j];
            const int sizeJ = blockJ.tangentSize;
            const SmallVector<T> deltaJ =
                blockDifference<T>(blockJ, state, prior.linearizationPoint.data() + pointJ, nullptr);
            const SmallMatrix<T> hessian =
                prior.matrix.block(columnI, columnJ, sizeI, sizeJ).template cast<T>();
            SmallVector<T> product = SmallVector<T>::Zero(sizeI);
            product += hessian * deltaJ;
            cost += deltaI.dot(product) / T(2);
            rightHandSide -= product;
            if (callback && !blockI.isConstant() && !blockJ.isConstant()) {
                callback->addHessianBlock(blockI.tangentOffset, blockJ.tangentOffset,
                                          BlockView<T>{hessian.data(), sizeI, sizeJ, blockI.tangentOffset});
            }
            columnJ += sizeJ;
            pointJ += blockJ.ambientSize;
        }
        if (callback && !blockI.isConstant()) {
            callback->addGradientBlock(blockI.tangentOffset,
                                       BlockView<T>{rightHandSide.data(), sizeI, 1, blockI.tangentOffset});
        }
        columnI += sizeI;
        pointI += blockI.ambientSize;
    }
    return cost;
}

// Every block's difference from the linearisation point, in block order.
template <class T>
std::vector<SmallVector<T>> blockDifferences(const slam::DensePrior &prior, const Eigen::VectorXd &state,
                                             const ParameterBlockEntry *const *blocks, int blockCount) {
    std::vector<SmallVector<T>> deltas;
    deltas.reserve(static_cast<std::size_t>(blockCount));
    int point = 0;
    for (int j = 0; j < blockCount; ++j) {
        deltas.push_back(blockDifference<T>(*blocks[j], state, prior.linearizationPoint.data() + point, nullptr));
        point += blocks[j]->ambientSize;
    }
    return deltas;
}

// One residual row: b_i + sum_j J(i, block j) d_j, with the differences of
// blockDifferences (the same for every row).
template <class T>
T residualRow(const slam::DensePrior &prior, int row, const ParameterBlockEntry *const *blocks, int blockCount,
              const std::vector<SmallVector<T>> &deltas) {
    T value = T(prior.vector(row));
    int column = 0;
    for (int j = 0; j < blockCount; ++j) {
        const SmallVector<T> &delta = deltas[static_cast<std::size_t>(j)];
        for (int k = 0; k < blocks[j]->tangentSize; ++k) value += T(prior.matrix(row, column + k)) * delta(k);
        column += blocks[j]->tangentSize;
    }
    return value;
}

// The Jacobian pieces of one residual row, block by block.
template <class T>
void reportRowJacobian(const slam::DensePrior &prior, int row, const Eigen::VectorXd &state,
                       const ParameterBlockEntry *const *blocks, int blockCount,
                       typename OptimizationProblem<T>::ResidualBlockCallback &callback) {
    int column = 0, point = 0;
    for (int j = 0; j < blockCount; ++j) {
        const ParameterBlockEntry &block = *blocks[j];
        const int size = block.tangentSize;
        if (!block.isConstant()) {
            T piece[MAX_BLOCK_SIZE];
            for (int k = 0; k < size; ++k) piece[k] = T(prior.matrix(row, column + k));
            if (block.isQuaternion) {
                // Through the error vector's derivative by the stored
                // quaternion to the block's tangent coordinates.
                Eigen::Matrix<T, 3, 4> errorJacobian;
                blockDifference<T>(block, state, prior.linearizationPoint.data() + point, &errorJacobian);
                const Eigen::Matrix<T, 1, 4> byStored =
                    Eigen::Map<const Eigen::Matrix<T, 1, 3>>(piece) * errorJacobian;
                const auto &plus = block.plusJacobian;
                T local[MAX_BLOCK_SIZE];
                for (int c = 0; c < plus.cols(); ++c) {
                    T sum = T(0);
                    for (int k = 0; k < 4; ++k) sum += byStored(k) * T(plus(k, c));
                    local[c] = sum;
                }
                callback.addJacobianBlock(BlockView<T>{local, 1, plus.cols(), block.tangentOffset});
            } else {
                callback.addJacobianBlock(BlockView<T>{piece, 1, size, block.tangentOffset});
            }
        }
        column += size;
        point += block.ambientSize;
    }
}

// The residual form for a receiver of normal equations: r = b + J d once;
// J' = J D, where D takes each orientation's columns through its error
// vector's derivative to the tangent coordinates (identity elsewhere); then
// J'^T J' = D^T (J^T J) D and -J'^T r = -D^T (J^T r) by block. J^T J does not
// change with the state: it comes from `normalMatrix` when given.
template <class T>
T residualFormNormalEquations(const slam::DensePrior &prior, const Eigen::VectorXd &state,
                              const ParameterBlockEntry *const *blocks, int blockCount,
                              typename OptimizationProblem<T>::ResidualBlockCallback &callback,
                              const Eigen::MatrixXd *normalMatrix) {
    const Eigen::Index columns = prior.matrix.cols();
    Eigen::VectorXd delta(columns);
    std::vector<int> starts(static_cast<std::size_t>(blockCount));
    std::vector<Eigen::Matrix3d> toTangent(static_cast<std::size_t>(blockCount));
    int column = 0, point = 0;
    for (int j = 0; j < blockCount; ++j) {
        const ParameterBlockEntry &block = *blocks[j];
        const int size = block.tangentSize;
        starts[static_cast<std::size_t>(j)] = column;
        Eigen::Matrix<double, 3, 4> errorJacobian;
        const SmallVector<double> difference = blockDifference<double>(
            block, state, prior.linearizationPoint.data() + point, block.isQuaternion ? &errorJacobian : nullptr);
        delta.segment(column, size) = difference.head(size);
        if (block.isQuaternion && !block.isConstant()) {
            toTangent[static_cast<std::size_t>(j)] = errorJacobian * block.plusJacobian;
        }
        column += size;
        point += block.ambientSize;
    }
    const Eigen::VectorXd residual = prior.vector + prior.matrix * delta;
    Eigen::MatrixXd hessian = normalMatrix ? *normalMatrix : residualFormNormalMatrix(prior);
    TERVALO_CHECK(hessian.rows() == columns && hessian.cols() == columns);
    Eigen::VectorXd gradient = -(prior.matrix.transpose() * residual);
    for (int j = 0; j < blockCount; ++j) {
        const ParameterBlockEntry &block = *blocks[j];
        if (!block.isQuaternion || block.isConstant()) continue;
        const int start = starts[static_cast<std::size_t>(j)];
        const Eigen::Matrix3d &d = toTangent[static_cast<std::size_t>(j)];
        hessian.middleRows(start, 3) = (d.transpose() * hessian.middleRows(start, 3)).eval();
        hessian.middleCols(start, 3) = (hessian.middleCols(start, 3) * d).eval();
        gradient.segment<3>(start) = (d.transpose() * gradient.segment<3>(start)).eval();
    }
    // Fixed capacity (blocks are at most 9 wide): no heap block per pair.
    using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor, MAX_BLOCK_SIZE, MAX_BLOCK_SIZE>;
    for (int i = 0; i < blockCount; ++i) {
        const ParameterBlockEntry &blockI = *blocks[i];
        if (blockI.isConstant()) continue;
        const int startI = starts[static_cast<std::size_t>(i)], sizeI = blockI.tangentSize;
        for (int j = 0; j < blockCount; ++j) {
            const ParameterBlockEntry &blockJ = *blocks[j];
            // Only the lower block triangle is meant for the receiver.
            if (blockJ.isConstant() || blockI.tangentOffset < blockJ.tangentOffset) continue;
            const int startJ = starts[static_cast<std::size_t>(j)], sizeJ = blockJ.tangentSize;
            const RowMajor piece = hessian.block(startI, startJ, sizeI, sizeJ).template cast<T>();
            callback.addHessianBlock(blockI.tangentOffset, blockJ.tangentOffset,
                                     BlockView<T>{piece.data(), sizeI, sizeJ, blockI.tangentOffset});
        }
        const SmallVector<T> piece = gradient.segment(startI, sizeI).template cast<T>();
        callback.addGradientBlock(blockI.tangentOffset, BlockView<T>{piece.data(), sizeI, 1, blockI.tangentOffset});
    }
    return T(residual.squaredNorm() / 2.0);
}

template <class T>
T residualForm(const slam::DensePrior &prior, int firstRow, const Eigen::VectorXd &state,
               const ParameterBlockEntry *const *blocks, int blockCount,
               typename OptimizationProblem<T>::ResidualBlockCallback *callback, const Eigen::MatrixXd *normalMatrix) {
    if (callback && callback->takesNormalEquations()) {
        return residualFormNormalEquations<T>(prior, state, blocks, blockCount, *callback, normalMatrix);
    }
    T cost = T(0);
    const std::vector<SmallVector<T>> deltas = blockDifferences<T>(prior, state, blocks, blockCount);
    for (int row = 0; row < prior.matrix.rows(); ++row) {
        const T residual = residualRow<T>(prior, row, blocks, blockCount, deltas);
        if (callback) {
            callback->beginResidualBlock(BlockView<T>{&residual, 1, 1, firstRow + row});
            try {
                reportRowJacobian<T>(prior, row, state, blocks, blockCount, *callback);
            } catch (...) {
                callback->endResidualBlock();
                throw;
            }
            callback->endResidualBlock();
        }
        cost += residual * residual;
    }
    return cost / T(2);
}

} // namespace

template <class T>
T evaluateMarginalizationPrior(const slam::DensePrior &prior, int firstRow, const Eigen::VectorXd &state,
                               const ParameterBlockEntry *const *blocks, int blockCount,
                               typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                               const Eigen::MatrixXd *normalMatrix) {
    TERVALO_CHECK(prior.form == slam::DensePrior::HESSIAN_FORM ||
                  prior.form == slam::DensePrior::RESIDUAL_FORM);
    for (int j = 0; j < blockCount; ++j) {
        TERVALO_CHECK(blocks[j]->ambientSize <= MAX_BLOCK_SIZE && blocks[j]->tangentSize <= MAX_BLOCK_SIZE);
    }
    if (prior.form == slam::DensePrior::HESSIAN_FORM) {
        return hessianForm<T>(prior, state, blocks, blockCount, callback);
    }
    return residualForm<T>(prior, firstRow, state, blocks, blockCount, callback, normalMatrix);
}

namespace {

// Whether the prior's normalMatrix belongs to its matrix: the right size, and
// each diagonal element the squared norm of the matrix's column up to
// rounding (a record changed after conversion fails this).
bool normalMatrixMatches(const slam::DensePrior &prior) {
    const Eigen::Index columns = prior.matrix.cols();
    if (prior.normalMatrix.rows() != columns || prior.normalMatrix.cols() != columns) return false;
    for (Eigen::Index i = 0; i < columns; ++i) {
        const double expected = prior.matrix.col(i).squaredNorm();
        if (!(std::abs(prior.normalMatrix(i, i) - expected) <= 1e-9 * expected)) return false;
    }
    return true;
}

} // namespace

Eigen::MatrixXd normalMatrixOf(const Eigen::MatrixXd &jacobian) {
    // Each column's rows past its last nonzero add nothing, and a Cholesky
    // root is upper triangular: dot products over the shorter of two
    // columns' heights skip the zero triangle that a full product would
    // multiply through (about a sixth of its work for a triangular root).
    const Eigen::Index columns = jacobian.cols();
    std::vector<Eigen::Index> height(std::size_t(columns), 0);
    for (Eigen::Index j = 0; j < columns; ++j) {
        Eigen::Index h = jacobian.rows();
        while (h > 0 && jacobian(h - 1, j) == 0.0) --h;
        height[std::size_t(j)] = h;
    }
    Eigen::MatrixXd normal(columns, columns);
    for (Eigen::Index j = 0; j < columns; ++j) {
        for (Eigen::Index i = j; i < columns; ++i) {
            const Eigen::Index h = std::min(height[std::size_t(i)], height[std::size_t(j)]);
            const double value = h > 0 ? jacobian.col(i).head(h).dot(jacobian.col(j).head(h)) : 0.0;
            normal(i, j) = value;
            normal(j, i) = value;
        }
    }
    return normal;
}

Eigen::MatrixXd residualFormNormalMatrix(const slam::DensePrior &prior) {
    if (prior.form != slam::DensePrior::RESIDUAL_FORM) return Eigen::MatrixXd();
    if (normalMatrixMatches(prior)) return prior.normalMatrix;
    return normalMatrixOf(prior.matrix);
}

template float evaluateMarginalizationPrior<float>(const slam::DensePrior &, int, const Eigen::VectorXd &,
                                                   const ParameterBlockEntry *const *, int,
                                                   OptimizationProblem<float>::ResidualBlockCallback *,
                                                   const Eigen::MatrixXd *);
template double evaluateMarginalizationPrior<double>(const slam::DensePrior &, int, const Eigen::VectorXd &,
                                                     const ParameterBlockEntry *const *, int,
                                                     OptimizationProblem<double>::ResidualBlockCallback *,
                                                     const Eigen::MatrixXd *);

} // namespace aft

namespace {

// Eigenvalues at most this fraction of the largest carry no information a
// double-precision marginalisation can resolve.
constexpr double DROPPED_EIGENVALUE_RATIO = 1e-12;

// The square root of a Hessian-form prior from its Cholesky factor: false
// when H has none.
bool choleskyRoot(const Eigen::MatrixXd &hessian, const Eigen::VectorXd &gradient, Eigen::MatrixXd &matrix,
                  Eigen::VectorXd &vector) {
    const Eigen::LLT<Eigen::MatrixXd> cholesky(hessian);
    if (cholesky.info() != Eigen::Success) return false;
    vector = -cholesky.matrixL().solve(gradient);
    matrix = cholesky.matrixU();
    matrix.triangularView<Eigen::StrictlyLower>().setZero();
    return true;
}

// The square root from the eigen-decomposition H = V diag(s) V^T: one row
// sqrt(s_k) v_k^T with residual -v_k^T g / sqrt(s_k) per kept eigenvalue,
// so the cost keeps H's information in every kept direction. False when H
// is not finite or has no positive eigenvalue.
bool eigenRoot(const Eigen::MatrixXd &hessian, const Eigen::VectorXd &gradient, Eigen::MatrixXd &matrix,
               Eigen::VectorXd &vector, int &negative) {
    if (!hessian.allFinite() || !gradient.allFinite()) return false;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(hessian);
    if (eigen.info() != Eigen::Success) return false;
    const Eigen::VectorXd &values = eigen.eigenvalues();
    const double largest = values(values.size() - 1);
    if (!(largest > 0.0)) return false;
    const double threshold = DROPPED_EIGENVALUE_RATIO * largest;
    Eigen::Index first = 0;
    while (values(first) <= threshold) ++first;
    negative = 0;
    for (Eigen::Index k = 0; k < first; ++k) negative += values(k) < -threshold ? 1 : 0;
    const Eigen::Index kept = values.size() - first;
    const Eigen::VectorXd roots = values.tail(kept).cwiseSqrt();
    const auto vectors = eigen.eigenvectors().rightCols(kept);
    matrix = roots.asDiagonal() * vectors.transpose();
    vector = -(vectors.transpose() * gradient).cwiseQuotient(roots);
    return true;
}

bool usableRoot(const Eigen::MatrixXd &matrix, const Eigen::VectorXd &vector) {
    if (!matrix.allFinite() || !vector.allFinite()) return false;
    const double largest = std::max(matrix.cwiseAbs().maxCoeff(), vector.size() ? vector.cwiseAbs().maxCoeff() : 0.0);
    return largest <= 1e20;
}

} // namespace

bool slam::ProblemAdapter::ResidualBlock::MarginalizationPrior::toSquareRootForm(int *droppedDirections,
                                                                                 int *negativeDirections) {
    if (form != HESSIAN_FORM || matrix.size() == 0 || matrix.rows() != matrix.cols() ||
        vector.size() != matrix.rows())
        return false;
    Eigen::MatrixXd root;
    Eigen::VectorXd residual;
    int negative = 0;
    // The Cholesky factor where it exists and is usable, so that a well
    // conditioned prior converts as it always has; a marginalised prior is
    // only semi-definite (nothing observes heading or position), and whether
    // a plain Cholesky factor of it succeeds is left to rounding.
    if (!(choleskyRoot(matrix, vector, root, residual) && usableRoot(root, residual)) &&
        !(eigenRoot(matrix, vector, root, residual, negative) && usableRoot(root, residual)))
        return false;
    if (droppedDirections) *droppedDirections = int(matrix.cols() - root.rows());
    if (negativeDirections) *negativeDirections = negative;
    matrix = std::move(root);
    normalMatrix = aft::normalMatrixOf(matrix);
    vector = std::move(residual);
    form = RESIDUAL_FORM;
    return true;
}
