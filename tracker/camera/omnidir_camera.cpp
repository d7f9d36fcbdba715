/*
 * Maps pixels to unit rays and back through a unit sphere, with the projection centre shifted by
 * xi along the optical axis. Going out, a ray is normalized, divided by z + xi, distorted and
 * multiplied by K. Coming back, the steps run in reverse, and Newton iteration inverts the same
 * distort function. Both directions apply the same field-of-view limit.
 */
#include "tracker/camera/omnidir_camera.hpp"

#include <cmath>

#include "tracker/camera/distortion_newton.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// The skew is the third coefficient; K needs it before the base is built.
double skewOf(const Camera::Parameters &parameters) {
    // The base initializer calls this before the constructor body runs, so the count is known to
    // be 6 when the body reads c[0] to c[5].
    if (parameters.distortionCoefficients.size() != OmnidirCamera::COEFFICIENT_COUNT) {
        util::throwError(
            "Number of distortion coefficients in the omnidir camera model must be 6.");
    }
    return parameters.distortionCoefficients[2];
}

} // namespace

// cosMaxAngle is computed from maxAngle, so the two members must stay declared in that order. A
// field of view of 180 degrees gives a limit of 90 degrees and a cosine of about 0.
OmnidirCamera::OmnidirCamera(const Parameters &parameters, int width, int height)
    : CameraBase(parameters, width, height, skewOf(parameters)),
      maxAngle(parameters.fieldOfView * 0.5 / 180.0 * M_PI),
      cosMaxAngle(std::cos(maxAngle)) {
    const std::vector<double> &c = parameters.distortionCoefficients;
    k1 = c[0];
    k2 = c[1];
    xi = c[3];
    p1 = c[4];
    p2 = c[5];
    if (xi < 0.0) {
        util::throwError(
            "The xi coeffient of omnidir camera model must be greater than or equal to 0.");
    }
}

Eigen::Vector2d OmnidirCamera::distort(const Eigen::Vector2d &point,
                                       Eigen::Matrix2d &jacobian) const {
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double radial = 1.0 + r2 * (k1 + r2 * k2);
    const double dRadial = k1 + 2.0 * k2 * r2;  // d radial / d r2
    jacobian(0, 0) = radial + 2.0 * x * x * dRadial + 2.0 * p1 * y + 6.0 * p2 * x;
    jacobian(0, 1) = 2.0 * x * y * dRadial + 2.0 * p1 * x + 2.0 * p2 * y;
    // The cross derivatives of the two distorted components are equal, so the matrix is symmetric.
    jacobian(1, 0) = jacobian(0, 1);
    jacobian(1, 1) = radial + 2.0 * y * y * dRadial + 6.0 * p1 * y + 2.0 * p2 * x;
    return Eigen::Vector2d(x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                           y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

bool OmnidirCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d point =
        undistortByNewton(applyKinv(pixel), [this](const Eigen::Vector2d &p, Eigen::Matrix2d &j) {
            return distort(p, j);
        });
    const double r2 = point.squaredNorm();
    const double o = 1.0 + (1.0 - xi * xi) * r2;
    // Only xi above 1 can make this negative: with xi = 2, no ray reaches a point whose r2 exceeds
    // 1/3.
    if (o < 0.0) return false;
    // Height of the ray on the unit sphere. With xi = 1 and point (0.5, 0), r2 is 0.25, o is 1 and
    // zs is 0.6, so the ray is (0.8, 0, 0.6); rayToPixel divides 0.8 by 1.6 and is back at 0.5.
    const double zs = (std::sqrt(o) - xi * r2) / (r2 + 1.0);
    if (zs < cosMaxAngle) return false;
    ray = Eigen::Vector3d((xi + zs) * point.x(), (xi + zs) * point.y(), zs);
    return true;
}

bool OmnidirCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                               Jacobian *jacobian) const {
    const double norm2 = ray.squaredNorm();
    if (norm2 <= 1e-10) return false;
    const double norm = std::sqrt(norm2);
    const Eigen::Vector3d unit = ray / norm;
    if (unit.z() < cosMaxAngle) return false;
    const double denominator = unit.z() + xi;
    const Eigen::Vector2d point = unit.head<2>() / denominator;
    Eigen::Matrix2d distortionJacobian;
    pixel = applyK(distort(point, distortionJacobian));
    if (jacobian) {
        Eigen::Matrix<double, 2, 3> dPoint;
        dPoint << 1.0 / denominator, 0.0, -point.x() / denominator, 0.0, 1.0 / denominator,
            -point.y() / denominator;
        // Normalizing cancels any change along the ray itself, and a ray twice as long halves the
        // derivative.
        const Eigen::Matrix3d dUnit =
            (Eigen::Matrix3d::Identity() - unit * unit.transpose()) / norm;
        *jacobian = K.topLeftCorner<2, 2>() * distortionJacobian * dPoint * dUnit;
    }
    return true;
}

Camera::Parameters OmnidirCamera::getParameters() const {
    return baseParameters(4, {k1, k2, K(0, 1), xi, p1, p2});
}

} // namespace tracker
