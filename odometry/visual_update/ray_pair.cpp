#include "odometry/visual_update/ray_pair.hpp"

#include <cmath>

#include <Eigen/QR>

#include "odometry/visual_update/track_estimator.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Shorter than this along every axis of the first camera, the two centres
// give no usable baseline.
constexpr double MIN_BASELINE = 0.001;

// d(r / |r|) for r = (x, y, 1) moving by (vx, vy, 0).
Eigen::Vector3d unitRayChange(const Eigen::Vector3d &unit, double norm,
                              const Eigen::Vector2d &velocity) {
    const Eigen::Vector3d move(velocity.x(), velocity.y(), 0.0);
    return (move - unit * unit.dot(move)) / norm;
}

} // namespace

bool RayPair::closestPointOnFirstRay(TriangulatedPoint &out, double *jacobian) const {
    const TrailCameraPose &a = *firstPose;
    const TrailCameraPose &b = *secondPose;
    const Eigen::Matrix3d &MA = a.worldToCamera;
    const Eigen::Matrix3d &MB = b.worldToCamera;
    const Eigen::Vector3d centreDifference = b.position - a.position;
    const Eigen::Vector3d t = MA * centreDifference;
    if (t.cwiseAbs().maxCoeff() < MIN_BASELINE) return false;

    const Eigen::Vector3d rayA(firstCoordinates->x(), firstCoordinates->y(), 1.0);
    const Eigen::Vector3d rayB(secondCoordinates->x(), secondCoordinates->y(), 1.0);
    const double normA = rayA.norm();
    const double normB = rayB.norm();
    const Eigen::Vector3d bA = rayA / normA;
    const Eigen::Vector3d bB = rayB / normB;
    const Eigen::Matrix3d relativeRotation = MA * MB.transpose();
    const Eigen::Vector3d g = relativeRotation * bB;

    // Minimum-norm least squares of s bA - u g = t: exact for rays that meet,
    // and it splits the baseline evenly between s and -u for parallel rays.
    Matrix32 A;
    A.col(0) = bA;
    A.col(1) = -g;
    const Eigen::CompleteOrthogonalDecomposition<Matrix32> decomposition(A);
    const Matrix23 pinv = decomposition.pseudoInverse();
    const Eigen::Vector2d su = pinv * t;
    const double s = su(0);
    out.point = s * bA;
    if (!computeJacobians) return true;

    TERVALO_CHECK(jacobian);
    Eigen::Map<Eigen::Matrix<double, 3, JACOBIAN_COLUMNS>> J(jacobian);
    // Projectors onto the complements of the ranges of A and of A^T.
    const Eigen::Matrix3d outsideRange = Eigen::Matrix3d::Identity() - A * pinv;
    const Eigen::Matrix2d outsideRowRange = Eigen::Matrix2d::Identity() - pinv * A;
    const Eigen::Matrix2d pinvPinvT = pinv * pinv.transpose();
    // Change of the point for changes dA of the system and dt of the baseline,
    // through the derivative of the pseudo-inverse; dbA is the change of the
    // first unit ray (the first column of dA).
    const auto pointChange = [&](const Matrix32 &dA, const Eigen::Vector3d &dt) {
        const Matrix23 dPinv = -pinv * dA * pinv + pinvPinvT * dA.transpose() * outsideRange +
                               outsideRowRange * dA.transpose() * pinv.transpose() * pinv;
        const Eigen::Vector2d dsu = dPinv * t + pinv * dt;
        return Eigen::Vector3d(dsu(0) * bA + s * dA.col(0));
    };

    Matrix32 dA = Matrix32::Zero();
    for (int axis = 0; axis < 3; ++axis) {
        // Moving the first centre shortens the baseline, moving the second
        // lengthens it; the rays keep their directions.
        J.col(axis) = pointChange(dA, -MA.col(axis));
        J.col(7 + axis) = pointChange(dA, MA.col(axis));
    }
    const Eigen::Vector3d rayBInWorld = MB.transpose() * bB;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &DA = a.worldToCameraDerivatives[k];
        const Eigen::Matrix3d &DB = b.worldToCameraDerivatives[k];
        dA.col(0).setZero();
        dA.col(1) = -(DA * rayBInWorld);
        J.col(3 + k) = pointChange(dA, DA * centreDifference);
        dA.col(1) = -(MA * (DB.transpose() * bB));
        J.col(10 + k) = pointChange(dA, Eigen::Vector3d::Zero());
    }
    if (computeTimeShiftDerivative) {
        TERVALO_CHECK(firstCoordinateVelocity && secondCoordinateVelocity);
        dA.col(0) = unitRayChange(bA, normA, *firstCoordinateVelocity);
        dA.col(1) = -(relativeRotation * unitRayChange(bB, normB, *secondCoordinateVelocity));
        J.col(14) = pointChange(dA, Eigen::Vector3d::Zero());
    } else {
        J.col(14).setZero();
    }
    return true;
}

} // namespace odometry
