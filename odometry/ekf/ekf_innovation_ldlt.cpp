/*
 * Factors a square matrix in the dense kernel where that runs, otherwise in Eigen, and fills the
 * inherited members itself so that Eigen's solve(), info() and vectorD() work on the result.
 */
#include "odometry/ekf/ekf_innovation_ldlt.hpp"

#include "odometry/ekf/ekf_dense_kernels.hpp"

namespace odometry {

InnovationLdlt &InnovationLdlt::compute(const Eigen::MatrixXd &matrix) {
    using Base = Eigen::LDLT<Eigen::MatrixXd>;
    const Eigen::Index size = matrix.rows();
    if (size != matrix.cols() || !ldltKernelRuns(size)) {
        Base::compute(matrix);
        return *this;
    }
    // Eigen's own steps around the factorisation, in its order: the copy,
    // the L1 norm for rcond(), the work space.
    m_matrix = matrix;
    m_l1_norm = 0.0;
    for (Eigen::Index col = 0; col < size; ++col) {
        // Only the lower triangle is read: column 1 of a 3x3 matrix sums (1,1) and (2,1), then
        // (1,0) in place of (0,1).
        const double absColSum = m_matrix.col(col).tail(size - col).lpNorm<1>() +
                                 m_matrix.row(col).head(col).lpNorm<1>();
        if (absColSum > m_l1_norm) m_l1_norm = absColSum;
    }
    m_transpositions.resize(size);
    m_isInitialized = false;
    m_temporary.resize(size);
    m_sign = Eigen::internal::ZeroSign;
    int sign = 0;
    const bool succeeded =
        factorLdltInPlace(m_matrix, m_transpositions.indices().data(), m_temporary.data(), sign);
    // The cast relies on the kernel numbering signs as Eigen's enum does.
    m_sign = static_cast<Eigen::internal::SignMatrix>(sign);
    m_info = succeeded ? Eigen::Success : Eigen::NumericalIssue;
    m_isInitialized = true;
    return *this;
}

} // namespace odometry
