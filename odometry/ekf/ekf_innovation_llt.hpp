#ifndef TERVALO_ODOMETRY_EKF_EKF_INNOVATION_LLT_HPP
#define TERVALO_ODOMETRY_EKF_EKF_INNOVATION_LLT_HPP

// The Cholesky factor of an innovation covariance: Eigen's LLT, whose
// factorisation runs in the dense kernels where the processor allows it,
// with Eigen's operations in Eigen's order, so the factor and every solve
// are bit for bit Eigen's. Nothing asks its condition, so it keeps no norm
// for one (rcond is not offered). Owned by the filter's implementation;
// only the thread that runs the filter calls it.

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace odometry {

class InnovationLlt : private Eigen::LLT<Eigen::MatrixXd> {
    using Base = Eigen::LLT<Eigen::MatrixXd>;

public:
    InnovationLlt &compute(const Eigen::MatrixXd &matrix);
    using Base::info;
    using Base::matrixL;
    using Base::matrixLLT;
};

} // namespace odometry

#endif
