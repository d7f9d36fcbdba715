/*
 * Projects by turning the angle from the optical axis into a distorted radius and keeping the
 * direction around the axis; unprojection inverts that radius numerically. The constructor
 * prepares the radius limit and a table of starting angles, so that each later inversion begins
 * near its answer. Without coefficients the radius equals the angle, and both table and iteration
 * are skipped.
 */
#include "tracker/camera/fisheye_camera.hpp"

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

constexpr int MAX_NEWTON_STEPS = 20;

} // namespace

FisheyeCamera::FisheyeCamera(const Parameters &parameters, int width, int height)
    : CameraBase(parameters, width, height),
      maxTheta(parameters.fieldOfView * 0.5 / 180.0 * M_PI) {
    const std::vector<double> &c = parameters.distortionCoefficients;
    hasDistortion = c.size() == COEFFICIENT_COUNT;
    if (hasDistortion) {
        k1 = c[0];
        k2 = c[1];
        k3 = c[2];
        k4 = c[3];
    }
    // thetaD reads hasDistortion and the coefficients, so they must be set before this call. The
    // result bounds the radii that pixelToRay accepts.
    maxRadius = thetaD(maxTheta);
    if (!hasDistortion) return;
    const double h = maxRadius / TABLE_SIZE;
    thetaTable.reserve(TABLE_SIZE);
    double start = 0.0;
    // Each entry solves for the middle of its radius bin, starting from the previous angle plus
    // one bin width. With maxRadius 1.5 the bins are 0.03 wide, and the first two entries solve
    // for 0.015 and 0.045.
    for (int m = 0; m < TABLE_SIZE; ++m) {
        const double theta = inverseThetaD((m + 0.5) * h, start);
        thetaTable.push_back(theta);
        start = theta + h;
    }
}

double FisheyeCamera::thetaD(double t) const {
    if (!hasDistortion) return t;
    const double t2 = t * t;
    return t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
}

double FisheyeCamera::thetaDDerivative(double t) const {
    if (!hasDistortion) return 1.0;
    const double t2 = t * t;
    return 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
}

double FisheyeCamera::inverseThetaD(double radius, double start) const {
    // A hundredth of a pixel in normalised units: at a mean focal length of 500 the loop stops
    // once a step is below 0.00002.
    const double tolerance = 0.01 / ((K(0, 0) + K(1, 1)) / 2.0);
    double t = start;
    for (int i = 0; i < MAX_NEWTON_STEPS; ++i) {
        const double step = (thetaD(t) - radius) / thetaDDerivative(t);
        t -= step;
        // Clamping at 0 keeps a converged angle from being mistaken for the -1 that reports
        // failure.
        if (std::abs(step) < tolerance) return std::max(t, 0.0);
    }
    return -1.0;
}

bool FisheyeCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d d = applyKinv(pixel);
    const double r = d.norm();
    const Eigen::Vector2d direction = r > 0.0 ? Eigen::Vector2d(d / r) : Eigen::Vector2d::Zero();
    bool ok = true;
    double t;
    if (r > maxRadius) {
        // The ray is still written, at the limiting angle in the pixel's direction.
        ok = false;
        t = maxTheta;
    } else if (!hasDistortion) {
        t = r;
    } else {
        const int n = static_cast<int>(thetaTable.size());
        // r <= maxRadius here; the ratio is tested so that a NaN (from a NaN
        // coefficient) picks the first entry instead of an invalid index.
        const double ratio = r / maxRadius;
        // With 50 entries a ratio of 0.5 picks entry 25; a ratio of 1 would give 50, so it is
        // capped at 49.
        const int index =
            ratio > 0.0 ? std::min(n - 1, static_cast<int>(std::floor(ratio * n))) : 0;
        t = inverseThetaD(r, thetaTable[index]);
        if (t < 0.0) {
            // Not converged: report the failure rather than a wrong ray.
            ok = false;
            t = r;
        }
    }
    const double s = std::sin(t);
    ray = Eigen::Vector3d(s * direction.x(), s * direction.y(), std::cos(t));
    return ok;
}

bool FisheyeCamera::isInside(const Eigen::Vector2d &pixel) const {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
}

bool FisheyeCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                               Jacobian *jacobian) const {
    if (ray.z() <= 0.0) return false;
    const double norm = ray.norm();
    const double rho = ray.head<2>().norm();
    // The angle acos(z / |p|), by atan2 to keep its precision near the axis.
    const double t = std::atan2(rho, ray.z());
    if (t > maxTheta) return false;
    // A ray (3, 4, 5) has rho 5, angle 0.785 and direction (0.6, 0.8), so without distortion the
    // point before K is (0.471, 0.628).
    const double rd = thetaD(t);
    const Eigen::Vector2d direction =
        rho > 0.0 ? Eigen::Vector2d(ray.head<2>() / rho) : Eigen::Vector2d::Zero();
    pixel = applyK(rd * direction);
    if (jacobian) {
        Eigen::Matrix<double, 2, 3> dPoint;
        if (rho > 0.0) {
            // t = atan2(rho, z): dt/dp = (z x / rho, z y / rho, -rho) / |p|^2.
            const Eigen::RowVector3d dTheta =
                Eigen::RowVector3d(ray.z() * direction.x(), ray.z() * direction.y(), -rho) /
                (norm * norm);
            // The direction does not depend on z, so the third column stays zero. The division by
            // rho is why the axis needs its own branch.
            Eigen::Matrix<double, 2, 3> dDirection = Eigen::Matrix<double, 2, 3>::Zero();
            dDirection.leftCols<2>() =
                (Eigen::Matrix2d::Identity() - direction * direction.transpose()) / rho;
            dPoint = thetaDDerivative(t) * direction * dTheta + rd * dDirection;
        } else {
            // On the axis the point is thetaD'(0) (x, y) / z to first order.
            dPoint << 1.0 / ray.z(), 0.0, 0.0, 0.0, 1.0 / ray.z(), 0.0;
        }
        *jacobian = K.topLeftCorner<2, 2>() * dPoint;
    }
    return true;
}

Camera::Parameters FisheyeCamera::getParameters() const {
    // When no coefficients were given these are four zeros, which leave the angle unchanged.
    return baseParameters(1, {k1, k2, k3, k4});
}

} // namespace tracker
