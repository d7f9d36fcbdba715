#include "odometry/visual_update/pixel_scale.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "tracker/camera/camera.hpp"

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
    if (rows.rows() > 2 * static_cast<Eigen::Index>(scales.size())) {
        throw std::out_of_range("fewer pixel scales than observation rows");
    }
    for (Eigen::Index l = 0; 2 * l < rows.rows(); ++l) {
        const Eigen::Matrix2d &s = scales[static_cast<std::size_t>(l)];
        if (isIdentity(s)) continue;
        rows.middleRows(2 * l, 2) = (s * rows.middleRows(2 * l, 2)).eval();
    }
}

} // namespace

Eigen::Matrix2d pixelScaleAt(const tracker::Camera &camera, const Eigen::Vector2d &coordinates,
                             double noiseFocalLength) {
    Eigen::Vector2d pixel;
    tracker::Camera::Jacobian jacobian;
    if (!(noiseFocalLength > 0.0) ||
        !camera.rayToPixel(Eigen::Vector3d(coordinates.x(), coordinates.y(), 1.0), pixel, &jacobian)) {
        return Eigen::Matrix2d::Identity();
    }
    const Eigen::Matrix2d scale = jacobian.leftCols<2>() / noiseFocalLength;
    // A degenerate scale would make an observation infinitely sure.
    if (!scale.allFinite() || !(std::abs(scale.determinant()) > 1e-12)) return Eigen::Matrix2d::Identity();
    return scale;
}

bool hasIdentityPixelScale(const tracker::Camera &camera, double noiseFocalLength) {
    const tracker::Camera::Parameters p = camera.getParameters();
    if (p.model != 0 || p.focalLengthX != noiseFocalLength || p.focalLengthY != noiseFocalLength) {
        return false;
    }
    for (const double c : p.distortionCoefficients) {
        if (c != 0.0) return false;
    }
    return camera.getRectification() == Eigen::Matrix3d::Identity();
}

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
