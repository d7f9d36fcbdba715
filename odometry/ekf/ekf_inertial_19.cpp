// The inertial propagation for 19 inertial state entries.
#include "odometry/ekf/ekf_inertial_impl.hpp"

namespace odometry {

template std::unique_ptr<EKFInertial> makeEKFInertial<19>(const Parameters &,
                                                          const Eigen::MatrixXd &);

} // namespace odometry
