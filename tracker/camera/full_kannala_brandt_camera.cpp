/*
 * Works on the first two components of a unit ray, whose length is the sine of the angle from the
 * axis. Both conversions rest on distort: projection normalises the ray, distorts it and applies
 * the intrinsics, while unprojection searches for the point whose distortion matches the pixel and
 * recovers z from the unit length. Since distort can refuse a point and then leaves its outputs
 * unset, its result must be checked at each call.
 */
#include "tracker/camera/full_kannala_brandt_camera.hpp"

#include <algorithm>
#include <cmath>

#include "tracker/camera/distortion_newton.hpp"

namespace tracker {

FullKannalaBrandtCamera::FullKannalaBrandtCamera(const Parameters &parameters, int width,
                                                 int height)
    : CameraBase(parameters, width, height),
      maxTheta(parameters.fieldOfView * 0.5 / 180.0 * M_PI) {
    // Copies 18 values unconditionally, so a shorter list would be read past its end.
    std::copy_n(parameters.distortionCoefficients.begin(), COEFFICIENT_COUNT, c.begin());
}

bool FullKannalaBrandtCamera::distort(const Eigen::Vector2d &point, Eigen::Vector2d &distorted,
                                      Eigen::Matrix2d &jacobian) const {
    const double s2 = point.squaredNorm();
    if (s2 > 1.0) return false;
    const double z = std::sqrt(1.0 - s2);
    const double s = std::sqrt(s2);
    // The angle acos(z), by atan2 to keep its precision near the axis.
    const double t = std::atan2(s, z);
    // The Jacobian below divides by z, so points at 90 degrees are refused whatever the field of
    // view.
    if (t > maxTheta || z <= 0.0) return false;
    // Near the axis the direction f loses its meaning and s would be a vanishing divisor, so the
    // point passes unchanged.
    if (s < 1e-6) {
        distorted = point;
        jacobian.setIdentity();
        return true;
    }
    const double cf = point.x() / s, sf = point.y() / s;
    // Cosine and sine of 2f by the double-angle formulas.
    const double c2f = cf * cf - sf * sf, s2f = 2.0 * sf * cf;
    const double t2 = t * t;

    // Radial polynomial thetaD and its derivative.
    const double thetaD = t * (1.0 + t2 * (c[0] + t2 * (c[1] + t2 * (c[2] + t2 * c[3]))));
    const double dThetaD =
        1.0 + t2 * (3.0 * c[0] + t2 * (5.0 * c[1] + t2 * (7.0 * c[2] + t2 * 9.0 * c[3])));
    // Angle-dependent radial term dr = P(t) A(f) and tangential term dt = Q(t) B(f).
    const double p = t * (c[4] + t2 * (c[5] + t2 * c[6]));
    const double dp = c[4] + t2 * (3.0 * c[5] + t2 * 5.0 * c[6]);
    const double a = c[10] * cf + c[11] * sf + c[12] * c2f + c[13] * s2f;
    const double da = -c[10] * sf + c[11] * cf - 2.0 * c[12] * s2f + 2.0 * c[13] * c2f;
    const double q = t * (c[7] + t2 * (c[8] + t2 * c[9]));
    const double dq = c[7] + t2 * (3.0 * c[8] + t2 * 5.0 * c[9]);
    const double b = c[14] * cf + c[15] * sf + c[16] * c2f + c[17] * s2f;
    const double db = -c[14] * sf + c[15] * cf - 2.0 * c[16] * s2f + 2.0 * c[17] * c2f;

    const double radial = thetaD + p * a;
    const double tangential = q * b;
    // Turns the radial and tangential parts from the polar frame at angle f into x and y. With
    // zero coefficients (0.6, 0) has t = 0.6435 and becomes (0.6435, 0).
    distorted = Eigen::Vector2d(radial * cf - tangential * sf, radial * sf + tangential * cf);

    // Chain rule through (t, f): dt/d(x, y) = (cos f, sin f) / z and
    // df/d(x, y) = (-sin f, cos f) / s.
    const double radialT = dThetaD + dp * a, radialF = p * da;
    const double tangentialT = dq * b, tangentialF = q * db;
    Eigen::Matrix2d byAngles;
    // Columns are the derivatives by t and by f. The plain radial and tangential terms appear
    // because the polar frame itself turns with f.
    byAngles << radialT * cf - tangentialT * sf,
        radialF * cf - radial * sf - tangentialF * sf - tangential * cf,
        radialT * sf + tangentialT * cf,
        radialF * sf + radial * cf + tangentialF * cf - tangential * sf;
    Eigen::Matrix2d anglesByPoint;
    anglesByPoint << cf / z, sf / z, -sf / s, cf / s;
    jacobian = byAngles * anglesByPoint;
    return true;
}

bool FullKannalaBrandtCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                         Jacobian *jacobian) const {
    const double norm = ray.norm();
    if (ray.z() <= 0.0 || norm == 0.0) return false;
    const Eigen::Vector3d unit = ray / norm;
    Eigen::Vector2d distorted;
    Eigen::Matrix2d distortionJacobian;
    if (!distort(unit.head<2>(), distorted, distortionJacobian)) return false;
    // The constructor leaves the skew at its default 0, so K(0, 1) is left out.
    pixel = Eigen::Vector2d(K(0, 0) * distorted.x() + K(0, 2), K(1, 1) * distorted.y() + K(1, 2));
    if (jacobian) {
        // d(p / |p|) / dp = (I - u u^T) / |p|, first two rows.
        const Eigen::Matrix<double, 2, 3> dUnit =
            (Eigen::Matrix<double, 2, 3>::Identity() - unit.head<2>() * unit.transpose()) / norm;
        *jacobian = Eigen::Vector2d(K(0, 0), K(1, 1)).asDiagonal() * distortionJacobian * dUnit;
    }
    return true;
}

bool FullKannalaBrandtCamera::pixelToRay(const Eigen::Vector2d &pixel,
                                         Eigen::Vector3d &ray) const {
    constexpr int MAX_UPDATES = 100;
    const Eigen::Vector2d target((pixel.x() - K(0, 2)) / K(0, 0),
                                 (pixel.y() - K(1, 2)) / K(1, 1));
    Eigen::Vector2d estimate = target;
    Eigen::Vector2d distorted;
    Eigen::Matrix2d jacobian;
    for (int i = 0; i < MAX_UPDATES; ++i) {
        if (!distort(estimate, distorted, jacobian)) return false;
        const double det = jacobian(0, 0) * jacobian(1, 1) - jacobian(0, 1) * jacobian(1, 0);
        // Dividing by a determinant this small would throw the estimate far off.
        if (std::abs(det) < 1e-5) return false;
        const Eigen::Vector2d residual = target - distorted;
        estimate += solve2x2(jacobian, residual);
        // The residual belongs to the estimate before the update, so the last correction is kept
        // once the error was at most 1e-5.
        if (residual.squaredNorm() <= 1e-10) break;
    }
    const double s2 = estimate.squaredNorm();
    // The last update has not been through distort, and beyond length 1 the square root would be
    // NaN.
    if (s2 > 1.0) return false;
    ray = Eigen::Vector3d(estimate.x(), estimate.y(), std::sqrt(1.0 - s2));
    return true;
}

bool FullKannalaBrandtCamera::isInside(const Eigen::Vector2d &pixel) const {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
}

Camera::Parameters FullKannalaBrandtCamera::getParameters() const {
    // Returning 18 values makes createKannalaBrandt pick this class again.
    return baseParameters(1, std::vector<double>(c.begin(), c.end()));
}

} // namespace tracker
