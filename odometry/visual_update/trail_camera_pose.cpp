/*
 * Chains each observation's trail pose (world to IMU) with its camera's extrinsics (IMU to camera)
 * into a world-to-camera rotation and a camera centre. Both functions use the same formulas, and
 * only the batch one adds rotation derivatives, so a change of convention has to be made in both.
 */
#include "odometry/visual_update/trail_camera_pose.hpp"

#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

const tracker::Frame &frameOf(const std::vector<const tracker::Frame *> &frames,
                              std::size_t cameraIndex) {
    const tracker::Frame *frame = frames.at(cameraIndex);
    // Callers gather observations only for cameras present in the frame list.
    TERVALO_CHECK(frame);
    return *frame;
}

} // namespace

void computeTrailCameraPoses(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                             const std::vector<ObservationReference> &observations,
                             std::vector<TrailCameraPose> &out) {
    out.clear();
    std::array<Eigen::Matrix3d, 4> rotationDerivatives;
    for (const ObservationReference &observation : observations) {
        const Eigen::Matrix4d imuToCamera =
            frameOf(frames, observation.cameraIndex).getExtrinsics();
        const Eigen::Matrix3d A = imuToCamera.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = imuToCamera.topRightCorner<3, 1>();
        const int trailIndex = observation.frameIndex - 1;
        const Eigen::Vector3d p = ekf.getTrailPosition(trailIndex);
        const Eigen::Vector4d q = ekf.getTrailOrientation(trailIndex);
        const Eigen::Matrix3d R = util::quaternionRotationMatrix(q, &rotationDerivatives);

        TrailCameraPose &pose = out.emplace_back();
        pose.worldToCamera = A * R;
        // Camera coordinates are M (X - p) + t, which equals M (X - c) for c = p - M^T t; the
        // transpose serves as the inverse because M is a rotation. With M = I, p = (1, 0, 0) and t
        // = (0.1, 0, 0), c is (0.9, 0, 0).
        pose.position = p - pose.worldToCamera.transpose() * t;
        // A does not depend on the quaternion, so it simply multiplies each derivative of R.
        for (int k = 0; k < 4; ++k) pose.worldToCameraDerivatives[k] = A * rotationDerivatives[k];
        pose.imuToCameraTranslation = t;
        // Depth points have to be copied in after this call, since clear() above discards the old
        // records.
        pose.hasDepth = false;
    }
}

void computeCameraPose(const EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                       const ObservationReference &observation, Eigen::Vector3d &position,
                       Eigen::Matrix3d &worldToCamera) {
    const Eigen::Matrix4d imuToCamera = frameOf(frames, observation.cameraIndex).getExtrinsics();
    const int trailIndex = observation.frameIndex - 1;
    worldToCamera = imuToCamera.topLeftCorner<3, 3>() *
                    util::quaternionRotationMatrix(ekf.getTrailOrientation(trailIndex));
    // Uses the worldToCamera assigned just above, so the order of the two matters.
    position = ekf.getTrailPosition(trailIndex) -
               worldToCamera.transpose() * imuToCamera.topRightCorner<3, 1>();
}

} // namespace odometry
