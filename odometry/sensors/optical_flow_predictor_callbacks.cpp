#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"

namespace odometry {

namespace {

class DisabledOpticalFlowPredictor : public OpticalFlowPredictorCallbacks {
public:
    // Stays false, so the identity poses below carry no motion estimate.
    bool isReady() const override { return false; }
    Eigen::Matrix4d currentCameraToWorld(const Eigen::Matrix4d &) const override {
        return Eigen::Matrix4d::Identity();
    }
    Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &) const override {
        return Eigen::Matrix4d::Identity();
    }
    // Leaves the output point untouched.
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        return false;
    }
};

} // namespace

// Valid only for a rotation plus translation, as the transpose replaces a general inverse. With no
// rotation, a translation of (1, 2, 3) becomes (-1, -2, -3).
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &transform) {
    const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = rotation.transpose();
    inverse.topRightCorner<3, 1>() = -rotation.transpose() * transform.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d
OpticalFlowPredictorCallbacks::currentWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
    return rigidInverse(currentCameraToWorld(imuToCamera));
}

Eigen::Matrix4d
OpticalFlowPredictorCallbacks::previousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const {
    return rigidInverse(previousCameraToWorld(imuToCamera));
}

std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor() {
    return std::make_unique<DisabledOpticalFlowPredictor>();
}

} // namespace odometry
