/*
 * Serves pose, velocity and track point queries from the filter and the track store. It holds
 * references to both, and its own state is a set of camera pose lists plus a working list.
 * updateCameraPoses fills those lists and trackPoint reads them, so it has to run again after the
 * trail changes, or points are placed with old poses. Pose indices sit one below store entries:
 * index -1 is entry 0, the current pose.
 */
#include "odometry/ekf_vio_adapter.hpp"

#include <cmath>
#include <optional>

#include <Eigen/LU>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"
#include "tracker/triangulate_two_views.hpp"

namespace odometry {

namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF &ekf, const EKFStateIndex &trackStore)
        : ekf(ekf), trackStore(trackStore) {}

    bool isReady() const override { return true; }
    // The filter propagates its state through every IMU sample before the
    // tracker runs; trail pose 0 is the newest frame set the trail kept.
    bool rotatesWithImuSince(int sequenceNumber) const override {
        // The count test comes first because frameNumber(0) reads store entry 1, which exists only
        // when the store holds at least two entries.
        return poseCount() > 0 && frameNumber(0) == sequenceNumber;
    }

    bool trackPoint(int trackId, bool allowTriangulation, double minimumDistance,
                    double minimumRange, double maximumRange,
                    Eigen::Vector3d &worldPoint) const override {
        std::size_t entry = 0;
        int camera = -1;
        Eigen::Vector3d point;
        // On success, entry and camera name the view whose coordinates the point is in, and the
        // final step needs that same view to reach the world frame.
        if (!trackStore.findTrackDepthPoint(trackId, entry, camera, point, 0, 0)) {
            if (!allowTriangulation) return false;
            std::size_t oldest = 0;
            Eigen::Vector2d newestCoordinates;
            Eigen::Vector2d oldestCoordinates;
            // Here entry becomes the newest observation, so a triangulated point ends up in the
            // newest camera's coordinates and shares the range checks and world transform below.
            if (!trackStore.findTrackEndpoints(trackId, entry, oldest, camera, newestCoordinates,
                                               oldestCoordinates)) {
                return false;
            }
            const TrailCameraPose *newestPose = poseAt(camera, entry);
            const TrailCameraPose *oldestPose = poseAt(camera, oldest);
            if (!newestPose || !oldestPose) return false;
            // Oldest-camera coordinates into the newest camera's.
            Eigen::Matrix4d relative = Eigen::Matrix4d::Identity();
            relative.topLeftCorner<3, 3>() =
                newestPose->worldToCamera * oldestPose->worldToCamera.transpose();
            // The oldest camera's centre as seen from the newest camera, which completes x_new =
            // R_new * (R_old^T * x_old + p_old - p_new).
            relative.topRightCorner<3, 1>() =
                newestPose->worldToCamera * (oldestPose->position - newestPose->position);
            Eigen::Vector3d inverseDepth;
            if (!triangulateTwoViews(newestCoordinates, oldestCoordinates, relative,
                                     inverseDepth)) {
                return false;
            }
            // The triangulation yields (x/z, y/z, 1/z). For example (0.1, -0.2, 0.5) becomes the
            // point (0.2, -0.4, 2).
            point = Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) / inverseDepth.z();
            // The negated comparison also rejects a NaN depth. The minimum distance applies to
            // triangulated points only, not to those the store supplied.
            if (!(point.z() > 0.0) || point.squaredNorm() < minimumDistance * minimumDistance) {
                return false;
            }
        }
        const double squaredRange = point.squaredNorm();
        // A limit of zero or less turns its check off, as when flow prediction passes -1 for both.
        if (minimumRange > 0.0 && squaredRange < minimumRange * minimumRange) return false;
        if (maximumRange > 0.0 && squaredRange > maximumRange * maximumRange) return false;
        const TrailCameraPose *pose = poseAt(camera, entry);
        if (!pose) return false;
        // worldToCamera is a pure rotation, so its transpose inverts it. worldPoint is written
        // only here, so a false return leaves the caller's value untouched.
        worldPoint = pose->worldToCamera.transpose() * point + pose->position;
        return true;
    }

    Eigen::Vector3d velocity() const override { return ekf.getVelocity(); }

    std::pair<bool, int> findNearestPose(double t, double maxDifference) const override {
        const std::optional<int> entry = trackStore.findNearestFrame(t);
        if (!entry) return {false, 0};
        // Entry 0 (the newest frame) is the current pose, index -1.
        const int index = *entry - 1;
        // With t = 10.00, a nearest pose at 9.98 and a limit of 0.01, the gap of 0.02 is refused.
        // A limit of zero or less accepts the nearest pose however far away. The 0 returned on
        // failure is also a valid index, so callers must test the flag.
        if (maxDifference > 0.0 && std::abs(t - poseTime(index)) > maxDifference) {
            return {false, 0};
        }
        return {true, index};
    }

    // Entry 0 is not counted: five entries give trail poses 0 to 3. The cast precedes the
    // subtraction, so an empty store gives -1 and not a huge unsigned value.
    int poseCount() const override { return static_cast<int>(trackStore.frameCount()) - 1; }
    Eigen::Vector3d position(int index) const override { return ekf.getTrailPosition(index); }
    Eigen::Vector4d orientation(int index) const override { return ekf.getTrailOrientation(index); }
    double poseTime(int index) const override { return ekf.getTrailTime(index); }
    // Store lookups need the shift by one, while the filter's trail getters above take the index
    // as it is.
    double poseSecondTime(int index) const override { return trackStore.secondTimeAt(index + 1); }
    int frameNumber(int index) const override { return trackStore.frameNumberAt(index + 1); }

    std::size_t updateCameraPoses(const std::vector<const tracker::Frame *> &frames) override {
        cameraPoses.resize(frames.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            // Clearing before the null test leaves an absent camera with an empty list, so poseAt
            // returns null for it and no pose from an earlier call survives.
            cameraPoses[k].clear();
            if (!frames[k]) continue;
            trackStore.listFrameIndices(references, k);
            computeTrailCameraPoses(ekf, frames, references, cameraPoses[k]);
        }
        return frames.size();
    }

private:
    // The camera pose of a store entry seen by a camera; null when not computed.
    const TrailCameraPose *poseAt(int camera, std::size_t entry) const {
        // Camera and entry are both checked because the lists may be empty or shorter than the
        // store until updateCameraPoses runs. The returned pointer lasts only until its next call.
        if (camera < 0 || static_cast<std::size_t>(camera) >= cameraPoses.size()) return nullptr;
        const std::vector<TrailCameraPose> &poses = cameraPoses[camera];
        return entry < poses.size() ? &poses[entry] : nullptr;
    }

    const EKF &ekf;
    const EKFStateIndex &trackStore;
    // Working list for one camera at a time inside updateCameraPoses; no query reads it.
    std::vector<ObservationReference> references;
    // Per camera index, one record per track-store entry.
    std::vector<std::vector<TrailCameraPose>> cameraPoses;
};

} // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF &ekf,
                                                     const EKFStateIndex &trackStore) {
    return std::make_unique<EKFVioAdapterImpl>(ekf, trackStore);
}

} // namespace odometry
