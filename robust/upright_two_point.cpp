/*
 * Recovers a pose whose rotation turns about a known axis from two point and bearing pairs. Such a
 * rotation keeps the axis component of the point difference, which ties the two depths linearly,
 * and it keeps the length of the difference, which leaves a quadratic in the second depth. A root
 * with two positive depths becomes a rotation and a translation. The pairs are swapped when the
 * first bearing has no usable axis component, because the elimination divides by it.
 */
#include "robust/upright_two_point.hpp"

#include <cmath>

namespace robust {
namespace {

constexpr double PERPENDICULAR_TOLERANCE = 1e-9;

Eigen::Vector3d unitOrUnchanged(const Eigen::Vector3d &v) {
    const double norm = v.norm();
    return norm > 0.0 ? Eigen::Vector3d(v / norm) : v;
}

void poseFromDepths(const Eigen::Vector3d &u, const Eigen::Vector3d &p1,
                    const Eigen::Vector3d &delta, const Eigen::Vector3d &b1,
                    const Eigen::Vector3d &b2, double depth1, double depth2,
                    Eigen::Quaterniond *rotation, Eigen::Vector3d *translation) {
    // For a unit axis, e2 is the direction of delta's part perpendicular to u, and e1 is e2 turned
    // a quarter turn about u; the angle of f in this basis is the rotation angle.
    const Eigen::Vector3d e1 = unitOrUnchanged(u.cross(delta));
    const Eigen::Vector3d e2 = unitOrUnchanged(e1.cross(u));
    // Delta as seen from the camera: the rotation turns e2 toward it.
    const Eigen::Vector3d f = depth1 * b1 - depth2 * b2;
    const double theta = std::atan2(f.dot(e1), f.dot(e2));
    const Eigen::Vector3d axis = std::sin(0.5 * theta) * u;
    const double w = std::cos(0.5 * theta);
    *rotation = Eigen::Quaterniond(w, axis.x(), axis.y(), axis.z());
    // Rotates p1 by the quaternion (w, axis) without building a matrix; this holds because the
    // quaternion has unit length.
    const Eigen::Vector3d rotated =
        p1 + 2.0 * w * axis.cross(p1) + 2.0 * axis.cross(axis.cross(p1));
    *translation = depth1 * b1 - rotated;
}

// The first bearing is not perpendicular to the axis.
int solveOrdered(const Eigen::Vector3d &u, const Eigen::Vector3d &p1, const Eigen::Vector3d &p2,
                 const Eigen::Vector3d &b1, const Eigen::Vector3d &b2,
                 Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]) {
    const double r = u.dot(b1);
    const double k = u.dot(b2) / r;
    const double m = b1.dot(b2);
    const Eigen::Vector3d delta = p1 - p2;
    const double c = u.dot(delta) / r;
    // depth1 = c + k depth2 (the axis component of delta is kept) and
    // |depth1 b1 - depth2 b2| = |delta| (lengths are kept).
    double roots[2];
    // With u = (0, 0, 1), p1 = (0, 0, 2), p2 = (3, 0, 4), b1 = (0, 0, 1) and b2 = (0.6, 0, 0.8), k
    // and m are 0.8 and c is -2. The equation is 0.36 s^2 - 9 = 0, so s is 5 or -5; 5 gives depth1
    // = 2, and -5 is dropped.
    const int rootCount = solveQuadraticReals(k * k - 2.0 * m * k + 1.0, 2.0 * c * (k - m),
                                              c * c - delta.squaredNorm(), roots);
    int count = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double depth2 = roots[i];
        const double depth1 = depth2 * k + c;
        if (depth2 > 0.0 && depth1 > 0.0) {
            poseFromDepths(u, p1, delta, b1, b2, depth1, depth2, &rotations[count],
                           &translations[count]);
            // Advances for accepted roots alone, so the solutions fill the arrays from index 0
            // without gaps.
            ++count;
        }
    }
    return count;
}

} // namespace

int solveQuadratic(double a, double b, double c, double realParts[2], double imaginaryParts[2]) {
    if (a == 0.0) {
        // A constant equation has no root to report (it would be +-inf or NaN).
        if (b == 0.0) return 0;
        realParts[0] = -c / b;
        imaginaryParts[0] = 0.0;
        return 1;
    }
    const double discriminant = b * b - 4.0 * a * c;
    const double f = std::sqrt(std::fabs(discriminant));
    if (discriminant >= 0.0) {
        // Adding b and f with equal signs avoids cancellation; the other root follows from the
        // product c / a. For s^2 - 3 s + 2, f is 1 and f - b is 4, which gives 4 / 4 = 1 and 4 / 2
        // = 2.
        if (b >= 0.0) {
            realParts[0] = (-b - f) / (2.0 * a);
            // -b - f is 0 only for b = c = 0: a double root at 0, not 0 / 0.
            realParts[1] = (-b - f) != 0.0 ? 2.0 * c / (-b - f) : realParts[0];
        } else {
            realParts[0] = 2.0 * c / (f - b);
            realParts[1] = (f - b) / (2.0 * a);
        }
        imaginaryParts[0] = imaginaryParts[1] = 0.0;
    } else {
        realParts[0] = realParts[1] = -b / (2.0 * a);
        imaginaryParts[0] = f / (2.0 * a);
        imaginaryParts[1] = -f / (2.0 * a);
    }
    return 2;
}

int solveQuadraticReals(double a, double b, double c, double roots[2]) {
    double imaginary[2];
    return solveQuadratic(a, b, c, roots, imaginary);
}

int solveUprightTwoPoint(const Eigen::Vector3d &upAxis, const Eigen::Vector3d &point1,
                         const Eigen::Vector3d &point2, const Eigen::Vector3d &bearing1,
                         const Eigen::Vector3d &bearing2, Eigen::Quaterniond rotations[2],
                         Eigen::Vector3d translations[2]) {
    // Swapping the pairs leaves the pose unchanged, since it must satisfy both.
    if (std::fabs(upAxis.dot(bearing1)) < PERPENDICULAR_TOLERANCE) {
        if (std::fabs(upAxis.dot(bearing2)) > PERPENDICULAR_TOLERANCE) {
            return solveOrdered(upAxis, point2, point1, bearing2, bearing1, rotations,
                                translations);
        }
        return 0;
    }
    return solveOrdered(upAxis, point1, point2, bearing1, bearing2, rotations, translations);
}

} // namespace robust
