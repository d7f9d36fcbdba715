/*
 * Compares the motion between two key-frame states with what one IMU sample predicts over dt, and
 * writes 15 weighted residuals with up to six Jacobians. The residuals come first and share the
 * relative quaternion, its logarithm and the weights with the Jacobian part, which is skipped when
 * no Jacobian array is given. Each Jacobian has its own null check, so constant blocks cost
 * nothing there. The gyroscope and accelerometer readings are corrected with the earlier state's
 * biases; the later biases enter only through the random-walk rows.
 */
#include "least_squares/factors/imu_factor.hpp"

#include "least_squares/factors/factor_math.hpp"

namespace aft {
namespace {

using ImuFactor = slam::ProblemAdapter::ResidualBlock::ImuFactor;
using namespace math;

template <class T>
void imuFactor(const ImuFactor &record, const slam::NoiseParameters &noise, const double *const *parameters,
               T *residuals, T **jacobians) {
    const Vec3<T> positionChange = difference3<T>(parameters[3], parameters[0]);
    const Vec4<T> q1 = loadQuaternion<T>(parameters[1]);
    const Vec4<T> q2 = loadQuaternion<T>(parameters[4]);
    const double *state1 = parameters[2];
    const double *state2 = parameters[5];
    const Vec3<T> v1 = loadVector3<T>(state1), v2 = loadVector3<T>(state2);
    const Vec3<T> gyroBias1 = loadVector3<T>(state1 + 3), gyroBias2 = loadVector3<T>(state2 + 3);
    const Vec3<T> accBias1 = loadVector3<T>(state1 + 6), accBias2 = loadVector3<T>(state2 + 6);

    // dt must not be zero, since the position, velocity and rotation rows all use its inverse.
    const T dt = T(record.dt);
    const T inverseDt = T(1) / dt;
    const T positionWeight = T(noise.imuMinSigmaWeight) * inverseDt;
    const T velocityWeight = T(noise.imuNoiseWeight1);
    const T rotationWeight = T(noise.imuNoiseWeight2) * inverseDt;
    // These two are divisors, unlike the weights above, so they must be non-zero as well.
    const T accWalk = T(noise.biasWalkSigma1), gyroWalk = T(noise.biasWalkSigma2);
    // Gravity from the single-precision magnitude.
    const Vec3<T> gravity(T(0), T(0), T(-noise.gravityNorm));

    const Vec3<T> specificForce = record.acceleration.template cast<T>() - accBias1;
    // The reading is turned into the world by the later orientation. At rest and upright, a
    // reading of (0, 0, gravityNorm) without bias cancels gravity and leaves zero acceleration.
    const Vec3<T> worldAcceleration = rotate(q2, specificForce) + gravity;
    const Vec4<T> q1Conjugate = conjugate(q1);
    const Vec4<T> relative = multiply(q1Conjugate, q2);
    Mat34<T> logJacobian;
    const Vec3<T> rotationVector = math::log<T>(relative, jacobians ? &logJacobian : nullptr);

    Eigen::Map<Eigen::Matrix<T, 15, 1>> r(residuals);
    // The weight holds 1/dt, so this is a velocity error: dt = 0.1, a change of 0.12 and v1 = 1
    // give 0.02 * 10 = 0.2 times imuMinSigmaWeight.
    r.template segment<3>(0) = positionWeight * (positionChange - dt * v1);
    r.template segment<3>(3) = velocityWeight * (inverseDt * (v2 - v1) - worldAcceleration);
    r.template segment<3>(6) =
        rotationWeight * (rotationVector - dt * (record.angularVelocity.template cast<T>() - gyroBias1));
    // The accelerometer bias comes first here but last in the state block, hence the crossed
    // offsets (9, 6) and (12, 3) in the Jacobians below.
    r.template segment<3>(9) = (accBias2 - accBias1) / accWalk;
    r.template segment<3>(12) = (gyroBias2 - gyroBias1) / gyroWalk;
    if (!jacobians) return;

    const Mat3<T> identity = Mat3<T>::Identity();
    const T accBiasWeight = T(1) / accWalk, gyroBiasWeight = T(1) / gyroWalk;
    if (jacobians[0]) {
        RowMajorMap<T, 15, 3> j(jacobians[0]);
        // Only the non-zero parts are assigned afterwards, so each buffer is cleared first.
        j.setZero();
        j.template block<3, 3>(0, 0) = -positionWeight * identity;
    }
    if (jacobians[1]) {
        RowMajorMap<T, 15, 4> j(jacobians[1]);
        j.setZero();
        // Chain rule through relative = QR(q2) q1*, with the conjugate's sign change applied last.
        j.template block<3, 4>(6, 0) =
            rotationWeight * logJacobian * timesConjugateDerivative<T, 4>(rightProductMatrix(q2));
    }
    if (jacobians[2]) {
        RowMajorMap<T, 15, 9> j(jacobians[2]);
        j.setZero();
        j.template block<3, 3>(0, 0) = -dt * positionWeight * identity;
        j.template block<3, 3>(3, 0) = -(velocityWeight * inverseDt) * identity;
        // Positive because the bias is subtracted from the reading and the predicted acceleration
        // is subtracted again in the residual.
        j.template block<3, 3>(3, 6) = velocityWeight * unitRotationMatrix(q2);
        // The dt in front of the bias cancels the 1/dt inside rotationWeight.
        j.template block<3, 3>(6, 3) = T(noise.imuNoiseWeight2) * identity;
        j.template block<3, 3>(9, 6) = -accBiasWeight * identity;
        j.template block<3, 3>(12, 3) = -gyroBiasWeight * identity;
    }
    if (jacobians[3]) {
        RowMajorMap<T, 15, 3> j(jacobians[3]);
        j.setZero();
        j.template block<3, 3>(0, 0) = positionWeight * identity;
    }
    if (jacobians[4]) {
        RowMajorMap<T, 15, 4> j(jacobians[4]);
        j.setZero();
        Mat94<T> derivative;
        // Only the derivative is needed, so the returned matrix is dropped. It differs from the
        // derivative of the unit form in rotate by 2 q_k times the force, a part along q that
        // vanishes in tangent coordinates when q is a unit quaternion.
        rotationWithDerivative(q2, derivative);
        for (int k = 0; k < 4; ++k) {
            j.template block<3, 1>(3, k) =
                -velocityWeight * (rotationDerivative(derivative, k) * specificForce);
        }
        j.template block<3, 4>(6, 0) = rotationWeight * logJacobian * leftProductMatrix(q1Conjugate);
    }
    if (jacobians[5]) {
        RowMajorMap<T, 15, 9> j(jacobians[5]);
        j.setZero();
        j.template block<3, 3>(3, 0) = (velocityWeight * inverseDt) * identity;
        j.template block<3, 3>(9, 6) = accBiasWeight * identity;
        j.template block<3, 3>(12, 3) = gyroBiasWeight * identity;
    }
}

} // namespace
} // namespace aft

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <class T>
bool ResidualBlock::ImuFactor::evaluate(const ImuFactor &record, const slam::NoiseParameters &noise,
                                        const double *const *parameters, T *residuals,
                                        std::type_identity_t<T> **jacobians) {
    aft::imuFactor<T>(record, noise, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS_WITH_NOISE(ResidualBlock::ImuFactor)
