/*
 * Turns weighted point matches into one rigid correction and its covariance. Both plane variants
 * build normal equations from the matches and solve them for a small motion, which incrementOf
 * makes into a matrix; the 4 DoF variant solves a sub-block of the same system. The point variant
 * finds its motion in closed form from weighted means and an SVD, and builds an information matrix
 * only for the covariance. Sums run in double and only the increment is cast to float. Matches of
 * weight 0 or less are skipped, so their reference index is never used.
 */
#include "slam/icp/error_minimizers.hpp"

#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/SVD>

namespace slam {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// The inverse of an information matrix, with a tiny ridge so that a
// direction without information comes out as a huge but finite variance. An
// all-zero matrix stays singular (non-finite result): nothing was measured.
template <int N>
Eigen::Matrix<double, N, N> invertInformation(const Eigen::Matrix<double, N, N> &information) {
    // The ridge scales with the trace, so it is relative to the amount of data. For diag(100, 100,
    // 0) it is 2e-7, and the unmeasured third direction gets a variance of 1 / 2e-7 = 5e6, before
    // scaling by the sensor variance.
    const double ridge = 1e-9 * information.trace();
    const Eigen::Matrix<double, N, N> regularised =
        information + ridge * Eigen::Matrix<double, N, N>::Identity();
    return regularised.inverse();
}

// Uses the same ridge as invertInformation, so estimate and covariance describe the same system.
// In an unconstrained direction the ridge pulls the solution toward zero motion.
template <int N>
Eigen::Matrix<double, N, 1> solve(const Eigen::Matrix<double, N, N> &information,
                                  const Eigen::Matrix<double, N, 1> &gradient) {
    const double ridge = 1e-9 * information.trace();
    return (information + ridge * Eigen::Matrix<double, N, N>::Identity()).ldlt().solve(gradient);
}

// Expects the rotation vector first and the translation last. The exact rotation of that vector is
// used rather than I + [r]x, so the result stays orthogonal even for a step that is not small.
Eigen::Matrix4f incrementOf(const Vector6d &x) {
    const Eigen::Vector3d rotationVector = x.head<3>();
    const double angle = rotationVector.norm();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // A zero vector has no axis, and dividing by its length would give NaN; the identity set above
    // is then already the right rotation.
    if (angle > 0.0) rotation = Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    Eigen::Matrix4f increment = Eigen::Matrix4f::Identity();
    increment.topLeftCorner<3, 3>() = rotation.cast<float>();
    increment.topRightCorner<3, 1>() = x.tail<3>().cast<float>();
    return increment;
}

IcpStep pointToPlane(bool fourDof, const util::PointCloud &reading, const util::PointCloud &reference,
                     const std::vector<IcpMatch> &matches, double variance) {
    // Linearised residual (R p + t - q) . n with R = I + [r]x: row [p x n, n].
    Matrix6d information = Matrix6d::Zero();
    Vector6d gradient = Vector6d::Zero();
    for (const IcpMatch &match : matches) {
        if (match.weight <= 0.0f) continue;
        const Eigen::Vector3d p = reading.points[match.reading].cast<double>();
        const Eigen::Vector3d q = reference.points[match.reference].cast<double>();
        const Eigen::Vector3d n = reference.normals[match.reference].cast<double>();
        Vector6d row;
        // The rotation part is p x n because (r x p) . n = r . (p x n). For p = (1, 0, 0) and n =
        // (0, 1, 0) the row is (0, 0, 1, 0, 1, 0): this match reacts to yaw and to a shift along y
        // only.
        row << p.cross(n), n;
        const double w = match.weight;
        information += w * row * row.transpose();
        // (q - p) . n is the distance still to be covered along the normal, so the solution moves
        // the reading toward the reference and needs no change of sign.
        gradient += w * row * (q - p).dot(n);
    }
    IcpStep step;
    Vector6d x = Vector6d::Zero();
    if (fourDof) {
        // Yaw about the world z axis and the translation only.
        const int free[4] = {2, 3, 4, 5};
        // Taking the sub-block before inverting treats roll and pitch as known, which is not the
        // same as cutting the block out of the full inverse. Their rows and columns in the
        // covariance keep the initial zeros, meaning fixed and not unmeasured.
        Eigen::Matrix4d reduced;
        Eigen::Vector4d reducedGradient;
        for (int i = 0; i < 4; ++i) {
            reducedGradient(i) = gradient(free[i]);
            for (int j = 0; j < 4; ++j) reduced(i, j) = information(free[i], free[j]);
        }
        const Eigen::Vector4d reducedX = solve<4>(reduced, reducedGradient);
        const Eigen::Matrix4d reducedCovariance = variance * invertInformation<4>(reduced);
        for (int i = 0; i < 4; ++i) {
            x(free[i]) = reducedX(i);
            for (int j = 0; j < 4; ++j) step.covariance(free[i], free[j]) = reducedCovariance(i, j);
        }
    } else {
        x = solve<6>(information, gradient);
        step.covariance = variance * invertInformation<6>(information);
    }
    step.increment = incrementOf(x);
    return step;
}

IcpStep pointToPoint(const util::PointCloud &reading, const util::PointCloud &reference,
                     const std::vector<IcpMatch> &matches, double variance) {
    double weightSum = 0.0;
    Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d referenceMean = Eigen::Vector3d::Zero();
    for (const IcpMatch &match : matches) {
        if (match.weight <= 0.0f) continue;
        weightSum += match.weight;
        readingMean += match.weight * reading.points[match.reading].cast<double>();
        referenceMean += match.weight * reference.points[match.reference].cast<double>();
    }
    IcpStep step;
    // Without any weight the means would divide by zero. The caller gets the identity increment,
    // and the NaN covariance marks that nothing was estimated.
    if (weightSum <= 0.0) {
        step.covariance.setConstant(std::numeric_limits<double>::quiet_NaN());
        return step;
    }
    readingMean /= weightSum;
    referenceMean /= weightSum;
    Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
    Matrix6d information = Matrix6d::Zero();
    for (const IcpMatch &match : matches) {
        if (match.weight <= 0.0f) continue;
        const Eigen::Vector3d p = reading.points[match.reading].cast<double>();
        const Eigen::Vector3d q = reference.points[match.reference].cast<double>();
        cross += match.weight * (q - referenceMean) * (p - readingMean).transpose();
        // Jacobian of R p + t about the identity: [-[p]x, I].
        Eigen::Matrix<double, 3, 6> jacobian;
        jacobian << 0.0, p.z(), -p.y(), 1.0, 0.0, 0.0,
                    -p.z(), 0.0, p.x(), 0.0, 1.0, 0.0,
                    p.y(), -p.x(), 0.0, 0.0, 0.0, 1.0;
        information += match.weight * jacobian.transpose() * jacobian;
    }
    // Kabsch: the rotation that best maps the centred reading onto the reference.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // A determinant of -1 means the best orthogonal fit is a mirror image. Eigen sorts singular
    // values in descending order, so flipping the last axis gives a proper rotation at the least
    // cost in fit.
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) d(2, 2) = -1.0;
    const Eigen::Matrix3d rotation = svd.matrixU() * d * svd.matrixV().transpose();
    step.increment.topLeftCorner<3, 3>() = rotation.cast<float>();
    // The translation carries the rotated reading mean onto the reference mean, so it has to be
    // computed after the rotation.
    step.increment.topRightCorner<3, 1>() = (referenceMean - rotation * readingMean).cast<float>();
    step.covariance = variance * invertInformation<6>(information);
    return step;
}

} // namespace

IcpStep minimizeIcpError(IcpMinimizer minimizer, const util::PointCloud &reading,
                         const util::PointCloud &reference, const std::vector<IcpMatch> &matches,
                         double sensorStdDev) {
    // The covariance depends on this assumed noise and on the geometry, not on the residuals left
    // over. With 0.02 the variance is 0.0004; 100 unit-weight matches facing along z then give z
    // alone about 0.0004 / 100 = 4e-6, a deviation of 2 mm.
    const double variance = sensorStdDev * sensorStdDev;
    switch (minimizer) {
    case IcpMinimizer::POINT_TO_PLANE_4DOF:
        return pointToPlane(true, reading, reference, matches, variance);
    case IcpMinimizer::POINT_TO_PLANE:
        return pointToPlane(false, reading, reference, matches, variance);
    case IcpMinimizer::POINT_TO_POINT:
        break;
    }
    return pointToPoint(reading, reference, matches, variance);
}

} // namespace slam
