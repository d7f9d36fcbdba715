#ifndef TERVALO_AFT_BACKEND_IMU_PRE_INTEGRATOR_HPP
#define TERVALO_AFT_BACKEND_IMU_PRE_INTEGRATOR_HPP

// aft::ImuPreIntegrator: summarises the IMU samples between two key frames of
// the AFT VIO side into one relative constraint. reset() opens a window at a
// key frame's pose and velocity-and-biases block; integrate() propagates the
// state (relative position, orientation, velocity, biases) with an EKF-style
// covariance and the Jacobian by the state at the reset; predict() gives the
// next key frame's initial state and the factor operations the constraint
// between the two. A new object holds the window of an identity pose with
// zero velocity and biases.
//
// Owned by the key-frame creator through std::unique_ptr; used only on the
// thread that runs it. integrate() allocates nothing.

#include <memory>

#include <Eigen/Core>

#include "aft/backend/imu_factor_records.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "least_squares/problem/noise_parameters.hpp"
#include "util/se3.hpp"

namespace aft {

class ImuPreIntegrator {
public:
    // Velocity (world frame), gyroscope bias, accelerometer bias.
    using VelocityBias = Eigen::Matrix<double, 9, 1>;
    // Angular rate (rad/s), then specific force (m/s^2), body frame.
    using Sample = Eigen::Matrix<float, 6, 1>;

    virtual ~ImuPreIntegrator() = default;

    virtual void reset(const util::SE3 &pose, const VelocityBias &velocityBias) = 0;
    // Does nothing for dt <= 0.
    virtual void integrate(double dt, const Sample &sample) = 0;
    virtual void predict(util::SE3 &pose, VelocityBias &velocityBias) const = 0;
    // 16 x 16 covariance and 16-element state (relative position, quaternion
    // x y z w, velocity, gyroscope bias, accelerometer bias).
    virtual Eigen::MatrixXd covariance() const = 0;
    virtual Eigen::VectorXd state() const = 0;
    // The factor between the reset state and the current state. False, with
    // `out` untouched, when the window's covariance is not positive definite
    // (for example with zero bias drifts): no factor can be made from it.
    virtual bool recoveredImuFactor(NonLinearRecoveredImuFactor &out) const = 0;
    virtual bool relativeImuFactor(RelativeImuFactor &out) const = 0;
    virtual bool linearImuFactor(LinearImuFactor &out) const = 0;
    // Some entry of the position covariance exceeds 1e-12 in magnitude.
    virtual bool hasIntegrated() const = 0;
    // Seconds integrated since the reset, summed in single precision.
    virtual float deltaTime() const = 0;
};

std::unique_ptr<ImuPreIntegrator> createImuPreIntegrator(const slam::NoiseParameters &noise);

} // namespace aft

#endif
