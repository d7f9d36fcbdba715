#ifndef TERVALO_ODOMETRY_COORDINATE_TRANSFORMER_HPP
#define TERVALO_ODOMETRY_COORDINATE_TRANSFORMER_HPP

// odometry::CoordinateTransformer: the two transforms between the SLAM map
// and the odometry world that SLAM results keep up to date, and the first
// camera's IMU-to-camera matrix that the session writes on every frame with
// tracking frames. Exists only with `useSlam`; owned by the EKF session and
// used on the odometry thread only.

#include <Eigen/Core>

namespace odometry {

struct Parameters;

class CoordinateTransformer {
public:
    // The parameters must outlive the transformer.
    explicit CoordinateTransformer(const Parameters &parameters);

    // A world-to-camera matrix in odometry coordinates to the same camera's
    // world-to-camera matrix in map coordinates.
    Eigen::Matrix4d toMapPose(const Eigen::Matrix4d &worldToCamera) const;

    // `odometry` and `slam` are world-to-camera matrices of one frame. The
    // transforms move only when the frame's camera centre, carried into the map
    // by the current transform, lies farther than `slamTransformUpdateDistance`
    // from where SLAM puts it, so small disagreements do not move the outputs.
    void updateFromSlam(const Eigen::Matrix4d &odometry, const Eigen::Matrix4d &slam);

    const Parameters *parameters;
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // Set once imuToCamera has been written.
    bool ready = false;
};

} // namespace odometry

#endif
