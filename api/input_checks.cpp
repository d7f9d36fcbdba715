/*
 * Checks numbers from callers and throws a message naming the input when one is unacceptable. The
 * vector, quaternion, pose and matrix checks all reduce to the scalar checkFinite, which stops at
 * the first bad component. checkCovariance tests the matrix as a whole and does not test for
 * finite entries itself, so that check belongs before it. The remaining functions convert or
 * format values and measure a quaternion's norm without throwing on a bad one.
 */
#include "api/input_checks.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"

namespace api {

void checkFinite(const char *context, double value, double limit) {
    // This has to be tested separately: a NaN compares false with the limit and would pass the
    // magnitude check below.
    if (!std::isfinite(value)) {
        util::throwError("Got non-finite floating point input `%f` (%s).", value, context);
    }
    if (limit > 0 && std::abs(value) > limit) {
        util::throwError("Got unexpectedly large floating point input `%f` (%s).", value,
                         context);
    }
}

void checkFinite(const char *context, float value, float limit) {
    if (!std::isfinite(value)) {
        util::throwError("Got non-finite floating point input `%f` (%s).",
                         static_cast<double>(value), context);
    }
    if (limit > 0 && std::abs(value) > limit) {
        util::throwError("Got unexpectedly large floating point input `%f` (%s).",
                         static_cast<double>(value), context);
    }
}

void checkFiniteVector(const char *context, const tervalo::Vector3d &v, double limit) {
    checkFinite(context, v.x, limit);
    checkFinite(context, v.y, limit);
    checkFinite(context, v.z, limit);
}

void checkFiniteVector(const char *context, const tervalo::WgsCoordinates &v, double limit) {
    checkFinite(context, v.latitude, limit);
    checkFinite(context, v.longitude, limit);
    checkFinite(context, v.altitude, limit);
}

void checkFiniteQuaternion(const char *context, const tervalo::Quaternion &q, double limit) {
    checkFinite(context, q.x, limit);
    checkFinite(context, q.y, limit);
    checkFinite(context, q.z, limit);
    checkFinite(context, q.w, limit);
}

void checkFinitePose(const char *context, const tervalo::Pose &pose, double limit) {
    // The timestamp is held to the same limit as the coordinates.
    checkFinite(context, pose.time, limit);
    checkFiniteVector(context, pose.position, limit);
    checkFiniteQuaternion(context, pose.orientation, limit);
}

void checkFiniteMatrix(const char *context, const tervalo::Matrix3d &m, double limit) {
    for (const auto &row : m) {
        for (double value : row) checkFinite(context, value, limit);
    }
}

void checkCovariance(const char *context, const Eigen::Matrix3d &c) {
    // Cofactor expansion along the first row. It uses both triangles, because symmetry has not
    // been established yet.
    const double det = c(0, 0) * (c(1, 1) * c(2, 2) - c(1, 2) * c(2, 1)) -
                       c(0, 1) * (c(1, 0) * c(2, 2) - c(1, 2) * c(2, 0)) +
                       c(0, 2) * (c(1, 0) * c(2, 1) - c(1, 1) * c(2, 0));
    // Rejects singular matrices as well, so one zero variance is enough to fail: diag(1, 1, 0) has
    // determinant 0. A NaN determinant would compare false here, hence the need for finite
    // entries.
    if (det <= 0) {
        util::throwError("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
                         covarianceToString(c).c_str(), context);
    }
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto &pair : pairs) {
        const double upper = c(pair[0], pair[1]);
        const double lower = c(pair[1], pair[0]);
        // Relative to the larger signed value, so negative entries keep the absolute 1e-6.
        const double tolerance = std::max(1.0, std::max(upper, lower)) * 1e-6;
        // For entries near 200 the tolerance is about 2e-4, so 200 against 200.0001 passes; for
        // entries of 1 or less it is 1e-6.
        if (std::abs(upper - lower) > tolerance) {
            util::throwError(
                "Got invalid covariance matrix %s (not symmetric: abs(%f - %f) > %f) (%s).",
                covarianceToString(c).c_str(), upper, lower, tolerance, context);
        }
    }
    // A positive determinant still allows two negative variances; those must
    // not reach the filter.
    for (int i = 0; i < 3; ++i) {
        // For example, diag(-1, -1, 1) is symmetric and has determinant 1, so it passes both
        // checks above.
        if (c(i, i) < 0) {
            util::throwError("Got invalid covariance matrix %s (negative variance) (%s).",
                             covarianceToString(c).c_str(), context);
        }
    }
}

Eigen::Matrix3d toEigen(const tervalo::Matrix3d &m) {
    Eigen::Matrix3d result;
    for (int i = 0; i < 3; ++i) {
        // Copied by index, so the result does not depend on Eigen's storage order, which is
        // column-major by default.
        for (int j = 0; j < 3; ++j) result(i, j) = m[i][j];
    }
    return result;
}

std::string covarianceToString(const Eigen::Matrix3d &c) {
    return util::formatMessage(
        "[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]", c(0, 0), c(0, 1),
        c(0, 2), c(1, 0), c(1, 1), c(1, 2), c(2, 0), c(2, 1), c(2, 2));
}

bool isUnitQuaternion(const tervalo::Quaternion &q, double &norm) {
    // The norm is written whatever the verdict, so a caller can report it or normalise with it. A
    // norm of 1.0005 passes and 1.002 does not.
    norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return std::isfinite(norm) && std::abs(norm - 1) < 0.001;
}

} // namespace api
