#include "aft/backend/imu_pre_integrator.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "aft/backend/imu_factor_recovery.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"

namespace aft {
namespace {

using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Vector16 = Eigen::Matrix<double, 16, 1>;
using Matrix15 = Eigen::Matrix<double, 15, 15>;
using Vector15 = Eigen::Matrix<double, 15, 1>;
using Matrix43 = Eigen::Matrix<double, 4, 3>;

class ImuPreIntegratorEKF final : public ImuPreIntegrator {
public:
    explicit ImuPreIntegratorEKF(const slam::NoiseParameters &noise) {
        // The noise weights are inverse standard deviations, the drifts
        // standard deviations (single precision, widened); the first weight
        // is the accelerometer's, as in the IMU factor (velocity weight).
        const double accelerometerWeight = noise.imuNoiseWeight1;
        const double gyroscopeWeight = noise.imuNoiseWeight2;
        const double gyroscopeDrift = noise.biasWalkSigma2;
        const double accelerometerDrift = noise.biasWalkSigma1;
        noiseCovariance_.setZero();
        noiseCovariance_.block<3, 3>(0, 0).diagonal().setConstant(std::pow(accelerometerWeight, -2));
        noiseCovariance_.block<3, 3>(3, 3).diagonal().setConstant(std::pow(gyroscopeWeight, -2));
        if (gyroscopeDrift * gyroscopeDrift > 0.0) {
            noiseCovariance_.block<3, 3>(6, 6).diagonal().setConstant(gyroscopeDrift * gyroscopeDrift);
        }
        if (accelerometerDrift * accelerometerDrift > 0.0) {
            noiseCovariance_.block<3, 3>(9, 9).diagonal().setConstant(accelerometerDrift * accelerometerDrift);
        }
        positionRegularizer_ = std::pow(static_cast<double>(noise.imuMinSigmaWeight), -2);
        gravity_ = Eigen::Vector3d(0.0, 0.0, -static_cast<double>(noise.gravityNorm));
        // A usable window from the start: identity pose, zero velocity and biases.
        reset(util::SE3(), VelocityBias::Zero());
    }

    void reset(const util::SE3 &pose, const VelocityBias &velocityBias) override {
        referencePosition_ = pose.translation();
        referenceOrientation_ = pose.rotation().coeffs();
        referenceVelocityBias_ = velocityBias;
        deltaTime_ = 0.0f;
        state_ << Eigen::Vector3d::Zero(), referenceOrientation_, velocityBias;
        covariance_.setZero();
        jacobian_.setIdentity();
    }

    void integrate(double dt, const Sample &sample) override {
        if (!(dt > 0.0)) return;
        const Eigen::Vector3d angularRate = sample.head<3>().cast<double>();
        const Eigen::Vector3d specificForce = sample.tail<3>().cast<double>();
        const Eigen::Vector4d q = state_.segment<4>(3);
        const Eigen::Vector3d v = state_.segment<3>(7);
        const Eigen::Vector3d gyroscopeBias = state_.segment<3>(10);
        const Eigen::Vector3d accelerometerBias = state_.segment<3>(13);

        // A reading is the mean over the step that ends at its stamp, so the
        // force acts at the step's middle orientation and the acceleration
        // moves the position by a dt^2 / 2 too: both keep the error of a
        // window second order in the step (first order with the end
        // orientation and without that term).
        const Eigen::Vector3d turn = (angularRate - gyroscopeBias) * dt;
        Matrix43 fullTurnByTurn, halfTurnByTurn;
        const Eigen::Matrix4d e = quaternionRightProductMatrix(quaternionExp(turn, &fullTurnByTurn));
        const Eigen::Matrix4d halfE = quaternionRightProductMatrix(quaternionExp(0.5 * turn, &halfTurnByTurn));
        const Eigen::Matrix4d fromLeft = quaternionLeftProductMatrix(q);
        const Eigen::Vector4d qNext = e * q;
        Eigen::Matrix<double, 9, 4> derivative;
        const Eigen::Matrix3d rotation = rotationMatrixWithQuaternionJacobian(halfE * q, derivative);
        const Eigen::Vector3d a = specificForce - accelerometerBias;
        const Eigen::Vector3d acceleration = rotation * a + gravity_;

        state_.segment<3>(0) += v * dt + (0.5 * dt * dt) * acceleration;
        state_.segment<3>(7) += acceleration * dt;
        state_.segment<4>(3) = qNext;

        // d(velocity step) / d(middle orientation), and the orientations by
        // the rate (the exact derivative of each turn).
        Eigen::Matrix<double, 3, 4> velocityByMiddle;
        for (int k = 0; k < 4; ++k) {
            velocityByMiddle.col(k) = dt * (Eigen::Map<const Eigen::Matrix3d>(derivative.col(k).data()) * a);
        }
        const Matrix43 orientationByRate = dt * fromLeft * fullTurnByTurn;
        const Eigen::Matrix3d velocityByRate = velocityByMiddle * ((0.5 * dt) * fromLeft * halfTurnByTurn);
        const Eigen::Matrix<double, 3, 4> velocityByOrientation = velocityByMiddle * halfE;

        noiseInput_.setZero();
        noiseInput_.block<3, 3>(7, 0) = dt * rotation;
        noiseInput_.block<3, 3>(0, 0) = (0.5 * dt * dt) * rotation;
        noiseInput_.block<4, 3>(3, 3) = orientationByRate;
        noiseInput_.block<3, 3>(7, 3) = velocityByRate;
        noiseInput_.block<3, 3>(0, 3) = (0.5 * dt) * velocityByRate;
        noiseInput_.block<3, 3>(10, 6).setIdentity();
        noiseInput_.block<3, 3>(13, 9).setIdentity();
        transition_.setIdentity();
        transition_.block<3, 3>(0, 7).diagonal().setConstant(dt);
        transition_.block<4, 4>(3, 3) = e;
        transition_.block<3, 4>(7, 3) = velocityByOrientation;
        transition_.block<3, 4>(0, 3) = (0.5 * dt) * velocityByOrientation;
        // A bias enters like the reading's noise with the opposite sign.
        transition_.block<16, 3>(0, 10) = -noiseInput_.block<16, 3>(0, 3);
        transition_.block<16, 3>(0, 13) = -noiseInput_.block<16, 3>(0, 0);
        transition_.block<3, 3>(10, 10).setIdentity();
        transition_.block<3, 3>(13, 13).setIdentity();

        covariance_ = transition_ * covariance_ * transition_.transpose() +
                      noiseInput_ * noiseCovariance_ * noiseInput_.transpose();
        covariance_.block<3, 3>(0, 0).diagonal().array() += dt * dt * positionRegularizer_;
        jacobian_ = transition_ * jacobian_;
        deltaTime_ = static_cast<float>(static_cast<double>(deltaTime_) + dt);
    }

    void predict(util::SE3 &pose, VelocityBias &velocityBias) const override {
        pose.translation() = referencePosition_ + state_.head<3>();
        pose.rotation().coeffs() = state_.segment<4>(3);
        velocityBias = state_.tail<9>();
    }

    Eigen::MatrixXd covariance() const override { return covariance_; }
    Eigen::VectorXd state() const override { return state_; }

    bool linearImuFactor(LinearImuFactor &out) const override {
        const Eigen::Vector4d q1 = state_.segment<4>(3);
        Eigen::Matrix<double, 15, 16> toError = Eigen::Matrix<double, 15, 16>::Zero();
        toError.block<3, 3>(0, 0).setIdentity();
        toError.block<3, 4>(3, 3) = quaternionPlusJacobian(q1).transpose();
        toError.block<9, 9>(6, 7).setIdentity();
        Eigen::Matrix<double, 16, 15> fromError = Eigen::Matrix<double, 16, 15>::Zero();
        fromError.block<3, 3>(0, 0).setIdentity();
        fromError.block<4, 3>(3, 3) = quaternionPlusJacobian(referenceOrientation_);
        fromError.block<9, 9>(7, 6).setIdentity();

        const Matrix15 m = toError * jacobian_ * fromError;
        const Matrix15 c = toError * covariance_ * toError.transpose();
        // A covariance that is not positive definite (zero drifts leave the
        // bias rows empty) has no whitening; a factor from it would corrupt
        // every later adjustment.
        const Eigen::LLT<Matrix15> cholesky(c);
        if (cholesky.info() != Eigen::Success) return false;
        const Matrix15 w = cholesky.matrixL().solve(Matrix15::Identity());
        if (!w.allFinite()) return false;

        out.q0 = referenceOrientation_;
        out.q1 = q1;
        out.J0() = -w * m;
        out.J1() = w;
        Vector15 y0 = Vector15::Zero(), y1 = Vector15::Zero();
        y0.head<3>() = referencePosition_;
        y0.tail<9>() = referenceVelocityBias_;
        y1.head<3>() = referencePosition_ + state_.head<3>();
        y1.tail<9>() = state_.tail<9>();
        out.r = -(out.J0() * y0 + out.J1() * y1);
        return true;
    }

    bool relativeImuFactor(RelativeImuFactor &out) const override {
        LinearImuFactor linear;
        if (!linearImuFactor(linear)) return false;
        recover(linear, out, &ImuFactorRecovery::toRelative);
        return true;
    }

    bool recoveredImuFactor(NonLinearRecoveredImuFactor &out) const override {
        RelativeImuFactor relative;
        if (!relativeImuFactor(relative)) return false;
        recover(relative, out, &ImuFactorRecovery::fromRelative);
        return true;
    }

    bool hasIntegrated() const override { return (covariance_.block<3, 3>(0, 0).array().abs() > 1e-12).any(); }

    float deltaTime() const override { return deltaTime_; }

private:
    // Runs one recovery stage on `factor`, linearised between the window's
    // reference and current states; a fresh window's residual there is 0.
    template <class Factor, class Out>
    void recover(const Factor &factor, Out &out,
                 void (*stage)(const ImuFactorRecovery::Input<Factor> &, Out &)) const {
        util::SE3 reference, current;
        reference.translation() = referencePosition_;
        reference.rotation().coeffs() = referenceOrientation_;
        VelocityBias currentVelocityBias;
        predict(current, currentVelocityBias);
        const Vector15 zero = Vector15::Zero();
        stage({&factor, &reference, &current, referenceVelocityBias_.data(), currentVelocityBias.data(), deltaTime_,
               zero.data()},
              out);
    }

    Eigen::Matrix<double, 12, 12> noiseCovariance_;
    double positionRegularizer_ = 0.0;
    Eigen::Vector3d gravity_;
    // The window's reference (at the last reset).
    Eigen::Vector3d referencePosition_;
    Eigen::Vector4d referenceOrientation_;
    VelocityBias referenceVelocityBias_;
    float deltaTime_ = 0.0f;
    // Scratch of the last step: transition F and noise input G.
    Matrix16 transition_;
    Eigen::Matrix<double, 16, 12> noiseInput_;
    // Relative position, quaternion, velocity, biases.
    Vector16 state_;
    Matrix16 covariance_;
    // d state / d state at the reset.
    Matrix16 jacobian_;
};

} // namespace

std::unique_ptr<ImuPreIntegrator> createImuPreIntegrator(const slam::NoiseParameters &noise) {
    return std::make_unique<ImuPreIntegratorEKF>(noise);
}

} // namespace aft
