/*
 * Projects rays to pixels and back with the rational Brown-Conrady distortion model, plus optional
 * thin-prism and tilt terms. The constructor pads the coefficients and precomputes the
 * field-of-view limits, the tilt matrix and the flags for the optional terms. Both directions rely
 * on distort: rayToPixel calls it directly, and pixelToRay inverts it by Newton iteration using
 * its Jacobian.
 */
#include "tracker/camera/brown_conrady_camera.hpp"

#include <algorithm>
#include <cmath>

#include "tracker/camera/distortion_newton.hpp"
#include "util/error.hpp"

namespace tracker {

// fieldOfView is the full angle in degrees: 90 gives maxAngle = pi / 4 and tan2MaxAngle = 1. The
// other two limits read maxAngle, so it must be declared before them in the class.
BrownConradyCamera::BrownConradyCamera(const Parameters &parameters, int width, int height)
    : CameraBase(parameters, width, height),
      maxAngle(parameters.fieldOfView * 0.5 / 180.0 * M_PI),
      cosMaxAngle(std::cos(maxAngle)),
      tan2MaxAngle(std::tan(maxAngle) * std::tan(maxAngle)) {
    const std::vector<double> &given = parameters.distortionCoefficients;
    if (given.size() != SHORT_COEFFICIENT_COUNT && given.size() != COEFFICIENT_COUNT) {
        util::throwError(
            "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be "
            "8 or %zu.",
            static_cast<long>(given.size()), COEFFICIENT_COUNT);
    }
    // Zeros first, so that a short list leaves the thin-prism and tilt terms off.
    distortionCoefficients.fill(0.0);
    std::copy(given.begin(), given.end(), distortionCoefficients.begin());
    const auto &d = distortionCoefficients;
    // NaN compares unequal to 0, so it switches the terms on.
    hasThinPrism = d[8] != 0.0 || d[9] != 0.0 || d[10] != 0.0 || d[11] != 0.0;
    hasTilt = d[12] != 0.0 || d[13] != 0.0;
    const double ctx = std::cos(d[12]), stx = std::sin(d[12]);
    const double cty = std::cos(d[13]), sty = std::sin(d[13]);
    // With both angles 0 this is the identity, so distort can skip it. The zeros in the third
    // column keep the distortion centre (0, 0) in place.
    tilt << ctx, 0.0, 0.0, -stx * sty, cty, 0.0, sty, -cty * stx, cty * ctx;
}

// Works on normalised image coordinates and returns the derivative with respect to the undistorted
// point. With only k1 = 0.1, the point (1, 0) has radial 1.1, so xd = 1.1 and j(0, 0) = 1.1 + 2 *
// 0.1 = 1.3.
Eigen::Vector2d BrownConradyCamera::distort(const Eigen::Vector2d &point,
                                            Eigen::Matrix2d &jacobian) const {
    const auto &d = distortionCoefficients;
    const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4], k4 = d[5], k5 = d[6],
                 k6 = d[7];
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double numerator = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double denominator = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
    const double dNumerator = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
    const double dDenominator = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2);
    const double radial = numerator / denominator;
    // d radial / d r2.
    const double dRadial =
        (dNumerator * denominator - numerator * dDenominator) / (denominator * denominator);

    double xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    double yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    Eigen::Matrix2d j;
    j(0, 0) = radial + 2.0 * x * x * dRadial + 2.0 * p1 * y + 6.0 * p2 * x;
    j(0, 1) = 2.0 * x * y * dRadial + 2.0 * p1 * x + 2.0 * p2 * y;
    j(1, 0) = 2.0 * x * y * dRadial + 2.0 * p1 * x + 2.0 * p2 * y;
    j(1, 1) = radial + 2.0 * y * y * dRadial + 6.0 * p1 * y + 2.0 * p2 * x;
    if (hasThinPrism) {
        const double s1 = d[8], s2 = d[9], s3 = d[10], s4 = d[11];
        xd += r2 * (s1 + s2 * r2);
        yd += r2 * (s3 + s4 * r2);
        const double dx = s1 + 2.0 * s2 * r2;  // d(xd prism) / d r2
        const double dy = s3 + 2.0 * s4 * r2;
        j(0, 0) += 2.0 * x * dx;
        j(0, 1) += 2.0 * y * dx;
        j(1, 0) += 2.0 * x * dy;
        j(1, 1) += 2.0 * y * dy;
    }
    if (!hasTilt) {
        jacobian = j;
        return Eigen::Vector2d(xd, yd);
    }
    const Eigen::Vector3d projected = tilt * Eigen::Vector3d(xd, yd, 1.0);
    // Chain rule through tilt and division. Only two columns of tilt are needed because the third
    // input is the constant 1.
    jacobian = perspectiveDivisionJacobian(projected) * tilt.leftCols<2>() * j;
    return projected.head<2>() / projected.z();
}

bool BrownConradyCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d target((pixel.x() - K(0, 2)) / K(0, 0),
                                 (pixel.y() - K(1, 2)) / K(1, 1));
    const Eigen::Vector2d point =
        undistortByNewton(target, [this](const Eigen::Vector2d &p, Eigen::Matrix2d &j) {
            return distort(p, j);
        });
    ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
    // The ray has unit length, so z is the cosine of its angle to the optical axis. A NaN also
    // returns false, and ray is written in either case.
    return ray.z() >= cosMaxAngle;
}

bool BrownConradyCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                    Jacobian *jacobian) const {
    if (ray.z() <= 0.0) return false;
    const Eigen::Vector2d point = ray.head<2>() / ray.z();
    // Checked on the undistorted point, so distort is not evaluated outside the field of view. On
    // false, pixel and jacobian stay untouched.
    if (point.squaredNorm() > tan2MaxAngle) return false;
    Eigen::Matrix2d distortionJacobian;
    pixel = applyK(distort(point, distortionJacobian));
    if (jacobian) {
        *jacobian =
            K.topLeftCorner<2, 2>() * distortionJacobian * perspectiveDivisionJacobian(ray);
    }
    return true;
}

// Returns the padded list, so a camera built from the short form reports the full count, which the
// constructor accepts as well.
Camera::Parameters BrownConradyCamera::getParameters() const {
    return baseParameters(
        2, std::vector<double>(distortionCoefficients.begin(), distortionCoefficients.end()));
}

} // namespace tracker
