// Per-track estimation from stereo depth points: every frame seen by two
// cameras contributes its depth point, carried into one reference camera in
// inverse-depth form and weighted by its information matrix. Closed form,
// with analytic derivatives of the fused point by every contributing trail
// pose and the camera time shift.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/regular_inverse.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "util/inertial_math.hpp"

namespace odometry {

namespace {

// Rejection limits of one pair: a depth point this near its camera centre
// (squared length), a point this little in front of the reference camera,
// and a covariance or information this small (Frobenius norm).
constexpr double MIN_SQUARED_POINT_DISTANCE = 1e-5;
constexpr double MIN_REFERENCE_DEPTH = 0.01;
constexpr double MIN_MATRIX_NORM = 1e-10;

// T(p)[u]: the change of the inverse-depth Jacobian at p along u.
Eigen::Matrix3d jacobianChange(const std::array<Eigen::Matrix3d, 3> &secondDerivatives,
                               const Eigen::Vector3d &u) {
    return u(0) * secondDerivatives[0] + u(1) * secondDerivatives[1] +
           u(2) * secondDerivatives[2];
}

} // namespace

unsigned char TrackEstimator::estimateFromDepthPairs(const TrackObservationSet &set,
                                                     TriangulatedPoint &out) {
    const std::vector<TrailCameraPose> &poses = *set.cameraPoses;
    const std::vector<ObservationReference> &observations = set.observations;
    const std::size_t n = poses.size();
    if (observations.size() != n) throw std::out_of_range("invalid vector subscript");
    const bool timeShift = parameters->odometry.estimateTimeShift;
    if (timeShift && (!set.coordinateVelocities || set.coordinateVelocities->size() < n)) {
        throw std::out_of_range("invalid vector subscript");
    }

    // One pair per frame seen at least twice: its first two observations. A
    // frame whose second camera was dropped keeps its depth point on its one
    // observation, which then stands for the pair.
    framePairs.clear();
    pairedFrames.clear();
    for (std::size_t a = 0; a < n; ++a) {
        const int frame = observations[a].frameIndex;
        if (pairedFrames.count(frame)) continue;
        std::size_t partner = a;
        for (std::size_t b = a + 1; b < n; ++b) {
            if (observations[b].frameIndex != frame) continue;
            partner = b;
            break;
        }
        if (partner == a && !poses[a].hasDepth) continue;
        framePairs.emplace_back(a, partner);
        pairedFrames.insert(frame);
    }
    if (framePairs.empty()) return TRACK_ESTIMATE_UNUSABLE;

    // The reference camera stays that of pair 0 even if that pair is rejected.
    const TrailCameraPose &reference = poses[framePairs[0].first];
    const Eigen::Vector3d &cr = reference.position;
    const Eigen::Matrix3d &Mr = reference.worldToCamera;
    const std::array<Eigen::Matrix3d, 4> &Er = reference.worldToCameraDerivatives;

    // Parameters: seven per pair (position, quaternion of its trail pose,
    // pair 0 being the reference), then the time shift.
    const Eigen::Index pairCount = static_cast<Eigen::Index>(framePairs.size());
    const Eigen::Index columns = 7 * pairCount + 1;
    const Eigen::Index timeColumn = columns - 1;
    Eigen::Matrix3Xd &G = informationVectorDerivatives;
    Eigen::Matrix3Xd &Hd = informationMatrixDerivatives;
    G.setZero(3, columns);
    Hd.setZero(3, 3 * columns);
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();

    std::array<Eigen::Matrix3d, 3> depthSecond, referenceSecond;
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const auto [a, b] = framePairs[static_cast<std::size_t>(k)];
        const TrailCameraPose &C = poses[a];
        if (!C.hasDepth) continue;
        Eigen::Matrix3d J;
        const Eigen::Vector3d Xc = util::inverseDepthCoordinates(C.depthPoint, J, &depthSecond);
        if (Xc.squaredNorm() < MIN_SQUARED_POINT_DISTANCE) continue;
        const Eigen::Matrix3d &M = C.worldToCamera;
        const Eigen::Vector3d Xw = M.transpose() * Xc + C.position;
        const Eigen::Vector3d Xr = Mr * (Xw - cr);
        if (Xr.z() < MIN_REFERENCE_DEPTH) continue;
        Eigen::Matrix3d K;
        const Eigen::Vector3d zk = util::inverseDepthCoordinates(Xr, K, &referenceSecond);
        const Eigen::Matrix3d toReference = Mr * M.transpose();
        const Eigen::Matrix3d MrMtJ = toReference * J;
        const Eigen::Matrix3d O = K * MrMtJ;
        const Eigen::Matrix3d &B = C.depthPointCovariance;
        const Eigen::Matrix3d covariance = O * B * O.transpose();
        if (covariance.norm() < MIN_MATRIX_NORM) continue;
        Eigen::Matrix3d pairInformation;
        if (!invertRegular(covariance, pairInformation)) continue;
        informationVector += pairInformation * zk;
        information += pairInformation;

        // Adds the changes of the information vector and matrix for a change
        // x' of the point in the reference camera and O' of O.
        const auto accumulate = [&](Eigen::Index column, const Eigen::Vector3d &dXr,
                                    const Eigen::Matrix3d &dO) {
            const Eigen::Vector3d dz = K * dXr;
            const Eigen::Matrix3d dCovariance =
                dO * B * O.transpose() + O * B * dO.transpose();
            const Eigen::Matrix3d dInformation = -pairInformation * dCovariance * pairInformation;
            G.col(column) += dInformation * zk + pairInformation * dz;
            Hd.middleCols<3>(3 * column) += dInformation;
        };
        const Eigen::Index own = 7 * k;
        for (int i = 0; i < 3; ++i) {
            // The world point moves with the pair's trail position; moving the
            // reference has the opposite effect.
            const Eigen::Vector3d dXr = Mr.col(i);
            const Eigen::Matrix3d dO = jacobianChange(referenceSecond, dXr) * MrMtJ;
            accumulate(own + i, dXr, dO);
            accumulate(i, -dXr, -dO);
        }
        for (int m = 0; m < 4; ++m) {
            // Turning the pair's camera turns the depth point about its centre.
            const Eigen::Matrix3d &D = C.worldToCameraDerivatives[m];
            const Eigen::Vector3d dXr = Mr * (D.transpose() * Xc);
            accumulate(own + 3 + m, dXr,
                       jacobianChange(referenceSecond, dXr) * MrMtJ +
                           K * Mr * D.transpose() * J);
            // Turning the reference camera about its centre.
            const Eigen::Vector3d dXrReference = Er[m] * (Xw - cr);
            accumulate(3 + m, dXrReference,
                       jacobianChange(referenceSecond, dXrReference) * MrMtJ +
                           K * Er[m] * M.transpose() * J);
        }
        if (timeShift) {
            // Both image observations of the pair move along their velocities
            // (a lone observation lends its own to the dropped camera's).
            Eigen::Vector4d v;
            v << (*set.coordinateVelocities)[a], (*set.coordinateVelocities)[b];
            const Eigen::Vector3d u = C.depthPointJacobian * v;
            const Eigen::Vector3d dXr = MrMtJ * u;
            accumulate(timeColumn, dXr,
                       jacobianChange(referenceSecond, dXr) * MrMtJ +
                           K * toReference * jacobianChange(depthSecond, u));
        }
    }

    if (information.norm() < MIN_MATRIX_NORM) return TRACK_ESTIMATE_UNUSABLE;
    Eigen::Matrix3d fusedCovariance;
    if (!invertRegular(information, fusedCovariance)) return TRACK_ESTIMATE_UNUSABLE;
    const Eigen::Vector3d z = fusedCovariance * informationVector;
    Eigen::Matrix3d toPoint;
    const Eigen::Vector3d Xr = util::inverseDepthCoordinates(z, toPoint);
    const Eigen::Matrix3d Q = Mr.transpose() * toPoint;
    const Eigen::Vector3d point = Mr.transpose() * Xr + cr;
    if (!point.allFinite()) return TRACK_ESTIMATE_UNUSABLE;
    out.point = point;
    // Every camera of the track counts, paired or not.
    if (out.isBehindAnyCamera(poses)) return TRACK_ESTIMATE_BEHIND_CAMERA;

    // dz = Sigma (dEta - dLambda z); a frame's derivative is carried by the
    // first observation of its pair, every other entry stays zero.
    const auto pointChange = [&](Eigen::Index column) {
        const Eigen::Vector3d dz =
            fusedCovariance * (G.col(column) - Hd.middleCols<3>(3 * column) * z);
        return Eigen::Vector3d(Q * dz);
    };
    out.dPointdPosition.assign(n, Eigen::Matrix3d::Zero());
    out.dPointdOrientation.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const std::size_t a = framePairs[static_cast<std::size_t>(k)].first;
        Eigen::Matrix3d &byPosition = out.dPointdPosition[a];
        Eigen::Matrix<double, 3, 4> &byOrientation = out.dPointdOrientation[a];
        for (int i = 0; i < 3; ++i) byPosition.col(i) = pointChange(7 * k + i);
        for (int m = 0; m < 4; ++m) byOrientation.col(m) = pointChange(7 * k + 3 + m);
        if (k == 0) {
            // The point is carried along by the reference camera itself.
            byPosition += Eigen::Matrix3d::Identity();
            for (int m = 0; m < 4; ++m) byOrientation.col(m) += Er[m].transpose() * Xr;
        }
    }
    out.dPointdTimeShift = pointChange(timeColumn);
    return TRACK_ESTIMATE_OK;
}

} // namespace odometry
