/*
 * Converts a pose between its quaternion-and-position form and a 4x4 homogeneous matrix, and
 * compares two poses within a tolerance. The matrix has no place for the time, so fromMatrix takes
 * it separately. It expects a pure rotation in the upper-left 3x3 block and does not read the
 * bottom row.
 */
#include "tervalo/types.hpp"

#include <cmath>

#include "util/homogeneous_rotation.hpp"

namespace tervalo {

Matrix4d Pose::asMatrix() const {
    // Not normalised first: a zero quaternion gives a zero rotation block.
    const Eigen::Matrix3d r =
        util::homogeneousRotation(orientation.w, orientation.x, orientation.y, orientation.z);
    return {{
        {r(0, 0), r(0, 1), r(0, 2), position.x},
        {r(1, 0), r(1, 1), r(1, 2), position.y},
        {r(2, 0), r(2, 1), r(2, 2), position.z},
        {0, 0, 0, 1},
    }};
}

Pose Pose::fromMatrix(double time, const Matrix4d &m) {
    Pose pose;
    pose.time = time;
    pose.position = {m[0][3], m[1][3], m[2][3]};
    const double trace = m[0][0] + m[1][1] + m[2][2];
    Quaternion &q = pose.orientation;
    // For a rotation the trace is 4*w*w - 1, so s is 2|w| and above 1 here, which keeps the
    // divisors away from zero. The identity has trace 3: s = 2, w = 1.
    if (trace > 0) {
        const double s = std::sqrt(trace + 1);
        q.w = s / 2;
        q.x = (m[2][1] - m[1][2]) / (2 * s);
        q.y = (m[0][2] - m[2][0]) / (2 * s);
        q.z = (m[1][0] - m[0][1]) / (2 * s);
        return pose;
    }
    // Largest diagonal element; ties keep the earlier index.
    int i = 0;
    if (m[1][1] > m[0][0]) i = 1;
    if (m[2][2] > m[i][i]) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    // The root's argument is 4*v[i]*v[i] for a rotation. A half turn about z, diag(-1, -1, 1),
    // gives i = 2, s = 2, z = 1, w = 0.
    const double s = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1);
    double v[3];
    v[i] = s / 2;
    v[j] = (m[j][i] + m[i][j]) / (2 * s);
    v[k] = (m[k][i] + m[i][k]) / (2 * s);
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
    q.w = (m[k][j] - m[j][k]) / (2 * s);
    return pose;
}

bool Pose::isApprox(const Pose &other, double tolerance) const {
    auto near = [tolerance](double a, double b) { return std::abs(a - b) <= tolerance; };
    if (!near(time, other.time) || !near(position.x, other.position.x) ||
        !near(position.y, other.position.y) || !near(position.z, other.position.z)) {
        return false;
    }
    const Quaternion &a = orientation;
    const Quaternion &b = other.orientation;
    const bool same = near(a.x, b.x) && near(a.y, b.y) && near(a.z, b.z) && near(a.w, b.w);
    // A quaternion and its negative are the same rotation, so either sign matches.
    const bool opposite = near(a.x, -b.x) && near(a.y, -b.y) && near(a.z, -b.z) && near(a.w, -b.w);
    return same || opposite;
}

} // namespace tervalo
