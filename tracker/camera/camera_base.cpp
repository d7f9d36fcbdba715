/*
 * Holds the image size and intrinsics that the camera models share, and answers the queries that
 * depend on nothing else. The constructor fills K before inverting it, once, so later conversions
 * in both directions only multiply.
 */
#include "tracker/camera/camera_base.hpp"

#include <cmath>

#include <Eigen/LU>

namespace tracker {

CameraBase::CameraBase(const Parameters &parameters, int width, int height, double skew)
    : width(width), height(height) {
    K << parameters.focalLengthX, skew, parameters.principalPointX, 0.0, parameters.focalLengthY,
        parameters.principalPointY, 0.0, 0.0, 1.0;
    Kinv = K.inverse();
}

bool CameraBase::isInsideImage(const Eigen::Vector2d &pixel) const {
    // In a 640-wide image x = -0.4 rounds to 0 and is inside, while 639.5 rounds to 640 and is
    // outside. A NaN fails the comparisons and counts as outside.
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    return x >= 0.0 && x < width && y >= 0.0 && y < height;
}

bool CameraBase::isInside(const Eigen::Vector2d &pixel) const { return isInsideImage(pixel); }

double CameraBase::getFocalLength() const { return (K(0, 0) + K(1, 1)) / 2.0; }

void CameraBase::getDimensions(int &width, int &height) const {
    // The parameters hide the members of the same name, hence this->.
    width = this->width;
    height = this->height;
}

Eigen::Matrix3d CameraBase::getRectification() const { return Eigen::Matrix3d::Identity(); }

Camera::Parameters CameraBase::baseParameters(int model, std::vector<double> coefficients) const {
    Parameters parameters;
    parameters.focalLengthX = K(0, 0);
    parameters.focalLengthY = K(1, 1);
    parameters.principalPointX = K(0, 2);
    parameters.principalPointY = K(1, 2);
    parameters.model = model;
    parameters.distortionCoefficients = std::move(coefficients);
    parameters.fieldOfView = 180.0f;
    return parameters;
}

} // namespace tracker
