#ifndef TERVALO_ODOMETRY_OPTICAL_FLOW_PREDICTOR_CALLBACKS_HPP
#define TERVALO_ODOMETRY_OPTICAL_FLOW_PREDICTOR_CALLBACKS_HPP

// odometry::OpticalFlowPredictorCallbacks: what the tracker control needs of
// the VIO state to predict where tracked points appear (in the next frame set
// and in the other cameras of the same frame set). The VIO adapters implement
// it; a disabled implementation serves trackers that run without a state.
// Implementations are owned by their back end (or initialiser) and called on
// the odometry thread only.

#include <memory>

#include <Eigen/Core>

namespace odometry {

// Predicted track points come from depth observations only, never from a
// triangulation of the track's history (not a setting of the record).
inline constexpr bool PREDICTION_SKIP_TRIANGULATION = true;

class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks() = default;

    // The state can predict motion.
    virtual bool isReady() const = 0;
    // The previous pose is that of the frame set with this sequence number and
    // the current pose is it carried through the gyroscope's samples since
    // then, so the rotation between the two is measured rather than merely the
    // last estimate's. False when the previous pose belongs to another frame
    // set (one kept out of the trail while at rest, say).
    virtual bool rotatesWithImuSince(int sequenceNumber) const {
        (void)sequenceNumber;
        return false;
    }
    // Camera-to-world of the camera with the given IMU-to-camera transform at
    // the current (newest, predicted) pose and at the previous frame set's pose.
    virtual Eigen::Matrix4d currentCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    // A world position of the track's 3-D point. Range bounds <= 0 are not applied.
    virtual bool trackPoint(int trackId, bool allowTriangulation, double minimumDistance,
                            double minimumRange, double maximumRange,
                            Eigen::Vector3d &worldPoint) const = 0;

    // Rigid inverses of the two camera-to-world transforms.
    Eigen::Matrix4d currentWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
    Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const;
};

// Never ready: identity poses, no track points.
std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor();

// [R^T, -R^T t; 0 0 0 1] of a rigid [R t; 0 0 0 1].
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &transform);

} // namespace odometry

#endif
