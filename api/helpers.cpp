/*
 * Converts between Euler angles in degrees and quaternions, and between standard deviations and
 * covariance matrices. The three angle getters each run the same full decomposition, so their
 * results belong together as one yaw, pitch and roll triple.
 */
#include "tervalo/helpers.hpp"

#include <cmath>
#include <numbers>

#include "util/version.hpp"

namespace tervalo {
namespace {

constexpr double DEG_TO_RAD = std::numbers::pi / 180.0;
constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;

Quaternion multiply(const Quaternion &a, const Quaternion &b) {
    // The product a * b in x, y, z, w order; as a rotation, b acts first.
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

struct EulerAngles {
    double yaw, pitch, roll;  // radians
};

// R = Rz(yaw) Ry(pitch) Rx(roll) with yaw kept in [0, pi].
EulerAngles decompose(const Quaternion &q) {
    Pose pose;
    pose.orientation = q;
    const double squaredNorm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A zero quaternion is left as it is, since dividing by its norm would give NaN.
    if (squaredNorm > 0) {
        const double n = std::sqrt(squaredNorm);
        pose.orientation = {q.x / n, q.y / n, q.z / n, q.w / n};
    }
    const Matrix4d r = pose.asMatrix();
    EulerAngles a;
    a.yaw = std::atan2(r[1][0], r[0][0]);
    const double c = std::sqrt(r[2][2] * r[2][2] + r[2][1] * r[2][1]);
    // Adding pi to yaw keeps the rotation if pitch becomes pi minus pitch and roll also turns by
    // pi. Yaw -90, pitch 10, roll 0 thus reads as yaw 90, pitch 170 and roll 180 or -180.
    if (a.yaw < 0) {
        a.yaw += std::numbers::pi;
        a.pitch = std::atan2(-r[2][0], -c);
    } else {
        a.pitch = std::atan2(-r[2][0], c);
    }
    const double s = std::sin(a.yaw), co = std::cos(a.yaw);
    // Roll is measured after undoing the yaw chosen above, so it follows the flip and stays
    // defined at pitch 90, where r[2][1] and r[2][2] vanish.
    a.roll = std::atan2(s * r[0][2] - co * r[1][2], co * r[1][1] - s * r[0][1]);
    return a;
}

} // namespace

std::string getSdkVersion() { return TERVALO_SDK_VERSION; }

Quaternion eulerToQuaternion(double yaw, double pitch, double roll) {
    const double hy = yaw * DEG_TO_RAD / 2, hp = pitch * DEG_TO_RAD / 2, hr = roll * DEG_TO_RAD / 2;
    const Quaternion qz{0, 0, std::sin(hy), std::cos(hy)};
    const Quaternion qy{0, std::sin(hp), 0, std::cos(hp)};
    const Quaternion qx{std::sin(hr), 0, 0, std::cos(hr)};
    return multiply(multiply(qz, qy), qx);
}

double getQuaternionYaw(const Quaternion &q) { return decompose(q).yaw * RAD_TO_DEG; }
double getQuaternionPitch(const Quaternion &q) { return decompose(q).pitch * RAD_TO_DEG; }
double getQuaternionRoll(const Quaternion &q) { return decompose(q).roll * RAD_TO_DEG; }

Matrix3d buildCovarianceMatrix(double horizontalStdDev, double verticalStdDev) {
    const double h = horizontalStdDev * horizontalStdDev;
    return {{{h, 0, 0}, {0, h, 0}, {0, 0, verticalStdDev * verticalStdDev}}};
}

double getHorizontalUncertainty(const Matrix3d &c) {
    // The root of the Frobenius norm of the horizontal block, so equal deviations come back larger
    // by the fourth root of 2: a deviation of 2 gives variances of 4 and a result of about 2.38.
    return std::sqrt(std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] +
                               c[1][1] * c[1][1]));
}

double getVerticalUncertainty(const Matrix3d &c) { return std::sqrt(c[2][2]); }

} // namespace tervalo
