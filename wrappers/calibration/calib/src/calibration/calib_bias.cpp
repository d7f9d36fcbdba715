/*
 * Unpacks the accelerometer and gyroscope calibration vectors into 3x3 scale matrices and gives
 * the derivative of a calibrated reading with respect to those parameters. Both layouts put the
 * additive bias first, then the scale terms column by column, and scale() and calibratedJacobian()
 * must agree on that order.
 */
#include "calib/calib_bias.hpp"

namespace calib {

Eigen::Matrix3d CalibAccelBias::scale() const {
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(0, 0) = values_(3);
    m(1, 0) = values_(4);
    m(2, 0) = values_(5);
    m(1, 1) = values_(6);
    m(2, 1) = values_(7);
    m(2, 2) = values_(8);
    return m;
}

Eigen::Matrix<double, 3, 9> CalibAccelBias::calibratedJacobian(const Eigen::Vector3d &raw) const {
    Eigen::Matrix<double, 3, 9> j = Eigen::Matrix<double, 3, 9>::Zero();
    j.leftCols<3>() = -Eigen::Matrix3d::Identity();
    // Column c of the lower triangle scales raw(c) into the rows at and below c.
    j(0, 3) = raw.x();
    j(1, 4) = raw.x();
    j(2, 5) = raw.x();
    j(1, 6) = raw.y();
    j(2, 7) = raw.y();
    j(2, 8) = raw.z();
    return j;
}

Eigen::Matrix3d CalibGyroBias::scale() const {
    // Eigen maps column by column, so values_(3) to values_(5) form the first column.
    return Eigen::Map<const Eigen::Matrix3d>(values_.data() + 3);
}

Eigen::Matrix<double, 3, 12> CalibGyroBias::calibratedJacobian(const Eigen::Vector3d &raw) const {
    Eigen::Matrix<double, 3, 12> j;
    j.leftCols<3>() = -Eigen::Matrix3d::Identity();
    for (int c = 0; c < 3; ++c) {
        j.block<3, 3>(0, 3 + 3 * c) = raw(c) * Eigen::Matrix3d::Identity();
    }
    return j;
}

} // namespace calib
