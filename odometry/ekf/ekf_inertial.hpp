#ifndef TERVALO_ODOMETRY_EKF_INERTIAL_HPP
#define TERVALO_ODOMETRY_EKF_INERTIAL_HPP

// The inertial propagation of the EKF: moves pose, velocity, orientation and
// the IMU biases through one IMU sample and propagates the covariance with
// them. One implementation exists per supported number N of inertial state
// entries (16, 17, 19, 20, 22, 23) so that all inertial arithmetic is
// fixed-size and allocation-free. Owned by the filter; used only on the thread
// that runs the filter.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct Parameters;
struct EkfStateLayout;

struct EKFInertial {
    virtual ~EKFInertial() = default;

    // One step of dt > 0 seconds with the raw IMU sample (rad/s, m/s^2, IMU
    // coordinates). Changes `state` and `covariance` (the filter's own, of the
    // size given at construction) in place. While `stationary` and the
    // stationary propagation setting hold, the mean is frozen and only the bias
    // noise is added.
    virtual void propagate(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc,
                           bool stationary, Eigen::VectorXd &state, Eigen::MatrixXd &covariance,
                           const EkfStateLayout &layout) = 0;

    // Full-size identity with the last step's inertial Jacobian F in its top-left
    // N x N block (a zero block before the first step).
    virtual Eigen::MatrixXd getTransitionMatrix() const = 0;

    // The last step's N x 15 noise input matrix G (columns: accelerometer,
    // gyroscope, gyroscope-bias, accelerometer-bias, magnetometer-bias noise).
    virtual Eigen::MatrixXd getNoiseInputMatrix() const = 0;

    // The implementation for `inertialSize` = N; `covariance` is the filter's,
    // already of full size. Throws std::runtime_error for an unsupported N.
    static std::unique_ptr<EKFInertial> create(const Parameters &parameters,
                                               const Eigen::MatrixXd &covariance, int inertialSize);
};

// One per supported N, each compiled in its own source file.
template <int N>
std::unique_ptr<EKFInertial> makeEKFInertial(const Parameters &parameters,
                                             const Eigen::MatrixXd &covariance);

} // namespace odometry

#endif
