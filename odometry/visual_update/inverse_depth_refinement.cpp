// The default per-track estimation: a two-ray seed refined by Gauss-Newton in
// inverse-depth coordinates (alpha, beta, rho) anchored in the camera of the
// first observation. The derivatives of the returned point by every observing
// pose and the time shift are carried through the seed and every update that
// actually ran, so they are exact for the returned point even when the
// iterations stop short of the optimum.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>

#include "config/parameters.hpp"
#include "odometry/visual_update/ray_pair.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {

namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// The scaled cost that the first iteration is compared with.
constexpr double INITIAL_PREVIOUS_COST = 1e10;
// A sum of squared residuals (normalized coordinates) this small has nothing
// left to refine: perfectly consistent observations converge at once instead
// of dividing by a zero cost.
constexpr double CONVERGED_COST = 1e-20;

// d/dh of the projection derivative P(h), applied to dh.
Matrix23 projectionDerivativeChange(const Eigen::Vector3d &h, const Eigen::Vector3d &dh) {
    const double iz = 1.0 / h.z();
    const double iz2 = iz * iz;
    const double iz3 = iz2 * iz;
    Matrix23 d;
    d << -dh.z() * iz2, 0.0, -(dh.x() * h.z() - 2.0 * h.x() * dh.z()) * iz3, 0.0, -dh.z() * iz2,
        -(dh.y() * h.z() - 2.0 * h.y() * dh.z()) * iz3;
    return d;
}

} // namespace

unsigned char TrackEstimator::estimateInverseDepth(const TrackObservationSet &set,
                                                   TriangulatedPoint &out) {
    const std::vector<TrailCameraPose> &poses = *set.cameraPoses;
    const std::vector<Eigen::Vector2d> &coordinates = *set.coordinates;
    const std::vector<Eigen::Vector2d> *velocities = set.coordinateVelocities;
    const std::size_t n = poses.size();
    const bool jacobians = set.computeJacobians;
    const bool timeShift = jacobians && set.computeTimeShiftDerivative;

    // The seed pairs the first observation with the first camera's last frame
    // (layout 1 repeats the frames with the second camera in its second
    // half). Too short a list wraps around and fails the bounds tests.
    const std::size_t last = set.layout == 1 ? n / 2 - 1 : n - 1;
    RayPair seedPair;
    seedPair.firstPose = &poses.at(0);
    seedPair.secondPose = &poses.at(last);
    seedPair.firstCoordinates = &coordinates.at(0);
    seedPair.secondCoordinates = &coordinates.at(last);
    if (velocities) {
        seedPair.firstCoordinateVelocity = &velocities->at(0);
        seedPair.secondCoordinateVelocity = &velocities->at(last);
    }
    seedPair.computeJacobians = jacobians;
    seedPair.computeTimeShiftDerivative = timeShift;
    if (coordinates.size() < n || (timeShift && (!velocities || velocities->size() < n))) {
        throw std::out_of_range("invalid vector subscript");
    }

    // The seed goes to a local record: a failing estimation leaves the
    // caller's point as it was.
    TriangulatedPoint seed;
    Eigen::Matrix<double, 3, RayPair::JACOBIAN_COLUMNS> seedJacobian;
    if (!seedPair.closestPointOnFirstRay(seed, seedJacobian.data())) {
        return TRACK_ESTIMATE_INITIALIZATION_FAILED;
    }
    Eigen::Matrix3d seedToTheta;
    Eigen::Vector3d theta = util::inverseDepthCoordinates(seed.point, seedToTheta);

    // Parameters of the derivatives: seven per observation (position, then
    // quaternion w, x, y, z of its trail pose), then the time shift.
    const Eigen::Index N = 7 * static_cast<Eigen::Index>(n) + 1;
    const Eigen::Index timeColumn = N - 1;
    Eigen::Matrix3Xd &Theta = inverseDepthDerivatives;
    if (jacobians) {
        TERVALO_CHECK(N <= gradientDerivatives.cols());
        out.dPointdPosition.clear();
        out.dPointdOrientation.clear();
        if (Theta.cols() != N) Theta.resize(3, N);
        Theta.setZero();
        Theta.leftCols<7>() += seedJacobian.leftCols<7>();
        Theta.middleCols<7>(7 * static_cast<Eigen::Index>(last)) += seedJacobian.middleCols<7>(7);
        Theta.col(timeColumn) += seedJacobian.col(14);
        for (Eigen::Index j = 0; j < N; ++j) {
            const Eigen::Vector3d column = seedToTheta * Theta.col(j);
            Theta.col(j) = column;
        }
    }

    const unsigned maxIterations = parameters->odometry.triangulationMaxIterations;
    if (maxIterations == 0) return TRACK_ESTIMATE_NOT_CONVERGED;
    const double sigma = parameters->odometry.triangulationResidualScale;
    const double threshold = parameters->odometry.triangulationConvergence;

    const TrailCameraPose &anchor = poses[0];
    const Eigen::Vector3d &c0 = anchor.position;
    const Eigen::Matrix3d M0T = anchor.worldToCamera.transpose();
    auto G = gradientDerivatives.leftCols(N);
    auto HD = normalMatrixDerivatives.leftCols(3 * N);

    Eigen::Matrix3d H;
    Eigen::Vector3d g;
    Eigen::LDLT<Eigen::Matrix3d> ldlt;
    std::vector<ObservationTerms> &terms = observationTerms;
    terms.resize(n);
    std::vector<LinearPart> &prefix = linearPrefix;
    std::vector<LinearPart> &suffix = linearSuffix;
    double previous = INITIAL_PREVIOUS_COST;
    for (unsigned iteration = 0;;) {
        H.setZero();
        g.setZero();
        double cost = 0.0;
        if (jacobians) {
            G.setZero();
            HD.setZero();
        }
        const Eigen::Vector3d a(theta.x(), theta.y(), 1.0);
        const double rho = theta.z();
        for (std::size_t i = 0; i < n; ++i) {
            const TrailCameraPose &pose = poses[i];
            const Eigen::Matrix3d &Mi = pose.worldToCamera;
            const Eigen::Vector3d centreOffset = c0 - pose.position;
            ObservationTerms &o = terms[i];
            // h = rho times the point in camera i; E = dh / d theta.
            o.W << M0T.leftCols<2>(), centreOffset;
            o.q = M0T * a + rho * centreOffset;
            o.h = Mi * o.q;
            o.E = Mi * o.W;
            const double iz = 1.0 / o.h.z();
            o.r = Eigen::Vector2d(o.h.x() * iz - coordinates[i].x(),
                                  o.h.y() * iz - coordinates[i].y());
            cost += o.r.squaredNorm();
            o.P << iz, 0.0, -o.h.x() * iz * iz, 0.0, iz, -o.h.y() * iz * iz;
            o.J = o.P * o.E;
            g += o.J.transpose() * o.r;
            H += o.J.transpose() * o.J;
        }

        if (jacobians) {
            // The effect of one derivative column j on observation i's share of
            // the gradient and the normal matrix. Written out where the column
            // moves h and E directly (the observation's own pose, the anchor
            // pose) or carries the time shift.
            const auto addDirect = [&](std::size_t i, Eigen::Index j) {
                const ObservationTerms &o = terms[i];
                const TrailCameraPose &pose = poses[i];
                const Eigen::Matrix3d &Mi = pose.worldToCamera;
                const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
                Eigen::Vector3d dh = o.E * Theta.col(j);
                const bool ownColumn = j >= own && j < own + 7;
                const bool anchorColumn = j < 7;
                const bool direct = ownColumn || anchorColumn;
                Eigen::Matrix3d dE;
                if (direct) dE.setZero();
                if (ownColumn) {
                    const Eigen::Index local = j - own;
                    if (local < 3) {
                        dh -= rho * Mi.col(local);
                        dE.col(2) -= Mi.col(local);
                    } else {
                        const Eigen::Matrix3d &D = pose.worldToCameraDerivatives[local - 3];
                        dh += D * o.q;
                        dE += D * o.W;
                    }
                }
                if (anchorColumn) {
                    if (j < 3) {
                        dh += rho * Mi.col(j);
                        dE.col(2) += Mi.col(j);
                    } else {
                        const Eigen::Matrix3d DT =
                            anchor.worldToCameraDerivatives[j - 3].transpose();
                        dh += Mi * (DT * a);
                        dE.leftCols<2>() += Mi * DT.leftCols<2>();
                    }
                }
                Eigen::Vector2d dr = o.P * dh;
                // The observation moves with the time shift as z + tau v.
                if (j == timeColumn) dr -= (*velocities)[i];
                Matrix23 dJ = projectionDerivativeChange(o.h, dh) * o.E;
                if (direct) dJ += o.P * dE;
                G.col(j) += dJ.transpose() * o.r + o.J.transpose() * dr;
                HD.middleCols<3>(3 * j) += dJ.transpose() * o.J + o.J.transpose() * dJ;
            };
            for (std::size_t i = 0; i < n; ++i) {
                for (Eigen::Index j = 0; j < 7; ++j) addDirect(i, j);
                if (i > 0) {
                    const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
                    for (Eigen::Index j = own; j < own + 7; ++j) addDirect(i, j);
                }
                if (timeShift) addDirect(i, timeColumn);
            }

            // Everywhere else a column moves observation i only through
            // theta, linearly: its share is the linear part of i applied to
            // the column. The pose block of observation b takes the sum of the
            // other observations' parts (a prefix and a suffix sum).
            prefix.resize(n + 1);
            suffix.resize(n + 1);
            observationParts.resize(n);
            prefix[0].setZero();
            suffix[n].setZero();
            for (std::size_t i = 0; i < n; ++i) {
                const ObservationTerms &o = terms[i];
                LinearPart part;
                for (int k = 0; k < 3; ++k) {
                    const Eigen::Vector3d dh = o.E.col(k);
                    const Eigen::Vector2d dr = o.P * dh;
                    const Matrix23 dJ = projectionDerivativeChange(o.h, dh) * o.E;
                    part.gradient.col(k) = dJ.transpose() * o.r + o.J.transpose() * dr;
                    part.normal[k] = dJ.transpose() * o.J + o.J.transpose() * dJ;
                }
                prefix[i + 1] = prefix[i];
                prefix[i + 1].add(part);
                observationParts[i] = part;
            }
            for (std::size_t i = n; i-- > 0;) {
                suffix[i] = suffix[i + 1];
                suffix[i].add(observationParts[i]);
            }
            for (std::size_t b = 1; b < n; ++b) {
                LinearPart others = prefix[b];
                others.add(suffix[b + 1]);
                const Eigen::Index block = 7 * static_cast<Eigen::Index>(b);
                for (Eigen::Index j = block; j < block + 7; ++j) {
                    const Eigen::Vector3d v = Theta.col(j);
                    G.col(j) += others.gradient * v;
                    HD.middleCols<3>(3 * j) +=
                        v.x() * others.normal[0] + v.y() * others.normal[1] + v.z() * others.normal[2];
                }
            }
        }

        // Plain Gauss-Newton step, and the derivative of the step.
        ldlt.compute(H);
        const Eigen::Vector3d delta = ldlt.solve(g);
        theta -= delta;
        if (jacobians) {
            for (Eigen::Index j = 0; j < N; ++j) {
                if (j == timeColumn && !timeShift) continue;
                const Eigen::Vector3d gradientChange =
                    G.col(j) - HD.middleCols<3>(3 * j) * delta;
                Theta.col(j) -= ldlt.solve(gradientChange);
            }
        }

        // Relative change of the cost before this step; NaN never passes.
        const double current = 0.5 * cost / (sigma * sigma);
        const double change = std::abs(current - previous) / current;
        previous = current;
        if (change < threshold || cost <= CONVERGED_COST) break;
        if (++iteration >= maxIterations) return TRACK_ESTIMATE_NOT_CONVERGED;
    }

    if (ldlt.rcond() < parameters->odometry.triangulationMinConditioning) {
        return TRACK_ESTIMATE_UNUSABLE;
    }
    Eigen::Matrix3d thetaToPoint;
    const Eigen::Vector3d p = util::inverseDepthCoordinates(theta, thetaToPoint);
    const Eigen::Vector3d X = c0 + M0T * p;
    out.point = X;
    if (X == c0) return TRACK_ESTIMATE_AT_CAMERA_CENTRE;

    if (jacobians) {
        const Eigen::Matrix3d byTheta = M0T * thetaToPoint;
        for (std::size_t i = 0; i < n; ++i) {
            const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
            Eigen::Matrix3d byPosition = byTheta * Theta.middleCols<3>(own);
            Eigen::Matrix<double, 3, 4> byOrientation = byTheta * Theta.middleCols<4>(own + 3);
            if (i == 0) {
                // The anchor camera carries the point along directly.
                byPosition += Eigen::Matrix3d::Identity();
                for (int k = 0; k < 4; ++k) {
                    byOrientation.col(k) += anchor.worldToCameraDerivatives[k].transpose() * p;
                }
            }
            out.dPointdPosition.push_back(byPosition);
            out.dPointdOrientation.push_back(byOrientation);
        }
        out.dPointdTimeShift = byTheta * Theta.col(timeColumn);
    }
    return out.isBehindAnyCamera(poses) ? TRACK_ESTIMATE_BEHIND_CAMERA : TRACK_ESTIMATE_OK;
}

} // namespace odometry
