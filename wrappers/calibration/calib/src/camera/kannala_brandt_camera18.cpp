/*
 * Maps a viewing ray to a pixel through a radial polynomial in the ray's angle plus two
 * direction-dependent terms, and inverts that by iteration. The distortion is one template over
 * the number type: doubles give the value, three-slot duals the derivatives by the point, and
 * 22-slot duals those by the parameters. Projection first scales the point to unit length, since
 * the distortion takes the x and y of a unit ray. Inversion runs Newton steps on that same x and y
 * and rebuilds z at the end.
 */
#include "calib/camera/kannala_brandt_camera18.hpp"

#include <cmath>
#include <utility>

#include <Eigen/LU>

#include "calib/utils/assertion.hpp"

namespace calib {
namespace {

// Rays closer to the optical axis than this are not distorted.
constexpr double AXIS_RADIUS = 1e-6;
// Offsets of the coefficient groups after fx, fy, cx, cy.
constexpr int K = 0, L = 4, M = 7, I = 10, J = 14;

// The result type of mixing the ray's arithmetic with the coefficients'.
template <typename Angle, typename Coefficient>
using Mixed = decltype(std::declval<Angle>() * std::declval<Coefficient>());

// One asymmetric term in any arithmetic: p[0..2] the polynomial coefficients,
// q[0..3] the angular ones.
template <typename Angle, typename Coefficient>
Mixed<Angle, Coefficient> asymmetric(const Coefficient *p, const Coefficient *q,
                                     const Angle &theta, const Angle &cosPhi,
                                     const Angle &sinPhi) {
    const Angle t = theta * theta;
    const Angle cos2Phi = 1.0 - 2.0 * sinPhi * sinPhi;
    const Angle sin2Phi = 2.0 * sinPhi * cosPhi;
    return theta * (p[0] + t * (p[1] + t * p[2])) *
           (q[0] * cosPhi + q[1] * sinPhi + q[2] * cos2Phi + q[3] * sin2Phi);
}

// The distortion in any arithmetic; `c` points at the 18 distortion values.
// Every test looks at values only.
template <typename Angle, typename Coefficient>
bool distortAny(const Angle &x, const Angle &y, const Coefficient *c,
                Mixed<Angle, Coefficient> &xd, Mixed<Angle, Coefficient> &yd) {
    using std::acos;
    using std::sqrt;
    using Result = Mixed<Angle, Coefficient>;
    const Angle s2 = x * x + y * y;
    // For a unit ray s2 is the squared sine of its angle to the axis. Above 1 no such ray exists
    // and the root below would be NaN; exactly 1 gives cosine 0, a ray at right angles to the
    // axis, which is refused next.
    if (valueOf(s2) > 1.0) return false;
    const double cosine = std::sqrt(1.0 - valueOf(s2));
    if (std::acos(cosine) > M_PI / 2.0 || cosine <= 0.0) return false;
    const Angle r = sqrt(s2);
    // At the axis 1 / r and the derivative of sqrt(s2) blow up, so the identity is used; the
    // derivatives by the coefficients are then zero.
    if (valueOf(r) < AXIS_RADIUS) {
        xd = Result(x);
        yd = Result(y);
        return true;
    }
    // For example, x = 0.6 and y = 0 give s2 = 0.36, theta = acos(0.8), about 0.6435, cosPhi = 1
    // and sinPhi = 0.
    const Angle theta = acos(sqrt(1.0 - s2));
    const Angle inverseR = reciprocal(r);
    const Angle cosPhi = x * inverseR;
    const Angle sinPhi = y * inverseR;
    const Angle t = theta * theta;
    const Result radial =
        theta * (1.0 + t * (c[K] + t * (c[K + 1] + t * (c[K + 2] + t * c[K + 3])))) +
        asymmetric(c + L, c + I, theta, cosPhi, sinPhi);
    const Result tangential = asymmetric(c + M, c + J, theta, cosPhi, sinPhi);
    // Rotates the radial and tangential parts from the ray's own direction back to the x and y
    // axes.
    xd = cosPhi * radial - sinPhi * tangential;
    yd = sinPhi * radial + cosPhi * tangential;
    return true;
}

} // namespace

// Evaluates one asymmetric term and, if derivative is not null, its slopes by theta, cosPhi and
// sinPhi taken as three independent variables; the link between cosPhi and sinPhi is left to the
// caller's chain rule. The cosine of the double angle is written with sinPhi alone, which is why
// q3 adds nothing to the cosPhi slope.
double KannalaBrandtCamera18::asymmetricTerm(double p1, double p2, double p3, double q1,
                                             double q2, double q3, double q4, double theta,
                                             double cosPhi, double sinPhi,
                                             Eigen::Vector3d *derivative) {
    const double p[3] = {p1, p2, p3};
    const double q[4] = {q1, q2, q3, q4};
    if (derivative) {
        const double t = theta * theta;
        const double polynomial = theta * (p1 + t * (p2 + t * p3));
        const double angular = q1 * cosPhi + q2 * sinPhi + q3 * (1.0 - 2.0 * sinPhi * sinPhi) +
                               q4 * (2.0 * sinPhi * cosPhi);
        *derivative = Eigen::Vector3d((p1 + t * (3.0 * p2 + t * 5.0 * p3)) * angular,
                                      polynomial * (q1 + 2.0 * q4 * sinPhi),
                                      polynomial * (q2 - 4.0 * q3 * sinPhi + 2.0 * q4 * cosPhi));
    }
    return asymmetric(p, q, theta, cosPhi, sinPhi);
}

bool KannalaBrandtCamera18::distort(double x, double y, double &xd, double &yd) const {
    return distortAny(x, y, param_.data() + 4, xd, yd);
}

bool KannalaBrandtCamera18::distortJet(const Dual<3> &x, const Dual<3> &y, Dual<3> &xd,
                                       Dual<3> &yd) const {
    return distortAny(x, y, param_.data() + 4, xd, yd);
}

bool KannalaBrandtCamera18::distortWithJacobian(double x, double y,
                                                const DualParameters &parameters, Dual<22> &xd,
                                                Dual<22> &yd) {
    return distortAny(x, y, parameters.data() + 4, xd, yd);
}

bool KannalaBrandtCamera18::project(double x, double y, double z, double &u, double &v) const {
    const double n = x * x + y * y + z * z;
    // Only points in front of the camera go on; u and v stay unwritten on either false return.
    if (n <= 0.0 || z <= 0.0) return false;
    const double inverseNorm = 1.0 / std::sqrt(n);
    double xd, yd;
    if (!distort(x * inverseNorm, y * inverseNorm, xd, yd)) return false;
    u = param_(0) * xd + param_(2);
    v = param_(1) * yd + param_(3);
    return true;
}

bool KannalaBrandtCamera18::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const {
    double u, v;
    if (!project(point(0), point(1), point(2), u, v)) return false;
    pixel = Eigen::Vector2d(u, v);
    return point(2) >= PROJECTION_EPSILON;
}

bool KannalaBrandtCamera18::project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                                    PointJacobian *d_proj_d_p3d,
                                    ParameterJacobian *d_proj_d_param) const {
    CALIB_ASSERT(d_proj_d_p3d);
    CALIB_ASSERT(d_proj_d_param);
    const double x = point(0), y = point(1), z = point(2);
    double u, v;
    if (!project(x, y, z, u, v)) return false;

    // Seeds x, y, z as slots 0 to 2, so the scaling to unit length is differentiated along with
    // the distortion.
    const Dual<3> px = Dual<3>::variable(x, 0), py = Dual<3>::variable(y, 1),
                  pz = Dual<3>::variable(z, 2);
    const Dual<3> inverseNorm = reciprocal(sqrt(px * px + py * py + pz * pz));
    Dual<3> xdByPoint, ydByPoint;
    if (!distortJet(px * inverseNorm, py * inverseNorm, xdByPoint, ydByPoint)) return false;

    DualParameters parameters;
    // Slot k belongs to param_(k), which makes the derivative rows below line up with the
    // parameter columns.
    for (int k = 0; k < PARAMETER_COUNT; ++k) parameters[k] = Dual<22>::variable(param_(k), k);
    const double plainInverseNorm = 1.0 / std::sqrt(x * x + y * y + z * z);
    Dual<22> xdByParameters, ydByParameters;
    if (!distortWithJacobian(x * plainInverseNorm, y * plainInverseNorm, parameters,
                             xdByParameters, ydByParameters)) {
        return false;
    }
    const Dual<22> uByParameters = parameters[0] * xdByParameters + parameters[2];
    const Dual<22> vByParameters = parameters[1] * ydByParameters + parameters[3];

    // Outputs are written only from here on, so the early returns leave them untouched.
    pixel = Eigen::Vector2d(u, v);
    d_proj_d_p3d->col(3).setZero();
    d_proj_d_p3d->block<1, 3>(0, 0) = param_(0) * xdByPoint.d.transpose();
    d_proj_d_p3d->block<1, 3>(1, 0) = param_(1) * ydByPoint.d.transpose();
    d_proj_d_param->row(0) = uByParameters.d.transpose();
    d_proj_d_param->row(1) = vByParameters.d.transpose();
    return z >= PROJECTION_EPSILON;
}

bool KannalaBrandtCamera18::unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const {
    constexpr int MAX_STEPS = 100;
    constexpr double MIN_DETERMINANT = 1e-5;
    constexpr double TOLERANCE = 1e-5;
    const Eigen::Vector2d target = normalizedFromPixel(pixel);
    Eigen::Vector2d m = target;
    for (int step = 0; step < MAX_STEPS; ++step) {
        Dual<3> xd, yd;
        // Only slots 0 and 1 are seeded, so slot 2 stays zero. An iterate that leaves the unit
        // disc makes this fail.
        if (!distortJet(Dual<3>::variable(m.x(), 0), Dual<3>::variable(m.y(), 1), xd, yd)) {
            return false;
        }
        Eigen::Matrix2d jacobian;
        jacobian << xd.d(0), xd.d(1), yd.d(0), yd.d(1);
        // Dividing by a nearly zero determinant would throw the next step far away.
        if (std::abs(jacobian.determinant()) < MIN_DETERMINANT) return false;
        const Eigen::Vector2d residual = target - Eigen::Vector2d(xd.v, yd.v);
        m += jacobian.inverse() * residual;
        // The residual dates from before the step, so the last correction is already in m when the
        // loop ends.
        if (residual.squaredNorm() <= TOLERANCE * TOLERANCE) break;
    }
    const double s2 = m.squaredNorm();
    // The final step has not been through distortJet's range test, so the root is guarded here.
    if (s2 > 1.0) return false;
    ray = Eigen::Vector4d(m.x(), m.y(), std::sqrt(1.0 - s2), 0.0);
    return true;
}

void KannalaBrandtCamera18::initFromPinhole(const Eigen::Vector4d &intrinsics) {
    setIntrinsics(intrinsics);
    // Each asymmetric term is the product of a p group and a q group. With both at zero the
    // derivatives by either would vanish, and an optimiser relying on them could not move these
    // values.
    param_.tail<18>().setConstant(0.01);
}

void KannalaBrandtCamera18::addIncrement(const Parameters &increment) { param_ += increment; }

} // namespace calib
