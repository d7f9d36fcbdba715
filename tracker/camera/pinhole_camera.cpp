/*
 * Projects rays by perspective division, radial distortion and K, and inverts that chain to turn
 * pixels into unit rays. The constructor settles whether distortion and rectification apply, and
 * the projection methods branch on those two flags. One distort function serves both directions:
 * directly when projecting, and inside the Newton solver when going back. R turns camera rays into
 * rectified ones, so projection starts with its transpose.
 */
#include "tracker/camera/pinhole_camera.hpp"

#include "tracker/camera/distortion_newton.hpp"
#include "util/error.hpp"

namespace tracker {

std::unique_ptr<PinholeCamera> PinholeCamera::create(const Parameters &parameters, int width,
                                                     int height,
                                                     const Eigen::Matrix3d *rectification) {
    return std::make_unique<PinholeCamera>(parameters, width, height, rectification);
}

PinholeCamera::PinholeCamera(const Parameters &parameters, int width, int height,
                             const Eigen::Matrix3d *rectification)
    : CameraBase(parameters, width, height),
      distortionCoefficients(parameters.distortionCoefficients) {
    // Without a matrix, or with one this close to the identity, R keeps its identity default and
    // getRectification returns exactly that.
    if (rectification && (*rectification - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
        hasRectification = true;
        R = *rectification;
    }
    const std::size_t count = distortionCoefficients.size();
    // A single zero stays in the stored list, so getParameters hands back the coefficients as they
    // were given.
    if (count == 0 || (count == 1 && distortionCoefficients[0] == 0.0)) {
        hasDistortion = false;
    } else if (count == COEFFICIENT_COUNT) {
        hasDistortion = true;
    } else {
        util::throwError("Number of distortion coefficients in the pinhole camera model must be 0 "
                         "or %zu.",
                         COEFFICIENT_COUNT);
    }
}

Eigen::Vector2d PinholeCamera::distort(const Eigen::Vector2d &point,
                                       Eigen::Matrix2d &jacobian) const {
    if (!hasDistortion) {
        jacobian.setIdentity();
        return point;
    }
    const double k1 = distortionCoefficients[0];
    const double k2 = distortionCoefficients[1];
    const double k3 = distortionCoefficients[2];
    const double r2 = point.squaredNorm();
    const double c = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dc = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
    // The point scales by c, which itself varies with r2, hence the outer product. With k1 = 0.1,
    // the rest 0 and point (1, 0), c is 1.1 and the matrix is diag(1.3, 1.1), matching 1 + 3 * k1
    // along x.
    jacobian = c * Eigen::Matrix2d::Identity() + 2.0 * dc * point * point.transpose();
    return c * point;
}

bool PinholeCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    Eigen::Vector2d point((pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
    if (hasDistortion) {
        point = undistortByNewton(point, [this](const Eigen::Vector2d &p, Eigen::Matrix2d &j) {
            return distort(p, j);
        });
    }
    ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
    if (hasRectification) ray = R * ray;
    return true;
}

bool PinholeCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                               Jacobian *jacobian) const {
    const Eigen::Vector3d p = hasRectification ? Eigen::Vector3d(R.transpose() * ray) : ray;
    // Points at or behind the camera plane have no image. This also keeps z nonzero for the
    // division below and for perspectiveDivisionJacobian.
    if (p.z() <= 0.0) return false;
    Eigen::Matrix2d distortionJacobian;
    const Eigen::Vector2d distorted = distort(p.head<2>() / p.z(), distortionJacobian);
    pixel = applyK(distorted);
    if (jacobian) {
        *jacobian =
            K.topLeftCorner<2, 2>() * distortionJacobian * perspectiveDivisionJacobian(p);
        // The chain so far is the derivative by the rotated point p; since p = R^T * ray, this
        // last factor makes it the derivative by the caller's ray.
        if (hasRectification) *jacobian = *jacobian * R.transpose();
    }
    return true;
}

Camera::Parameters PinholeCamera::getParameters() const {
    return baseParameters(0, distortionCoefficients);
}

Eigen::Matrix3d PinholeCamera::getRectification() const { return R; }

} // namespace tracker
