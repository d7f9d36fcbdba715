/*
 * Applies per-camera 2 x 2 pixel scales to the visual update: forwards to stacked observation
 * rows, and inverted to the noise covariance of a stereo point. Identity scales are recognised by
 * exact comparison and bypass the arithmetic, so their results stay bit for bit the same.
 */
#include "odometry/visual_update/pixel_scale.hpp"

#include <stdexcept>

#include <Eigen/LU>

namespace odometry {

namespace {

bool isIdentity(const Eigen::Matrix2d &m) {
    return m(0, 0) == 1.0 && m(1, 1) == 1.0 && m(0, 1) == 0.0 && m(1, 0) == 0.0;
}

// Noise covariance of normalized coordinates for unit noise of the scaled pixels.
Eigen::Matrix2d coordinateCovariance(const Eigen::Matrix2d &scale) {
    const Eigen::Matrix2d inverse = scale.inverse();
    return inverse * inverse.transpose();
}

template <class Rows>
void scaleRows(Rows &rows, const std::vector<Eigen::Matrix2d> &scales) {
    // Checked before the loop, so a throw leaves the rows unchanged. Surplus scales are accepted
    // and ignored.
    if (rows.rows() > 2 * static_cast<Eigen::Index>(scales.size())) {
        throw std::out_of_range("fewer pixel scales than observation rows");
    }
    for (Eigen::Index l = 0; 2 * l < rows.rows(); ++l) {
        const Eigen::Matrix2d &s = scales[static_cast<std::size_t>(l)];
        if (isIdentity(s)) continue;
        // The product is evaluated into a temporary because both sides name the same rows.
        rows.middleRows(2 * l, 2) = (s * rows.middleRows(2 * l, 2)).eval();
    }
}

} // namespace

Eigen::Matrix3d scaledPairCovariance(const Eigen::Matrix<double, 3, 4> &jacobian,
                                     const Eigen::Matrix2d &first, const Eigen::Matrix2d &second) {
    if (isIdentity(first) && isIdentity(second)) return jacobian * jacobian.transpose();
    Eigen::Matrix4d coordinates = Eigen::Matrix4d::Zero();
    coordinates.topLeftCorner<2, 2>() = coordinateCovariance(first);
    coordinates.bottomRightCorner<2, 2>() = coordinateCovariance(second);
    return jacobian * coordinates * jacobian.transpose();
}

void scaleObservationRows(Eigen::MatrixXd &rows, const std::vector<Eigen::Matrix2d> &scales) {
    scaleRows(rows, scales);
}

void scaleObservationValues(Eigen::VectorXd &values, const std::vector<Eigen::Matrix2d> &scales) {
    scaleRows(values, scales);
}

} // namespace odometry
