#include "tracker/triangulate_two_views.hpp"

#include <algorithm>

#include <Eigen/Geometry>

#include "util/inertial_math.hpp"

namespace odometry {

namespace {

// d(h / |h|) for h = (x, y, 1), by x and y.
Eigen::Matrix<double, 3, 2> unitRayDerivative(const Eigen::Vector3d &unit, double norm) {
    const Eigen::Matrix3d projector =
        (Eigen::Matrix3d::Identity() - unit * unit.transpose()) / norm;
    return projector.leftCols<2>();
}

} // namespace

bool triangulateTwoViews(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                         const Eigen::Matrix4d &relativePose, Eigen::Vector3d &result,
                         Eigen::Matrix3d *covariance, Eigen::Matrix<double, 3, 4> *jacobian) {
    const Eigen::Matrix3d R = relativePose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = relativePose.topRightCorner<3, 1>();
    // Shorter than 1 mm.
    if (t.dot(t) < 1e-6) return false;

    const Eigen::Vector3d h1(first.x(), first.y(), 1.0);
    const Eigen::Vector3d h2(second.x(), second.y(), 1.0);
    const double n1 = h1.norm();
    const double n2 = h2.norm();
    const Eigen::Vector3d f1 = h1 / n1;
    const Eigen::Vector3d f2 = h2 / n2;
    const Eigen::Vector3d g = R * f2;

    const Eigen::Vector3d a = g.cross(f1);
    const Eigen::Vector3d b = g.cross(t);
    const Eigen::Vector3d c = t.cross(f1);
    const double w = a.norm();
    const double u = b.norm();
    const double m = c.norm();
    if (w == 0.0) return false;

    // Depths along the first ray (from the first centre) and along the second
    // ray (from the second centre t).
    const double lambda1 = u / w;
    const double lambda2 = m / w;

    // Both cameras must see the point in front: the chosen signs must fit the
    // ray geometry at least as well as any flipped choice.
    const Eigen::Vector3d P1 = lambda1 * f1;
    const Eigen::Vector3d Q = lambda2 * g;
    const double sPP = (t + Q - P1).squaredNorm();
    const double sMP = (t + Q + P1).squaredNorm();
    const double sPM = (t - Q - P1).squaredNorm();
    const double sMM = (t - Q + P1).squaredNorm();
    if (sPP > std::min({sMP, sPM, sMM})) return false;

    // The two ray points, each weighted by the other ray's depth.
    const double B = u / (u + m);
    const Eigen::Vector3d S = f1 + g;
    const Eigen::Vector3d V = t + lambda2 * S;
    const Eigen::Vector3d X = B * V;
    Eigen::Matrix3d inverseDepthJacobian;
    const Eigen::Vector3d point = util::inverseDepthCoordinates(X, inverseDepthJacobian);
    if (!point.allFinite()) return false;

    if (!covariance) {
        result = point;
        return true;
    }

    // Columns: x1, y1, x2, y2.
    Eigen::Matrix<double, 3, 4> df1 = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix<double, 3, 4> dg = Eigen::Matrix<double, 3, 4>::Zero();
    df1.leftCols<2>() = unitRayDerivative(f1, n1);
    dg.rightCols<2>() = R * unitRayDerivative(f2, n2);

    Eigen::Matrix<double, 3, 4> dX;
    for (int j = 0; j < 4; ++j) {
        const Eigen::Vector3d da = dg.col(j).cross(f1) + g.cross(df1.col(j));
        const Eigen::Vector3d db = dg.col(j).cross(t);
        const Eigen::Vector3d dc = t.cross(df1.col(j));
        const double dw = a.dot(da) / w;
        const double du = b.dot(db) / u;
        const double dm = c.dot(dc) / m;
        const double dLambda2 = (dm - lambda2 * dw) / w;
        const double dB = (du * m - u * dm) / ((u + m) * (u + m));
        const Eigen::Vector3d dV = dLambda2 * S + lambda2 * (df1.col(j) + dg.col(j));
        dX.col(j) = dB * V + B * dV;
    }
    const Eigen::Matrix<double, 3, 4> J = inverseDepthJacobian * dX;
    const Eigen::Matrix3d C = J * J.transpose();
    if (!J.allFinite() || !C.allFinite()) return false;

    result = point;
    *covariance = C;
    if (jacobian) *jacobian = J;
    return true;
}

} // namespace odometry
