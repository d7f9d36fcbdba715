/*
 * Weighs a map point's visual rows by how well its key frames pin the point down. The covariance
 * comes first: the information of the observing key frames is summed and inverted with a limit on
 * the variance. The whitening then projects that covariance into the trail cameras, adds the pixel
 * noise and divides the stacked rows by the Cholesky factor. The point and covariance given to the
 * whitening must be in the world axes of the trail poses.
 */
#include "odometry/visual_update/map_point_uncertainty.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "tracker/camera/perspective_division.hpp"
#include "util/error.hpp"

namespace odometry {

Eigen::Matrix<double, 2, 3> projectionByPoint(const Eigen::Vector3d &cameraPoint,
                                              const Eigen::Matrix3d &worldToCamera) {
    return tracker::perspectiveDivisionJacobian(cameraPoint) * worldToCamera;
}

Eigen::Matrix3d mapPointCovariance(const slam::Slam::MapPointOutput &point,
                                   const std::vector<slam::Slam::KeyFramePose> &keyFrames,
                                   double observationSigma, double farSigma) {
    TERVALO_CHECK(observationSigma > 0.0 && farSigma > 0.0);
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    for (const auto &entry : point.keyFrameObservations) {
        const Eigen::Matrix4d &mapToCamera = keyFrames.at(entry.first).pose;
        const Eigen::Matrix3d rotation = mapToCamera.topLeftCorner<3, 3>();
        const Eigen::Vector3d cameraPoint = rotation * point.position + mapToCamera.topRightCorner<3, 1>();
        // The negated comparison also skips a NaN depth, which would otherwise spoil the whole
        // sum.
        if (!(cameraPoint.z() > 0.0)) continue;
        const Eigen::Matrix<double, 2, 3> G = projectionByPoint(cameraPoint, rotation);
        information.noalias() += G.transpose() * G;
    }
    information /= observationSigma * observationSigma;
    // The inverse by eigenvalues, each floored at the far limit: a direction
    // without information stays finite, as uncertain as a point far away.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(information);
    // With farSigma = 100 the floor is 1e-4: an eigenvalue of 0 gives a variance of 1e4 (100 m),
    // while one of 400 gives 0.0025 (5 cm). With no usable observation the result is farSigma^2 I.
    const double floor = 1.0 / (farSigma * farSigma);
    const Eigen::Vector3d variances = solver.eigenvalues().cwiseMax(floor).cwiseInverse();
    return solver.eigenvectors() * variances.asDiagonal() * solver.eigenvectors().transpose();
}

bool whitenByPointCovariance(const std::vector<TrailCameraPose> &cameraPoses,
                             const Eigen::Vector3d &point, const Eigen::Matrix3d &covariance,
                             double sigma, Eigen::MatrixXd &jacobian, Eigen::VectorXd &predicted,
                             Eigen::VectorXd &measured) {
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(cameraPoses.size());
    TERVALO_CHECK(jacobian.rows() == rows && predicted.size() == rows && measured.size() == rows);
    Eigen::MatrixXd byPoint(rows, 3);
    for (std::size_t i = 0; i < cameraPoses.size(); ++i) {
        const TrailCameraPose &pose = cameraPoses[i];
        const Eigen::Vector3d cameraPoint = pose.worldToCamera * (point - pose.position);
        byPoint.middleRows<2>(2 * static_cast<Eigen::Index>(i)) =
            projectionByPoint(cameraPoint, pose.worldToCamera);
    }
    // Noise in units of sigma^2.
    Eigen::MatrixXd noise = byPoint * covariance * byPoint.transpose() / (sigma * sigma);
    // The projected covariance has rank 3 at most, so with two or more cameras it is this unit
    // pixel noise that makes the matrix invertible.
    noise.diagonal().array() += 1.0;
    const Eigen::LLT<Eigen::MatrixXd> factor(noise);
    if (factor.info() != Eigen::Success) return false;
    // All three need the same factor L, or the residual and its Jacobian no longer match. Since
    // noise = L L^T, the whitened rows are independent again, each with noise sigma.
    factor.matrixL().solveInPlace(jacobian);
    factor.matrixL().solveInPlace(predicted);
    factor.matrixL().solveInPlace(measured);
    return true;
}

} // namespace odometry
