#include "odometry/ekf/ekf_dense_kernels.hpp"

#include <algorithm>

#include <Eigen/Cholesky>

#include "odometry/ekf/ekf_dense_kernels_avx2.hpp"
#include "util/cpu_features.hpp"
#include "util/eigen_sum_order.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

bool processorHasAvx2Fma() {
#if TERVALO_EKF_AVX2_KERNELS
    return util::processorHasAvx2Fma();
#else
    return false;
#endif
}

// Decided once: every product of a run takes the same path.
const bool USE_AVX2_KERNELS = processorHasAvx2Fma();

// The copies that keep the bits repeat the order of Eigen's SSE2 kernels
// (two doubles per packet, no FMA); a build for a wider processor has
// Eigen sum otherwise, and keeps Eigen's code.
constexpr bool EIGEN_SUMS_AS_SSE2 = util::EIGEN_SUMS_IN_SSE2_PAIRS;
const bool KEEP_BITS_WITH_AVX2 = USE_AVX2_KERNELS && EIGEN_SUMS_AS_SSE2;

} // namespace

void subtractLowerGram(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &rows) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        avx2::subtractLowerGram(covariance.data(), covariance.rows(), rows.data(), rows.rows());
        return;
    }
#endif
    covariance.selfadjointView<Eigen::Lower>().rankUpdate(rows.transpose(), -1.0);
}

void subtractLowerProduct(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &left,
                          const Eigen::MatrixXd &right) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        avx2::subtractLowerProduct(covariance.data(), covariance.rows(), left.data(),
                                   right.data(), left.rows());
        return;
    }
#endif
    covariance.triangularView<Eigen::Lower>() -= left.transpose() * right;
}

void multiplyDense(Eigen::MatrixXd &product, const Eigen::MatrixXd &left,
                   const Eigen::MatrixXd &right) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        product.resize(left.rows(), right.cols());
        avx2::multiply(product.data(), left.data(), right.data(), left.rows(), left.cols(),
                       right.cols());
        return;
    }
#endif
    product.noalias() = left * right;
}

namespace {

// Eigen's triangular solve splits the rows into depth blocks by the cache
// sizes; with more than one block it sums in another order.
bool solvedInOneBlock(Eigen::Index m, Eigen::Index n) {
    Eigen::Index depth = m;
    Eigen::Index rows = m;
    Eigen::Index cols = n;
    Eigen::internal::computeProductBlockingSizes<double, double, 4, Eigen::Index>(depth, rows, cols, 1);
    return depth >= m;
}

} // namespace

void solveLowerInPlace(const Eigen::MatrixXd &lower, Eigen::MatrixXd &rhs) {
#if TERVALO_EKF_AVX2_KERNELS
    if (KEEP_BITS_WITH_AVX2 && rhs.size() > 0 && solvedInOneBlock(rhs.rows(), rhs.cols())) {
        avx2::solveLower(lower.data(), lower.rows(), rhs.data(), rhs.cols());
        return;
    }
#endif
    lower.triangularView<Eigen::Lower>().solveInPlace(rhs);
}

#if TERVALO_EKF_AVX2_KERNELS
namespace {

// Whether the portable general product (rows x depth by depth x cols) sums
// every entry in one pass of its kernel, in the order the AVX2 code repeats:
// not the small-size coefficient path, not a matrix-vector product, one
// depth block, and row and column blocks in whole multiples of its four.
bool productInOnePass(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth) {
    if (depth + rows + cols < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD || rows <= 1 || cols <= 1) {
        return false;
    }
    Eigen::Index k = depth;
    Eigen::Index m = rows;
    Eigen::Index n = cols;
    Eigen::internal::computeProductBlockingSizes<double, double, 1, Eigen::Index>(k, m, n, 1);
    return k >= depth && (m >= rows || m % 4 == 0) && (n >= cols || n % 4 == 0);
}

void transposeInto(Eigen::MatrixXd &dst, const Eigen::MatrixXd &src) {
    dst.resize(src.cols(), src.rows());
    avx2::transpose(src.data(), src.rows(), src.cols(), dst.data());
}

// J has a point's three rows. The portable products split sums only in the
// rows of their left side after the blocks of four (J's first two), over
// columns in blocks of four and depths of eight or more: so only in J P.
bool multiplyChainRowsAvx2(Eigen::MatrixXd &hp, const Eigen::MatrixXd &rowsOfP,
                           const Eigen::MatrixXd &right, const Eigen::MatrixXd &left,
                           const std::vector<ScaledColumn> &direct, ChainProductScratch &s) {
    const Eigen::Index n = rowsOfP.cols();
    if (right.rows() != 3 || !productInOnePass(3, n, rowsOfP.rows()) ||
        !productInOnePass(n, left.rows(), 3)) {
        return false;
    }
    transposeInto(s.transposedRows, rowsOfP);
    s.chainRows.resize(n, 3);
    avx2::multiplyThreeColumns(s.chainRows.data(), s.transposedRows.data(), n, rowsOfP.rows(),
                               right.data(), true, n / 4 * 4);
    s.transposedProduct.resize(n, left.rows());
    avx2::multiplyDepthThree(s.transposedProduct.data(), s.chainRows.data(), n, left.data(),
                             left.rows());
    avx2::addScaledColumns(s.transposedProduct.data(), s.transposedRows.data(), n, direct.data(),
                           static_cast<long>(direct.size()));
    transposeInto(hp, s.transposedProduct);
    return true;
}

} // namespace
#endif

void multiplyChainRows(Eigen::MatrixXd &hp, const Eigen::MatrixXd &rowsOfP,
                       const Eigen::MatrixXd &right, const Eigen::MatrixXd &left,
                       const std::vector<ScaledColumn> &direct, ChainProductScratch &s) {
#if TERVALO_EKF_AVX2_KERNELS
    if (KEEP_BITS_WITH_AVX2 && multiplyChainRowsAvx2(hp, rowsOfP, right, left, direct, s)) return;
#endif
    // Built transposed, so that each of D's few non-zero entries adds one
    // contiguous covariance row.
    s.chainRows.noalias() = right * rowsOfP;
    s.transposedRows = rowsOfP.transpose();
    s.transposedProduct.noalias() = s.chainRows.transpose() * left.transpose();
    for (const ScaledColumn &e : direct) {
        s.transposedProduct.col(e.target) += e.value * s.transposedRows.col(e.source);
    }
    hp = s.transposedProduct.transpose();
}

void multiplyChainColumns(Eigen::MatrixXd &projected, const Eigen::MatrixXd &hpColumns,
                          const Eigen::MatrixXd &right, const Eigen::MatrixXd &left,
                          const std::vector<ScaledColumn> &direct, ChainProductScratch &s) {
    // (H P)[:, cols] D^T + ((H P)[:, cols] J^T) G^T; the two small products
    // fall back one by one to the portable code where it takes another path.
#if TERVALO_EKF_AVX2_KERNELS
    if (KEEP_BITS_WITH_AVX2 && right.rows() == 3) {
        const Eigen::Index m = hpColumns.rows();
        if (productInOnePass(m, 3, hpColumns.cols())) {
            s.chainColumns.resize(m, 3);
            avx2::multiplyThreeColumns(s.chainColumns.data(), hpColumns.data(), m,
                                       hpColumns.cols(), right.data(), false, 0);
        } else {
            s.chainColumns.noalias() = hpColumns * right.transpose();
        }
        if (productInOnePass(m, m, 3)) {
            projected.resize(m, m);
            avx2::multiplyDepthThree(projected.data(), s.chainColumns.data(), m, left.data(), m);
        } else {
            projected.noalias() = s.chainColumns * left.transpose();
        }
        avx2::addScaledColumns(projected.data(), hpColumns.data(), hpColumns.rows(),
                               direct.data(), static_cast<long>(direct.size()));
        return;
    }
#endif
    s.chainColumns.noalias() = hpColumns * right.transpose();
    projected.noalias() = s.chainColumns * left.transpose();
    for (const ScaledColumn &e : direct) {
        projected.col(e.target) += e.value * hpColumns.col(e.source);
    }
}

void mirrorLower(Eigen::MatrixXd &matrix) {
    const Eigen::Index n = matrix.rows();
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        avx2::mirrorLower(matrix.data(), n);
        return;
    }
#endif
    for (Eigen::Index c = 1; c < n; ++c) {
        for (Eigen::Index r = 0; r < c; ++r) matrix(r, c) = matrix(c, r);
    }
}

bool ldltKernelRuns(Eigen::Index n) {
    // The portable matrix-vector product sums each row in one pass over
    // fewer than 128 columns; a single row takes a dot product, which the
    // kernel repeats too.
    return KEEP_BITS_WITH_AVX2 && n >= 2 && n < 128;
}

bool factorLdltInPlace(Eigen::MatrixXd &matrix, int *transpositions, double *temp, int &sign) {
#if TERVALO_EKF_AVX2_KERNELS
    static_assert(int{avx2::LDLT_POSITIVE_SEMIDEFINITE} == int{Eigen::internal::PositiveSemiDef} &&
                  int{avx2::LDLT_NEGATIVE_SEMIDEFINITE} == int{Eigen::internal::NegativeSemiDef} &&
                  int{avx2::LDLT_ZERO} == int{Eigen::internal::ZeroSign} &&
                  int{avx2::LDLT_INDEFINITE} == int{Eigen::internal::Indefinite});
    sign = avx2::LDLT_ZERO;
    return avx2::factorLdltLower(matrix.data(), matrix.rows(), transpositions, temp, sign);
#else
    (void)matrix, (void)transpositions, (void)temp, (void)sign;
    TERVALO_CHECK(false);
    return false;
#endif
}

#if TERVALO_EKF_AVX2_KERNELS
namespace {

// The portable LLT's rank update of a trailing block (size rows, depth
// columns) splits its rows into blocks as its own blocking picks them; its
// triangular solve takes the depth in one block. 0 where either would sum
// otherwise than the AVX2 code repeats: a split depth, or row blocks that are
// not whole four-column panels.
Eigen::Index lltRowBlock(Eigen::Index size, Eigen::Index depth) {
    Eigen::internal::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic,
                                         Eigen::Dynamic, Eigen::Dynamic>
        update(size, size, depth, 1, false);
    Eigen::Index solveDepth = depth;
    Eigen::Index solveRows = size;
    Eigen::Index solveCols = depth;
    Eigen::internal::computeProductBlockingSizes<double, double, 4, Eigen::Index>(
        solveDepth, solveRows, solveCols, 1);
    if (update.kc() < depth || solveDepth < depth) return 0;
    Eigen::Index rows = std::min(size, update.mc());
    if (rows > 4) rows = rows / 4 * 4;
    return rows >= size || rows % 4 == 0 ? rows : 0;
}

} // namespace
#endif

bool factorLltInPlace(Eigen::MatrixXd &matrix, bool &succeeded) {
#if TERVALO_EKF_AVX2_KERNELS
    constexpr Eigen::Index BLOCKED_FROM = 32;
    constexpr Eigen::Index BLOCK = 8;
    const Eigen::Index n = matrix.rows();
    if (!KEEP_BITS_WITH_AVX2 || n < 1 || n >= 128 || matrix.cols() != n) return false;
    long rowBlocks[128 / BLOCK] = {};
    if (n >= BLOCKED_FROM) {
        for (Eigen::Index k = 0; k + BLOCK < n; k += BLOCK) {
            rowBlocks[k / BLOCK] = static_cast<long>(lltRowBlock(n - k - BLOCK, BLOCK));
            if (rowBlocks[k / BLOCK] == 0) return false;
        }
    }
    succeeded = avx2::factorLltLower(matrix.data(), n, rowBlocks);
    return true;
#else
    (void)matrix, (void)succeeded;
    return false;
#endif
}

bool denseKernelsUseAvx2() { return USE_AVX2_KERNELS; }

} // namespace odometry
