#ifndef TERVALO_ODOMETRY_COORDINATE_TRANSFORMER_HPP
#define TERVALO_ODOMETRY_COORDINATE_TRANSFORMER_HPP

// odometry::CoordinateTransformer: the two transforms between the SLAM map
// and the odometry world that SLAM results keep up to date, the first
// camera's IMU-to-camera matrix that the session writes on every frame with
// tracking frames, and a private filter that holds the session's state
// re-posed into map coordinates for the outputs. Exists only with `useSlam`;
// owned by the EKF session and used on the odometry thread only.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/output.hpp"
#include "util/allocator.hpp"

namespace odometry {

class EKF;
struct Parameters;

class CoordinateTransformer {
public:
    // The parameters must outlive the transformer; the private filter works
    // on its own copy with a one-pose trail.
    explicit CoordinateTransformer(const Parameters &parameters);
    ~CoordinateTransformer();

    CoordinateTransformer(const CoordinateTransformer &) = delete;
    CoordinateTransformer &operator=(const CoordinateTransformer &) = delete;

    // A world-to-camera matrix in odometry coordinates to the same camera's
    // world-to-camera matrix in map coordinates.
    Eigen::Matrix4d toMapPose(const Eigen::Matrix4d &worldToCamera) const;

    // An IMU pose (orientation (w, x, y, z) in the filter's convention) in
    // odometry coordinates to the same pose in map coordinates, carried
    // through the first camera. Internal error 43 before `ready`: the camera
    // is not known yet.
    std::pair<Eigen::Vector3d, Eigen::Vector4d> toMapImuPose(const Eigen::Vector3d &position,
                                                             const Eigen::Vector4d &orientation) const;

    // Copies the session filter's inertial state (and its newest trail pose,
    // which the output's angular velocity is measured from) into the private
    // filter and re-poses it into map coordinates: position, velocity,
    // orientation and their covariance, biases unchanged.
    void syncFromEkf(const EKF &ekf);
    // The private filter as of the last syncFromEkf.
    const EKF &mapEkf() const { return *privateEkf; }

    // `odometry` and `slam` are world-to-camera matrices of one frame. The
    // transforms move only when the frame's camera centre, carried into the map
    // by the current transform, lies farther than `slamTransformUpdateDistance`
    // from where SLAM puts it, so small disagreements do not move the outputs;
    // with `snap` (a loop has just corrected the map) they always move.
    void updateFromSlam(const Eigen::Matrix4d &odometry, const Eigen::Matrix4d &slam, bool snap = false);
    // The map and odometry coordinates coincide (no result has moved the transforms).
    bool isIdentity() const { return odometryToMap == Eigen::Matrix4d::Identity(); }

    const Parameters *parameters;
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // Set once imuToCamera has been written.
    bool ready = false;
    // Pose trails of the outputs in map coordinates: "coordinate transformer pose trail".
    util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;

private:
    std::pair<Eigen::Vector3d, Eigen::Vector4d> mapImuPose(const Eigen::Vector3d &position,
                                                           const Eigen::Vector4d &orientation) const;

    std::unique_ptr<Parameters> privateParameters;
    std::unique_ptr<EKF> privateEkf;
    // Scratch of syncFromEkf.
    Eigen::VectorXd coreState;
    Eigen::MatrixXd coreCovariance;
};

} // namespace odometry

#endif
