/*
 * Applies a rational radial factor and tangential terms to a normalised point, and inverts that by
 * Newton steps. The distortion can fold back at large radius, where two points share one pixel, so
 * a radius limit rpmax_ goes with the coefficients and both projection and unprojection test it.
 * addIncrement recomputes the limit after changing the parameters, using a search on an unlimited
 * copy of the camera. The parameter order is fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6.
 */
#include "calib/camera/pinhole_radtan8_camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/LU>

#include "calib/utils/assertion.hpp"
#include "util/error.hpp"

namespace calib {

namespace {

// The radial factor g = numerator / denominator of a normalised point.
struct RadialFactor {
    double r2;
    double numerator;
    double denominator;
};

RadialFactor radialFactor(const Eigen::Matrix<double, 12, 1> &param, double x, double y) {
    const double k1 = param(4), k2 = param(5), k3 = param(8);
    const double k4 = param(9), k5 = param(10), k6 = param(11);
    const double r2 = x * x + y * y;
    return {r2, 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)), 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6))};
}

} // namespace

Eigen::Vector2d PinholeRadtan8Camera::distort(const Eigen::Vector2d &m) const {
    const double p1 = param_(6), p2 = param_(7);
    const double x = m.x(), y = m.y();
    const RadialFactor f = radialFactor(param_, x, y);
    const double g = f.numerator / f.denominator;
    return Eigen::Vector2d(g * x + 2.0 * p1 * x * y + p2 * (f.r2 + 2.0 * x * x),
                           g * y + 2.0 * p2 * x * y + p1 * (f.r2 + 2.0 * y * y));
}

Eigen::Vector2d PinholeRadtan8Camera::distort(const Eigen::Vector2d &m,
                                              Eigen::Matrix2d *d_dist_d_undist) const {
    CALIB_ASSERT(d_dist_d_undist);
    const double k1 = param_(4), k2 = param_(5), p1 = param_(6), p2 = param_(7);
    const double k3 = param_(8), k4 = param_(9), k5 = param_(10), k6 = param_(11);
    const double x = m.x(), y = m.y();
    const RadialFactor f = radialFactor(param_, x, y);
    const double g = f.numerator / f.denominator;
    // d g / d r^2.
    const double dNumerator = k1 + f.r2 * (2.0 * k2 + f.r2 * 3.0 * k3);
    const double dDenominator = k4 + f.r2 * (2.0 * k5 + f.r2 * 3.0 * k6);
    // Quotient rule in r^2; the factor 2 x or 2 y from r^2 itself is applied in the entries below.
    const double gR = (dNumerator * f.denominator - f.numerator * dDenominator) /
                      (f.denominator * f.denominator);
    Eigen::Matrix2d &j = *d_dist_d_undist;
    // 6 p2 x is the slope of p2 (r^2 + 2 x^2): 2 p2 x from r^2 and 4 p2 x from the second term.
    j(0, 0) = g + 2.0 * x * x * gR + 2.0 * p1 * y + 6.0 * p2 * x;
    j(0, 1) = 2.0 * x * y * gR + 2.0 * p1 * x + 2.0 * p2 * y;
    j(1, 0) = 2.0 * x * y * gR + 2.0 * p2 * y + 2.0 * p1 * x;
    j(1, 1) = g + 2.0 * y * y * gR + 2.0 * p2 * x + 6.0 * p1 * y;
    return distort(m);
}

bool PinholeRadtan8Camera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    const double z = point(2);
    const Eigen::Vector2d m(point(0) / z, point(1) / z);
    const Eigen::Vector2d distorted = distort(m);
    pixel = pixelFromNormalized(distorted.x(), distorted.y());
    // The limit is tested on the undistorted radius, and the pixel is written whatever the
    // outcome.
    return z >= PROJECTION_EPSILON && withinRpmax(m.squaredNorm());
}

bool PinholeRadtan8Camera::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                                   PointJacobian *d_proj_d_p3d,
                                   ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const double fx = param_(0), fy = param_(1);
    const double z = point(2);
    const double x = point(0) / z, y = point(1) / z;
    Eigen::Matrix2d dDistorted;
    const Eigen::Vector2d distorted = distort(Eigen::Vector2d(x, y), &dDistorted);
    pixel = pixelFromNormalized(distorted.x(), distorted.y());

    Eigen::Matrix<double, 2, 3> dNormalized;
    // Here x and y are already divided by z, so a single 1 / z remains in the last column.
    dNormalized << 1.0 / z, 0.0, -x / z, 0.0, 1.0 / z, -y / z;
    d_proj_d_p3d->setZero();
    d_proj_d_p3d->leftCols<3>() =
        Eigen::Vector2d(fx, fy).asDiagonal() * dDistorted * dNormalized;

    const RadialFactor f = radialFactor(param_, x, y);
    const Eigen::Vector2d fPoint(fx * x, fy * y);
    setIntrinsicsColumns(distorted.x(), distorted.y(), *d_proj_d_param);
    // The numerator's k1, k2, k3 multiply r^2, r^4, r^6 / denominator; the
    // denominator's k4, k5, k6 the same powers times -numerator / denominator^2.
    const std::array<double, 3> powers = {f.r2, f.r2 * f.r2, f.r2 * f.r2 * f.r2};
    const std::array<int, 3> numeratorColumns = {4, 5, 8};
    for (int i = 0; i < 3; ++i) {
        // k3 sits at column 8 because p1 and p2 occupy 6 and 7, hence the index table; k4 to k6
        // run on from 9.
        d_proj_d_param->col(numeratorColumns[i]) = fPoint * (powers[i] / f.denominator);
        d_proj_d_param->col(9 + i) =
            -fPoint * (f.numerator * powers[i] / (f.denominator * f.denominator));
    }
    d_proj_d_param->col(6) = Eigen::Vector2d(fx * 2.0 * x * y, fy * (f.r2 + 2.0 * y * y));
    d_proj_d_param->col(7) = Eigen::Vector2d(fx * (f.r2 + 2.0 * x * x), fy * 2.0 * x * y);
    return z >= PROJECTION_EPSILON && withinRpmax(f.r2);
}

bool PinholeRadtan8Camera::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    constexpr int MAX_STEPS = 5;
    constexpr double TOLERANCE = 1e-5;
    const Eigen::Vector2d target = normalizedFromPixel(pixel);
    Eigen::Vector2d m = target;
    for (int i = 0; i < MAX_STEPS; ++i) {
        Eigen::Matrix2d jacobian;
        const Eigen::Vector2d error = distort(m, &jacobian) - target;
        // The step is taken before the test, so the last correction is included even when the
        // error was already small.
        m -= jacobian.inverse() * error;
        if (error.norm() < TOLERANCE) break;
    }
    ray = Eigen::Vector4d(m.x(), m.y(), 1.0, 0.0) / std::sqrt(m.squaredNorm() + 1.0);
    // A diverged iteration must not pass as a ray.
    return ray.allFinite() && withinRpmax(m.squaredNorm());
}

// Finds the undistorted radius at which the distorted radius stops growing, by gradient ascent on
// the squared distorted radius, and returns 85 percent of it: a peak at 2.0 gives 1.7. A return of
// 0 means no limit. That happens when the start cannot be inverted, when the search diverges, or
// when it passes the bound taken from the image corners without meeting a peak.
double PinholeRadtan8Camera::computeRpmax() const {
    constexpr double STEP_SCALE = 0.1;
    constexpr int MAX_ITERATIONS = 999;
    // The search must not be limited by the bound being computed.
    PinholeRadtan8Camera unbounded = *this;
    unbounded.rpmax_ = 0.0;
    const double fx = param_(0), fy = param_(1), cx = param_(2), cy = param_(3);

    Eigen::Vector4d ray;
    // Starts from the pixel at normalised (0.1, 0.1), off centre because the gradient of the
    // objective vanishes at the centre itself.
    if (!unbounded.unproject(Eigen::Vector2d(cx + 0.1 * fx, cy + 0.1 * fy), ray)) {
        util::warn("Radius limit of the pinhole-radtan8 camera not found (its distortion "
                   "cannot be inverted near the image centre); using no limit.");
        return 0.0;
    }
    // m has to be taken here, as the corner loop reuses ray.
    Eigen::Vector2d m = ray.head<2>() / ray.z();

    double cornerRadius2 = 0.0;
    // Takes the image to be 2 cx by 2 cy. Corners that cannot be inverted are skipped; if none
    // can, the bound is 0 and the search ends with no limit.
    for (const Eigen::Vector2d &corner : {Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(2.0 * cx, 0.0),
                                         Eigen::Vector2d(0.0, 2.0 * cy),
                                         Eigen::Vector2d(2.0 * cx, 2.0 * cy)}) {
        if (unbounded.unproject(corner, ray)) {
            cornerRadius2 = std::max(cornerRadius2, (ray.head<2>() / ray.z()).squaredNorm());
        }
    }
    // This is a squared radius, so 1.5 allows about 1.22 times the farthest corner's radius.
    const double bound = 1.5 * cornerRadius2;

    auto objective = [&](const Eigen::Vector2d &point) { return distort(point).squaredNorm(); };
    double value = objective(m);
    for (int iteration = 1;; ++iteration) {
        if (!m.allFinite()) {
            util::warn("Radius limit of the pinhole-radtan8 camera not found (the search "
                       "diverged); using no limit.");
            return 0.0;
        }
        Eigen::Vector2d gradient;
        for (int k = 0; k < 2; ++k) {
            const double sign = m(k) < 0.0 ? -1.0 : 1.0;
            const double h = sign * 1e-5 * std::max(m(k), 1.0);
            Eigen::Vector2d stepped = m;
            stepped(k) += h;
            gradient(k) = (objective(stepped) - value) / h;
        }
        m += STEP_SCALE * gradient;
        if (m.squaredNorm() > bound) return 0.0;
        const double next = objective(m);
        // A relative change under 1e-4 counts as the peak, and reaching the iteration cap is
        // treated the same way.
        if (std::abs(next - value) < 1e-4 * value || iteration >= MAX_ITERATIONS) {
            return 0.85 * m.norm();
        }
        value = next;
    }
}

void PinholeRadtan8Camera::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    // Without coefficients the radial factor is 1 and nothing folds back, so no limit is needed.
    param_.tail<8>().setZero();
    rpmax_ = 0.0;
}

void PinholeRadtan8Camera::addIncrement(const Parameters &increment) {
    param_ += increment;
    // The search reads the coefficients, the centre and the focal lengths, so it has to follow the
    // parameter change.
    rpmax_ = computeRpmax();
}

} // namespace calib
