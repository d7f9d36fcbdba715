#ifndef TERVALO_ODOMETRY_VIO_ADAPTER_HPP
#define TERVALO_ODOMETRY_VIO_ADAPTER_HPP

// odometry::VioAdapter: one read-only view of a VIO state for the components
// outside the estimator (tracker control, external-pose state, SLAM hand-off,
// point clouds, debug output): the current pose and velocity, a short trail
// of past poses with their times and frame numbers, camera poses and the 3-D
// points of tracks. Pose index -1 is the current pose; 0 .. poseCount() - 1
// are trail poses, 0 the pose of the previous frame set. Positions are world
// metres, orientations (w, x, y, z) quaternions mapping world vectors into
// the IMU frame. Owned by a back end; odometry thread only.

#include <utility>

#include <Eigen/Core>

#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"

namespace odometry {

struct Parameters;

class VioAdapter : public OpticalFlowPredictorCallbacks {
public:
    Eigen::Matrix4d currentCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override;
    Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override;

    virtual Eigen::Vector3d velocity() const = 0;
    // (found, index) of the trail pose whose time is nearest to t (the newer
    // pose on ties); (false, 0) when t lies before the oldest pose, or when
    // maxDifference > 0 and the nearest pose is farther than that.
    virtual std::pair<bool, int> findNearestPose(double t, double maxDifference) const;
    virtual int poseCount() const = 0;
    virtual Eigen::Vector3d position(int index) const = 0;
    virtual Eigen::Vector4d orientation(int index) const = 0;
    virtual double poseTime(int index) const = 0;
    // The second time stamp of the frame set of that pose.
    virtual double poseSecondTime(int index) const = 0;
    virtual int frameNumber(int index) const = 0;

    // IMU-to-world of pose `index` times the rigid inverse of the IMU-to-camera matrix.
    Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera, int index) const;
    // IMU-to-world of the current pose.
    Eigen::Matrix4d imuToWorld() const;
    // trackPoint with the prediction range of the settings; triangulation
    // only when the settings and the caller allow it.
    bool trackPointWithDefaults(int trackId, const Parameters &parameters, bool forbidTriangulation,
                                Eigen::Vector3d &worldPoint) const;
};

} // namespace odometry

#endif
