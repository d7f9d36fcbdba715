// The default per-track estimation: a two-ray seed refined by Gauss-Newton in
// inverse-depth coordinates (alpha, beta, rho) anchored in the camera of the
// first observation. The derivatives of the returned point by every observing
// pose and the time shift are carried through the seed and every update that
// actually ran, so they are exact for the returned point even when the
// iterations stop short of the optimum.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>

#include "config/parameters.hpp"
#include "odometry/visual_update/ray_pair.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "tracker/camera/perspective_division.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {

namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Two doubles in vector lanes: element-wise operations only, each the same
// IEEE operation as its scalar form.
typedef double Lanes __attribute__((vector_size(16)));

Lanes load(const double *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double laneSum(Lanes v) { return v[0] + v[1]; }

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

unsigned char TrackEstimator::seedInverseDepth(const TrackObservationSet &set,
                                               const InverseDepthProblem &problem,
                                               Eigen::Vector3d &theta, TriangulatedPoint &out) {
    const std::vector<TrailCameraPose> &poses = *problem.poses;
    const std::vector<Eigen::Vector2d> &coordinates = *problem.coordinates;
    const std::vector<Eigen::Vector2d> *velocities = problem.velocities;
    const std::size_t n = problem.n;
    const std::size_t last = problem.seedPartner;
    RayPair seedPair;
    seedPair.firstPose = &poses.at(0);
    seedPair.secondPose = &poses.at(last);
    seedPair.firstCoordinates = &coordinates.at(0);
    seedPair.secondCoordinates = &coordinates.at(last);
    if (velocities) {
        seedPair.firstCoordinateVelocity = &velocities->at(0);
        seedPair.secondCoordinateVelocity = &velocities->at(last);
    }
    seedPair.computeJacobians = problem.jacobians;
    seedPair.computeTimeShiftDerivative = problem.timeShift;
    if (coordinates.size() < n || (problem.timeShift && (!velocities || velocities->size() < n))) {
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
    theta = util::inverseDepthCoordinates(seed.point, seedToTheta);
    if (!problem.jacobians) return TRACK_ESTIMATE_OK;

    const Eigen::Index N = problem.columns;
    Eigen::Matrix3Xd &Theta = inverseDepthDerivatives;
    TERVALO_CHECK(N <= gradientDerivatives.cols());
    out.dPointdPosition.clear();
    out.dPointdOrientation.clear();
    if (Theta.cols() != N) Theta.resize(3, N);
    Theta.setZero();
    Theta.leftCols<7>() += seedJacobian.leftCols<7>();
    Theta.middleCols<7>(7 * static_cast<Eigen::Index>(last)) += seedJacobian.middleCols<7>(7);
    Theta.col(problem.timeColumn) += seedJacobian.col(14);
    for (Eigen::Index j = 0; j < N; ++j) {
        const Eigen::Vector3d column = seedToTheta * Theta.col(j);
        Theta.col(j) = column;
    }
    return TRACK_ESTIMATE_OK;
}

void TrackEstimator::prepareObservations(const InverseDepthProblem &problem) {
    const std::vector<TrailCameraPose> &poses = *problem.poses;
    const TrailCameraPose &anchor = poses[0];
    const Eigen::Vector3d &c0 = anchor.position;
    const Eigen::Matrix3d M0T = anchor.worldToCamera.transpose();
    observationTerms.resize(problem.n);
    if (problem.jacobians) directTerms.resize(problem.n);
    for (std::size_t i = 0; i < problem.n; ++i) {
        const TrailCameraPose &pose = poses[i];
        const Eigen::Matrix3d &Mi = pose.worldToCamera;
        ObservationTerms &o = observationTerms[i];
        // W and E = dh / d theta do not depend on theta.
        o.W << M0T.leftCols<2>(), c0 - pose.position;
        o.E = Mi * o.W;
        if (!problem.jacobians) continue;
        // The change of E by the anchor's and the own pose's parameters.
        std::array<Eigen::Matrix3d, 14> &dE = directTerms[i].dE;
        for (Eigen::Index j = 0; j < 7; ++j) {
            Eigen::Matrix3d &anchorChange = dE[static_cast<std::size_t>(j)];
            anchorChange.setZero();
            if (i == 0) addOwnChange(o, pose, j, anchorChange);
            if (j < 3) {
                anchorChange.col(2) += Mi.col(j);
            } else {
                const Eigen::Matrix3d DT = anchor.worldToCameraDerivatives[j - 3].transpose();
                anchorChange.leftCols<2>() += Mi * DT.leftCols<2>();
            }
            if (i == 0) continue;
            Eigen::Matrix3d &ownChange = dE[static_cast<std::size_t>(7 + j)];
            ownChange.setZero();
            addOwnChange(o, pose, j, ownChange);
        }
    }
}

void TrackEstimator::addOwnChange(const ObservationTerms &o, const TrailCameraPose &pose,
                                  Eigen::Index local, Eigen::Matrix3d &dE) {
    if (local < 3) {
        dE.col(2) -= pose.worldToCamera.col(local);
    } else {
        dE += pose.worldToCameraDerivatives[local - 3] * o.W;
    }
}

double TrackEstimator::accumulateNormalEquations(const InverseDepthProblem &problem,
                                                 const Eigen::Vector3d &theta, Eigen::Matrix3d &H,
                                                 Eigen::Vector3d &g) {
    const std::vector<TrailCameraPose> &poses = *problem.poses;
    const std::vector<Eigen::Vector2d> &coordinates = *problem.coordinates;
    const TrailCameraPose &anchor = poses[0];
    const Eigen::Vector3d &c0 = anchor.position;
    const Eigen::Matrix3d M0T = anchor.worldToCamera.transpose();
    H.setZero();
    g.setZero();
    double cost = 0.0;
    const Eigen::Vector3d a(theta.x(), theta.y(), 1.0);
    const double rho = theta.z();
    for (std::size_t i = 0; i < problem.n; ++i) {
        const TrailCameraPose &pose = poses[i];
        const Eigen::Matrix3d &Mi = pose.worldToCamera;
        const Eigen::Vector3d centreOffset = c0 - pose.position;
        ObservationTerms &o = observationTerms[i];
        // h = rho times the point in camera i.
        o.q = M0T * a + rho * centreOffset;
        o.h = Mi * o.q;
        const double iz = 1.0 / o.h.z();
        o.r = Eigen::Vector2d(o.h.x() * iz - coordinates[i].x(), o.h.y() * iz - coordinates[i].y());
        cost += o.r.squaredNorm();
        o.P = tracker::perspectiveDivisionJacobian(o.h);
        o.J = o.P * o.E;
        g += o.J.transpose() * o.r;
        H += o.J.transpose() * o.J;
        o.iz = iz;
        o.iz2 = iz * iz;
        o.iz3 = o.iz2 * iz;
        o.twiceHx = 2.0 * o.h.x();
        o.twiceHy = 2.0 * o.h.y();
    }
    return cost;
}

void TrackEstimator::addDirectDerivative(const ObservationTerms &o, const Eigen::Vector3d &dh,
                                         const Eigen::Matrix3d *dE, const Eigen::Vector2d *velocity,
                                         Eigen::Index j, bool first) {
    // Written out in the order of operations of the fixed-size products this
    // replaces, so the bits stay the same; the lanes hold the two image
    // rows. dr = P dh (- v), dJ = P'(h)[dh] E (+ P dE) column by column as
    // (a + b) + c, then the gradient column += (dJ^T r + J^T dr) and the
    // normal block += (X + X^T) with X = dJ^T J.
    const Lanes P0 = load(o.P.data()), P1 = load(o.P.data() + 2), P2 = load(o.P.data() + 4);
    Lanes dr = (P0 * dh.x() + P1 * dh.y()) + P2 * dh.z();
    if (velocity) dr -= load(velocity->data());
    const double d00 = -dh.z() * o.iz2;
    const double d02 = -(dh.x() * o.h.z() - o.twiceHx * dh.z()) * o.iz3;
    const double d12 = -(dh.y() * o.h.z() - o.twiceHy * dh.z()) * o.iz3;
    const Lanes D0 = {d00, 0.0}, D1 = {0.0, d00}, D2 = {d02, d12};
    const double *E = o.E.data();
    Lanes dJ[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
        const double *e = E + 3 * c;
        dJ[c] = (D0 * e[0] + D1 * e[1]) + D2 * e[2];
    }
    if (dE) {
        const double *D = dE->data();
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) {
            const double *e = D + 3 * c;
            dJ[c] += (P0 * e[0] + P1 * e[1]) + P2 * e[2];
        }
    }
    const Lanes J[3] = {load(o.J.data()), load(o.J.data() + 2), load(o.J.data() + 4)};
    const Lanes r = load(o.r.data());
    double gradientPart[3];
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) gradientPart[a] = laneSum(dJ[a] * r) + laneSum(J[a] * dr);
    double X[3][3];
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
#pragma GCC unroll 3
        for (int b = 0; b < 3; ++b) X[a][b] = laneSum(dJ[a] * J[b]);
    }
    double normalPart[9];
#pragma GCC unroll 3
    for (int b = 0; b < 3; ++b) {
#pragma GCC unroll 3
        for (int a = 0; a < 3; ++a) normalPart[3 * b + a] = X[a][b] + X[b][a];
    }
    double *gradient = gradientDerivatives.data() + 3 * j;
    double *normal = normalMatrixDerivatives.data() + 9 * j;
    // A column's first part starts it from zero (0 + x, not x: the sign of a
    // zero part stays as it was).
    if (first) {
#pragma GCC unroll 3
        for (int a = 0; a < 3; ++a) gradient[a] = 0.0 + gradientPart[a];
#pragma GCC unroll 9
        for (int k = 0; k < 9; ++k) normal[k] = 0.0 + normalPart[k];
    } else {
#pragma GCC unroll 3
        for (int a = 0; a < 3; ++a) gradient[a] += gradientPart[a];
#pragma GCC unroll 9
        for (int k = 0; k < 9; ++k) normal[k] += normalPart[k];
    }
}

void TrackEstimator::addDirectDerivatives(const InverseDepthProblem &problem,
                                          const Eigen::Vector3d &theta) {
    const std::vector<TrailCameraPose> &poses = *problem.poses;
    const TrailCameraPose &anchor = poses[0];
    const Eigen::Vector3d a(theta.x(), theta.y(), 1.0);
    const double rho = theta.z();
    // The anchor's turn of the ray (x, y, 1), the same for every observation.
    std::array<Eigen::Vector3d, 4> anchorTurn;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d DT = anchor.worldToCameraDerivatives[k].transpose();
        anchorTurn[static_cast<std::size_t>(k)] = DT * a;
    }
    const Eigen::Matrix3Xd &Theta = inverseDepthDerivatives;
    for (std::size_t i = 0; i < problem.n; ++i) {
        const TrailCameraPose &pose = poses[i];
        const Eigen::Matrix3d &Mi = pose.worldToCamera;
        const ObservationTerms &o = observationTerms[i];
        const std::array<Eigen::Matrix3d, 14> &dE = directTerms[i].dE;
        // Columns that move h and E directly: the anchor pose's, this pose's
        // own (the same block for the anchor observation), the time shift.
        for (Eigen::Index j = 0; j < 7; ++j) {
            Eigen::Vector3d dh = o.E * Theta.col(j);
            if (i == 0) addOwnHeightChange(o, pose, rho, j, dh);
            if (j < 3) {
                dh += rho * Mi.col(j);
            } else {
                dh += Mi * anchorTurn[static_cast<std::size_t>(j - 3)];
            }
            addDirectDerivative(o, dh, &dE[static_cast<std::size_t>(j)], nullptr, j, i == 0);
        }
        if (i > 0) {
            const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
            for (Eigen::Index local = 0; local < 7; ++local) {
                Eigen::Vector3d dh = o.E * Theta.col(own + local);
                addOwnHeightChange(o, pose, rho, local, dh);
                addDirectDerivative(o, dh, &dE[static_cast<std::size_t>(7 + local)], nullptr,
                                    own + local, true);
            }
        }
        if (problem.timeShift) {
            // The observation moves with the time shift as z + tau v.
            const Eigen::Vector3d dh = o.E * Theta.col(problem.timeColumn);
            addDirectDerivative(o, dh, nullptr, &(*problem.velocities)[i], problem.timeColumn,
                                i == 0);
        }
    }
}

void TrackEstimator::addOwnHeightChange(const ObservationTerms &o, const TrailCameraPose &pose,
                                        double rho, Eigen::Index local, Eigen::Vector3d &dh) {
    if (local < 3) {
        dh -= rho * pose.worldToCamera.col(local);
    } else {
        dh += pose.worldToCameraDerivatives[local - 3] * o.q;
    }
}

void TrackEstimator::addLinearDerivatives(const InverseDepthProblem &problem) {
    const std::size_t n = problem.n;
    std::vector<LinearPart> &prefix = linearPrefix;
    std::vector<LinearPart> &suffix = linearSuffix;
    prefix.resize(n + 1);
    suffix.resize(n + 1);
    observationParts.resize(n);
    prefix[0].setZero();
    suffix[n].setZero();
    for (std::size_t i = 0; i < n; ++i) {
        const ObservationTerms &o = observationTerms[i];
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
            const Eigen::Vector3d v = inverseDepthDerivatives.col(j);
            gradientDerivatives.col(j) += others.gradient * v;
            normalMatrixDerivatives.middleCols<3>(3 * j) +=
                v.x() * others.normal[0] + v.y() * others.normal[1] + v.z() * others.normal[2];
        }
    }
}

void TrackEstimator::stepDerivatives(const InverseDepthProblem &problem,
                                     const Eigen::LDLT<Eigen::Matrix3d> &ldlt,
                                     const Eigen::Vector3d &delta) {
    // theta_j -= H^-1 (g_j - N_j delta) for every column, with the pieces of
    // the factorisation read once. Each column takes the operations of the
    // factorisation's own solve, in its order: the pivot swaps, the unit
    // lower triangle, the pivots (zero where a pivot is not above the
    // smallest normal double), the unit upper triangle, the swaps back.
    const Eigen::Matrix3d &LD = ldlt.matrixLDLT();
    const double l10 = LD(1, 0), l20 = LD(2, 0), l21 = LD(2, 1);
    const double pivot[3] = {LD(0, 0), LD(1, 1), LD(2, 2)};
    bool usable[3];
    for (int i = 0; i < 3; ++i) usable[i] = std::abs(pivot[i]) > std::numeric_limits<double>::min();
    // The pivot swaps as one reordering: entry k of P b is b[order[k]].
    const auto &swaps = ldlt.transpositionsP().indices();
    int order[3] = {0, 1, 2};
    for (int k = 0; k < 3; ++k) std::swap(order[k], order[swaps(k)]);
    const double d0 = delta.x(), d1 = delta.y(), d2 = delta.z();
    for (Eigen::Index j = 0; j < problem.columns; ++j) {
        if (j == problem.timeColumn && !problem.timeShift) continue;
        const double *N = normalMatrixDerivatives.data() + 9 * j;
        const double *g = gradientDerivatives.data() + 3 * j;
        // N_j delta as its fixed-size product: (a + b) + c in the first two
        // rows, a + (b + c) in the last.
        const double b[3] = {g[0] - ((N[0] * d0 + N[3] * d1) + N[6] * d2),
                             g[1] - ((N[1] * d0 + N[4] * d1) + N[7] * d2),
                             g[2] - (N[2] * d0 + (N[5] * d1 + N[8] * d2))};
        double x0 = b[order[0]], x1 = b[order[1]], x2 = b[order[2]];
        x1 -= l10 * x0;
        x2 -= l20 * x0 + l21 * x1;
        x0 = usable[0] ? x0 / pivot[0] : 0.0;
        x1 = usable[1] ? x1 / pivot[1] : 0.0;
        x2 = usable[2] ? x2 / pivot[2] : 0.0;
        x1 -= l21 * x2;
        x0 -= l10 * x1 + l20 * x2;
        double *theta = inverseDepthDerivatives.data() + 3 * j;
        theta[order[0]] -= x0;
        theta[order[1]] -= x1;
        theta[order[2]] -= x2;
    }
}

void TrackEstimator::writePointDerivatives(const InverseDepthProblem &problem,
                                           const Eigen::Matrix3d &byTheta,
                                           const Eigen::Vector3d &anchorPoint,
                                           TriangulatedPoint &out) const {
    const TrailCameraPose &anchor = (*problem.poses)[0];
    const Eigen::Matrix3Xd &Theta = inverseDepthDerivatives;
    for (std::size_t i = 0; i < problem.n; ++i) {
        const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
        Eigen::Matrix3d byPosition = byTheta * Theta.middleCols<3>(own);
        Eigen::Matrix<double, 3, 4> byOrientation = byTheta * Theta.middleCols<4>(own + 3);
        if (i == 0) {
            // The anchor camera carries the point along directly.
            byPosition += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) {
                byOrientation.col(k) +=
                    anchor.worldToCameraDerivatives[k].transpose() * anchorPoint;
            }
        }
        out.dPointdPosition.push_back(byPosition);
        out.dPointdOrientation.push_back(byOrientation);
    }
    out.dPointdTimeShift = byTheta * Theta.col(problem.timeColumn);
}

unsigned char TrackEstimator::estimateInverseDepth(const TrackObservationSet &set,
                                                   TriangulatedPoint &out) {
    InverseDepthProblem problem;
    problem.poses = set.cameraPoses;
    problem.coordinates = set.coordinates;
    problem.velocities = set.coordinateVelocities;
    problem.n = problem.poses->size();
    problem.jacobians = set.computeJacobians;
    problem.timeShift = problem.jacobians && set.computeTimeShiftDerivative;
    // The seed pairs the first observation with the first camera's last frame
    // (layout 1 repeats the frames with the second camera in its second
    // half). Too short a list wraps around and fails the bounds tests.
    problem.seedPartner = set.layout == 1 ? problem.n / 2 - 1 : problem.n - 1;
    // Parameters of the derivatives: seven per observation (position, then
    // quaternion w, x, y, z of its trail pose), then the time shift.
    problem.columns = 7 * static_cast<Eigen::Index>(problem.n) + 1;
    problem.timeColumn = problem.columns - 1;

    Eigen::Vector3d theta;
    const unsigned char seeded = seedInverseDepth(set, problem, theta, out);
    if (seeded != TRACK_ESTIMATE_OK) return seeded;

    const unsigned maxIterations = parameters->odometry.triangulationMaxIterations;
    if (maxIterations == 0) return TRACK_ESTIMATE_NOT_CONVERGED;
    const double sigma = parameters->odometry.triangulationResidualScale;
    const double threshold = parameters->odometry.triangulationConvergence;

    Eigen::Matrix3d H;
    Eigen::Vector3d g;
    Eigen::LDLT<Eigen::Matrix3d> ldlt;
    prepareObservations(problem);
    double previous = INITIAL_PREVIOUS_COST;
    for (unsigned iteration = 0;;) {
        const double cost = accumulateNormalEquations(problem, theta, H, g);
        if (problem.jacobians) {
            // Every column's first direct contribution starts it from zero.
            // Columns that move an observation's h and E directly (its own
            // pose, the anchor pose, the time shift) are written out; every
            // other column moves it only through theta, linearly.
            addDirectDerivatives(problem, theta);
            addLinearDerivatives(problem);
        }

        // Plain Gauss-Newton step, and the derivative of the step.
        ldlt.compute(H);
        const Eigen::Vector3d delta = ldlt.solve(g);
        theta -= delta;
        if (problem.jacobians) stepDerivatives(problem, ldlt, delta);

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
    const TrailCameraPose &anchor = (*problem.poses)[0];
    const Eigen::Matrix3d M0T = anchor.worldToCamera.transpose();
    Eigen::Matrix3d thetaToPoint;
    const Eigen::Vector3d p = util::inverseDepthCoordinates(theta, thetaToPoint);
    const Eigen::Vector3d X = anchor.position + M0T * p;
    out.point = X;
    if (X == anchor.position) return TRACK_ESTIMATE_AT_CAMERA_CENTRE;
    if (problem.jacobians) writePointDerivatives(problem, M0T * thetaToPoint, p, out);
    return out.isBehindAnyCamera(*problem.poses) ? TRACK_ESTIMATE_BEHIND_CAMERA : TRACK_ESTIMATE_OK;
}

} // namespace odometry
