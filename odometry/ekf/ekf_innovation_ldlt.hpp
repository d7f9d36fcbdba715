#ifndef TERVALO_ODOMETRY_EKF_EKF_INNOVATION_LDLT_HPP
#define TERVALO_ODOMETRY_EKF_EKF_INNOVATION_LDLT_HPP

// The LDLT of an innovation covariance: Eigen's LDLT, whose factorisation
// runs in the dense kernels where the processor allows it, with Eigen's
// operations in Eigen's order, so the factor, the pivots and every solve
// are bit for bit Eigen's. Owned by the filter's implementation; only the
// thread that runs the filter calls it.

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace odometry {

class InnovationLdlt : public Eigen::LDLT<Eigen::MatrixXd> {
public:
    InnovationLdlt &compute(const Eigen::MatrixXd &matrix);
};

} // namespace odometry

#endif
