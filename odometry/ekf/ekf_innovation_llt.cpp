#include "odometry/ekf/ekf_innovation_llt.hpp"

#include "odometry/ekf/ekf_dense_kernels.hpp"

namespace odometry {

InnovationLlt &InnovationLlt::compute(const Eigen::MatrixXd &matrix) {
    m_matrix = matrix;
    bool succeeded = false;
    if (!factorLltInPlace(m_matrix, succeeded)) {
        // Eigen's own, on the copy (which it then does not copy again).
        Base::compute(m_matrix);
        return *this;
    }
    m_isInitialized = true;
    m_info = succeeded ? Eigen::Success : Eigen::NumericalIssue;
    return *this;
}

} // namespace odometry
