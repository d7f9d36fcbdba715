/*
 * Turns a filter's run-time inertial state size into the matching fixed-size propagation, since a
 * template argument must be known at compile time.
 */
#include "odometry/ekf/ekf_inertial.hpp"

#include "util/error.hpp"

namespace odometry {

std::unique_ptr<EKFInertial> EKFInertial::create(const Parameters &parameters,
                                                 const Eigen::MatrixXd &covariance,
                                                 int inertialSize) {
    switch (inertialSize) {
    // A new size needs a case here and its own source file instantiating the template; without
    // that file the program fails to link.
    case 16: return makeEKFInertial<16>(parameters, covariance);
    case 17: return makeEKFInertial<17>(parameters, covariance);
    case 19: return makeEKFInertial<19>(parameters, covariance);
    case 20: return makeEKFInertial<20>(parameters, covariance);
    case 22: return makeEKFInertial<22>(parameters, covariance);
    case 23: return makeEKFInertial<23>(parameters, covariance);
    default: break;
    }
    // Reached for a size between the supported ones too, such as 18; nothing is returned after it,
    // so this call must throw.
    util::throwError("EKFInertial support not compiled for size %d.", inertialSize);
}

} // namespace odometry
