#ifndef TERVALO_ODOMETRY_TRAIL_CAMERA_POSE_HPP
#define TERVALO_ODOMETRY_TRAIL_CAMERA_POSE_HPP

// The camera pose of one track observation, composed from the filter's pose
// trail and the observing frame's IMU-to-camera transform, with its
// derivatives by the trail pose's quaternion. The records are plain values
// that the visual update rebuilds for every track; the functions only read
// the filter and the frames. Called on the odometry thread.

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;

// One observation of a track: a frame entry of the track store (0 = newest,
// whose pose is the filter's current pose; entry f is trail pose f - 1) and
// the camera index in the frame set's camera frame list.
struct ObservationReference {
    int frameIndex = 0;
    std::size_t cameraIndex = 0;

    bool operator==(const ObservationReference &other) const {
        return frameIndex == other.frameIndex && cameraIndex == other.cameraIndex;
    }
};

struct TrailCameraPose {
    // Camera centre c in world coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // M: a world point X has camera coordinates M (X - c).
    Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
    // dM/dq_k for the stored quaternion components w, x, y, z of the trail pose.
    std::array<Eigen::Matrix3d, 4> worldToCameraDerivatives{
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
        Eigen::Matrix3d::Zero()};
    // t of the frame's IMU-to-camera transform [A t; 0 1].
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // The depth fields below hold a stereo depth point of the observation;
    // only the track store fills them.
    bool hasDepth = false;
    // The feature in this camera's coordinates as (x/z, y/z, 1/z).
    Eigen::Vector3d depthPoint = Eigen::Vector3d::Zero();
    // d depthPoint / d(x1, y1, x2, y2): this observation's normalized
    // coordinates, then the other camera's of the same frame.
    Eigen::Matrix<double, 3, 4> depthPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d depthPointCovariance = Eigen::Matrix3d::Zero();
};

// Clears `out`, then appends one pose per observation, in order, with the
// quaternion derivatives. A camera index outside `frames` throws
// std::out_of_range; every referenced frame must be present.
void computeTrailCameraPoses(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<ObservationReference> &observations,
                             std::vector<TrailCameraPose> &out);

// The same composition for one observation, without derivatives: the camera
// centre and the world-to-camera matrix. A null frame is an internal error.
void computeCameraPose(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                       const ObservationReference &observation, Eigen::Vector3d &position,
                       Eigen::Matrix3d &worldToCamera);

} // namespace odometry

#endif
