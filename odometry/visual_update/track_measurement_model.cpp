#include "odometry/visual_update/track_measurement_model.hpp"

#include <algorithm>
#include <vector>

#include "odometry/ekf/ekf_state_layout.hpp"
#include "tracker/camera/perspective_division.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// State columns of the position and the quaternion of trail pose k (-1 = the
// current pose).
int positionColumn(const EkfStateLayout &layout, int k) {
    return k < 0 ? layout.pos : layout.cam + 7 * k;
}

int orientationColumn(const EkfStateLayout &layout, int k) {
    return k < 0 ? layout.ori : layout.cam + 7 * k + 3;
}

// The point's derivative by the quaternion of observation i's trail pose. The
// estimators differentiate with the camera centre held fixed, but the centre
// c = p - M^T t moves with the quaternion when the IMU-to-camera translation t
// is not zero; that movement reaches the point through its position
// derivative.
Eigen::Matrix<double, 3, 4> pointOrientationDerivative(const TriangulatedPoint &point,
                                                       const TrailCameraPose &pose, int i) {
    Eigen::Matrix<double, 3, 4> d = point.dPointdOrientation.at(i);
    const Eigen::Matrix3d &dPosition = point.dPointdPosition.at(i);
    for (int c = 0; c < 4; ++c) {
        d.col(c) -= dPosition * (pose.worldToCameraDerivatives[c].transpose() *
                                 pose.imuToCameraTranslation);
    }
    return d;
}

} // namespace

int TrackMeasurementModel::linearize(Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
                                     const EkfStateLayout &stateLayout,
                                     Eigen::MatrixXd *chainLeft,
                                     Eigen::MatrixXd *chainRight) const {
    TERVALO_CHECK(point && cameraPoses && observations);
    TERVALO_CHECK((chainLeft == nullptr) == (chainRight == nullptr));
    const bool factored = chainLeft != nullptr;
    const std::vector<TrailCameraPose> &poses = *cameraPoses;
    const int n = static_cast<int>(poses.size());

    // The highest column any own-pose block reaches; the point chain touches
    // the same poses, and the time shift lies in front of the trail.
    int touched = 0;
    for (int l = 0; l < n; ++l) {
        const int k = observations->at(l).frameIndex - 1;
        touched = std::max({touched, positionColumn(stateLayout, k) + 3,
                            orientationColumn(stateLayout, k) + 4});
    }
    const bool pointState = pointStateIndex >= 1;
    if (pointState) touched = std::max(touched, pointStateIndex + 3);
    if (withTimeShift) touched = std::max(touched, stateLayout.sft + 1);

    int width = stateSize;
    if (compactColumns) width = pointState ? pointStateIndex + 3 : (n > 0 ? touched : 0);
    H.setZero(2 * n, width);
    predicted.setZero(2 * n);
    if (factored) {
        chainLeft->setZero(2 * n, 3);
        chainRight->setZero(3, width);
    }
    if (n == 0) return OK;
    // A caller that sizes the Jacobian below the columns it asks for, or asks
    // for a time shift the state does not carry, has a programming error.
    TERVALO_CHECK(width >= touched && (!withTimeShift || stateLayout.sft >= 0));

    const Eigen::Vector3d &X = point->point;
    const bool pointChain = !point->dPointdPosition.empty();
    TERVALO_CHECK(!withTimeShift || coordinateVelocities);
    // The point's full derivatives by the trail quaternions, once per track.
    std::vector<Eigen::Matrix<double, 3, 4>> byOrientation;
    if (pointChain) {
        byOrientation.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            byOrientation.push_back(pointOrientationDerivative(*point, poses.at(i), i));
        }
    }
    if (factored && pointChain) {
        // The point's derivatives by the state, once for all observations.
        for (int i = 0; i < n; ++i) {
            const int ki = observations->at(i).frameIndex - 1;
            chainRight->middleCols<3>(positionColumn(stateLayout, ki)) +=
                point->dPointdPosition.at(i);
            chainRight->middleCols<4>(orientationColumn(stateLayout, ki)) +=
                byOrientation[static_cast<std::size_t>(i)];
        }
        if (withTimeShift) chainRight->col(stateLayout.sft) = point->dPointdTimeShift;
    }
    for (int l = 0; l < n; ++l) {
        const TrailCameraPose &pose = poses[l];
        const int k = observations->at(l).frameIndex - 1;
        const Eigen::Vector3d relative = X - pose.position;
        const Eigen::Vector3d y = pose.worldToCamera * relative;
        if (y.z() == 0.0) return ZERO_DEPTH;
        if (y.z() < 0.0) return NEGATIVE_DEPTH;

        const double iz = 1.0 / y.z();
        const double depthScale = depthRowScales ? depthRowScales->at(l) : 0.0;
        Eigen::Matrix<double, 2, 3> projection = Eigen::Matrix<double, 2, 3>::Zero();
        // A depth row does not move with the image: no time-shift velocity.
        Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
        if (depthScale > 0.0) {
            predicted(2 * l) = depthScale * iz;
            projection(0, 2) = -depthScale * iz * iz;
        } else {
            predicted(2 * l) = y.x() * iz;
            predicted(2 * l + 1) = y.y() * iz;
            projection = tracker::perspectiveDivisionJacobian(y);
            if (withTimeShift) velocity = coordinateVelocities->at(l);
        }
        const Eigen::Matrix<double, 2, 3> G = projection * pose.worldToCamera;
        auto rows = H.middleRows<2>(2 * l);

        rows.middleCols<3>(positionColumn(stateLayout, k)) -= G;
        const int ori = orientationColumn(stateLayout, k);
        for (int c = 0; c < 4; ++c) {
            const Eigen::Matrix3d &D = pose.worldToCameraDerivatives[c];
            // The camera centre moves with the quaternion through the
            // IMU-to-camera translation: c = p - M^T t.
            rows.col(ori + c) += projection * (D * relative + pose.worldToCamera *
                                                                  (D.transpose() *
                                                                   pose.imuToCameraTranslation));
        }

        if (pointChain && factored) {
            chainLeft->middleRows<2>(2 * l) = G;
            if (withTimeShift) rows.col(stateLayout.sft) = -velocity;
        } else if (pointChain) {
            for (int i = 0; i < n; ++i) {
                const int ki = observations->at(i).frameIndex - 1;
                rows.middleCols<3>(positionColumn(stateLayout, ki)) +=
                    G * point->dPointdPosition.at(i);
                rows.middleCols<4>(orientationColumn(stateLayout, ki)) +=
                    G * byOrientation[static_cast<std::size_t>(i)];
            }
            if (withTimeShift) {
                rows.col(stateLayout.sft) = G * point->dPointdTimeShift - velocity;
            }
        } else if (withTimeShift) {
            // A point of the state or the map stays put as the shift moves the image.
            rows.col(stateLayout.sft) = -velocity;
        }
        if (pointState) rows.middleCols<3>(pointStateIndex) += G;
    }
    return OK;
}

} // namespace odometry
