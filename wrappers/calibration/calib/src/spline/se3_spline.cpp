/*
 * Joins a position spline and a rotation spline into one pose trajectory and forms accelerometer,
 * gyroscope and orientation residuals with their Jacobians. Both splines must agree in start time,
 * spacing and knot count, because a single start index addresses the knots of both. Knot
 * increments add to the position and multiply the rotation from the left, as Exp(eta) R, and the
 * Jacobian blocks follow that convention.
 */
#include "calib/spline/se3_spline.hpp"

#include <iostream>

#include "calib/lie/so3_jacobians.hpp"
#include "calib/utils/assertion.hpp"

namespace calib {

Se3Spline::Se3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns)
    : pos_spline_(spacing_ns, start_t_ns), so3_spline_(spacing_ns, start_t_ns),
      spacing_ns_(spacing_ns) {}

void Se3Spline::resetKnots(const lie::SE3 &pose, std::size_t n) {
    // Giving both splines the same n keeps their knot counts equal, which accelResidual asserts.
    pos_spline_.getKnots().assign(n, pose.translation());
    so3_spline_.getKnots().assign(n, pose.so3());
}

void Se3Spline::setStartTimeNs(std::int64_t start_t_ns) {
    pos_spline_.setStartTimeNs(start_t_ns);
    so3_spline_.setStartTimeNs(start_t_ns);
}

std::int64_t Se3Spline::minTimeNs() const {
    // Both values are printed before the assertion, so a failure shows how far the splines have
    // drifted apart.
    if (so3_spline_.minTimeNs() != pos_spline_.minTimeNs()) {
        std::cerr << "so3_spline.minTimeNs() " << so3_spline_.minTimeNs()
                  << " pos_spline.minTimeNs() " << pos_spline_.minTimeNs() << std::endl;
        CALIB_ASSERT(so3_spline_.minTimeNs() == pos_spline_.minTimeNs());
    }
    return pos_spline_.minTimeNs();
}

std::int64_t Se3Spline::maxTimeNs() const {
    if (so3_spline_.maxTimeNs() != pos_spline_.maxTimeNs()) {
        std::cerr << "so3_spline.maxTimeNs() " << so3_spline_.maxTimeNs()
                  << " pos_spline.maxTimeNs() " << pos_spline_.maxTimeNs() << std::endl;
        CALIB_ASSERT(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs());
    }
    return pos_spline_.maxTimeNs();
}

lie::SE3 Se3Spline::poseAt(std::int64_t time_ns, PoseJacobianStruct *J) const {
    So3Spline::JacobianStruct jr;
    RdSpline::JacobianStruct jp;
    const lie::SO3 rotation = so3_spline_.evaluate(time_ns, J ? &jr : nullptr);
    const Eigen::Vector3d position = pos_spline_.evaluate<0>(time_ns, J ? &jp : nullptr);
    if (J) {
        // R^T expresses the pose change in the body frame: R^T dp for the translation, R^T eta for
        // the rotation. Position and rotation knots do not mix, so the off-diagonal 3x3 parts stay
        // zero.
        const Eigen::Matrix3d rt = rotation.inverse().matrix();
        J->start_idx = jr.start_idx;
        for (int j = 0; j < SPLINE_ORDER; ++j) {
            J->knot_blocks[j].setZero();
            J->knot_blocks[j].topLeftCorner<3, 3>() = jp.knot_weights(j) * rt;
            J->knot_blocks[j].bottomRightCorner<3, 3>() = rt * jr.knot_blocks[j];
        }
    }
    return lie::SE3(rotation, position);
}

Se3Spline::Vector6d Se3Spline::poseTimeDerivative(std::int64_t time_ns) const {
    const lie::SO3 rotation = so3_spline_.evaluate(time_ns);
    Vector6d derivative;
    // The position derivative is in the world frame; the inverse rotation brings it into the body
    // frame, where velocityBody already gives the angular part.
    derivative.head<3>() = rotation.inverse() * pos_spline_.evaluate<1>(time_ns);
    derivative.tail<3>() = so3_spline_.velocityBody(time_ns);
    return derivative;
}

Eigen::Vector3d Se3Spline::accelResidual(std::int64_t time_ns, const Eigen::Vector3d &measurement,
                                         const CalibAccelBias &accel_bias,
                                         const Eigen::Vector3d &g,
                                         AccelPosSO3JacobianStruct *J_knots,
                                         Eigen::Matrix<double, 3, 9> *J_bias,
                                         Eigen::Matrix3d *J_g) const {
    // Unlike J_bias and J_g, J_knots may not be null, as it is filled without a further check.
    CALIB_ASSERT(J_knots);
    So3Spline::JacobianStruct Jr;
    RdSpline::JacobianStruct Jp;
    const lie::SO3 rotation = so3_spline_.evaluate(time_ns, &Jr);
    const Eigen::Vector3d acceleration = pos_spline_.evaluate<2>(time_ns, &Jp);
    const Eigen::Matrix3d rt = rotation.inverse().matrix();
    // At rest the acceleration is zero and the prediction becomes R^T g, so g needs the sign of
    // what a resting accelerometer reads.
    const Eigen::Vector3d specific = acceleration + g;
    const Eigen::Vector3d residual = rt * specific - accel_bias.getCalibrated(measurement);

    // The loop below pairs position weight i with rotation block i, which is valid only when both
    // splines start at the same knot.
    if (Jr.start_idx != Jp.start_idx) {
        std::cerr << "Jr.start_idx " << Jr.start_idx << " Jp.start_idx " << Jp.start_idx
                  << std::endl;
        CALIB_ASSERT(Jr.start_idx == Jp.start_idx);
    }
    if (so3_spline_.getKnots().size() != pos_spline_.getKnots().size()) {
        std::cerr << "so3_spline.getKnots().size() " << so3_spline_.getKnots().size()
                  << " pos_spline.getKnots().size() " << pos_spline_.getKnots().size()
                  << std::endl;
        CALIB_ASSERT(so3_spline_.getKnots().size() == pos_spline_.getKnots().size());
    }
    J_knots->start_idx = Jp.start_idx;
    // With x = acceleration + g, (Exp(eta) R)^T x is to first order R^T x + R^T hat(x) eta, which
    // gives the positive sign here.
    const Eigen::Matrix3d byRotation = rt * lie::SO3::hat(specific);
    for (int i = 0; i < SPLINE_ORDER; ++i) {
        J_knots->knot_blocks[i].leftCols<3>() = Jp.knot_weights(i) * rt;
        J_knots->knot_blocks[i].rightCols<3>() = byRotation * Jr.knot_blocks[i];
    }
    // Negative because the residual subtracts the calibrated measurement.
    if (J_bias) {
        *J_bias = -accel_bias.calibratedJacobian(measurement);
    }
    if (J_g) {
        *J_g = rt;
    }
    return residual;
}

Eigen::Vector3d Se3Spline::gyroResidual(std::int64_t time_ns, const Eigen::Vector3d &measurement,
                                        const CalibGyroBias &gyro_bias,
                                        So3Spline::JacobianStruct *J_knots,
                                        Eigen::Matrix<double, 3, 12> *J_bias) const {
    if (J_bias) {
        *J_bias = -gyro_bias.calibratedJacobian(measurement);
    }
    // The measurement does not depend on the knots, so the Jacobian that velocityBody writes is
    // already that of the residual.
    return so3_spline_.velocityBody(time_ns, J_knots) - gyro_bias.getCalibrated(measurement);
}

Eigen::Vector3d Se3Spline::rotationResidual(std::int64_t time_ns, const lie::SO3 &measured,
                                            So3Spline::JacobianStruct *J) const {
    const lie::SO3 rotation = so3_spline_.evaluate(time_ns, J);
    // The error is a world-frame rotation vector: a spline 0.1 rad ahead of the measurement about
    // world z gives (0, 0, 0.1).
    const Eigen::Vector3d residual = (rotation * measured.inverse()).log();
    if (J) {
        // Exp(eta) R R_m^-1 moves the logarithm by J_l^-1(r) eta.
        Eigen::Matrix3d jlInv;
        lie::leftJacobianInvSO3(residual, jlInv);
        // Chain rule in place: evaluate left each block mapping a knot increment to eta, and this
        // turns eta into a residual change.
        for (Eigen::Matrix3d &block : J->knot_blocks) {
            block = jlInv * block;
        }
    }
    return residual;
}

} // namespace calib
