/*
 * Alternates between two states, held in keyFrameStored: collecting a key frame's depth points in
 * world coordinates, and measuring the current pose against them. In the second state, matched
 * tracks give 2D-3D correspondences, a RANSAC solve turns these into a camera pose, and that pose
 * is corrected for how far the filter has since moved its estimate of the key frame before it
 * updates the filter. Losing the matches or the key frame's trail entry returns to collecting. The
 * track store must already hold the current frame, since both states read its newest entry.
 */
#include "odometry/ekf_init.hpp"

#include <array>

#include <Eigen/Core>
#include <Eigen/LU>
#include <absl/container/flat_hash_map.h>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"
#include "robust/find_pose.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// A key frame needs this many depth points of the first camera.
constexpr std::size_t KEY_FRAME_MIN_POINTS = 20;
// A measurement needs this many matches with the key frame.
constexpr std::size_t MIN_MATCHES = 3;

class EkfInitImplementation : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : findPose(util::FindPose::create(
              parameters, static_cast<int>(parameters.odometry.ekfInitMinMatches), false)),
          parameters(&parameters) {}

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

    bool isDone() const override {
        // With a trail length of 20, ten applied measurements are enough.
        return done || successCount >= parameters->odometry.cameraTrailLength / 2;
    }

    bool update(EKF &ekf, const EKFStateIndex &trackStore, const tracker::Camera &camera,
                const std::vector<tracker::Feature> &tracks,
                const std::vector<const tracker::Frame *> &frames,
                const tracker::FrameSet &frameSet) override {
        // Overlaps are looked for on the first call only. Without any, done stays set and the call
        // returns true although the filter was not touched.
        if (firstCall) {
            firstCall = false;
            std::vector<tracker::FrameOverlap> overlaps;
            tracker::findFrameOverlaps(frameSet, frames, overlaps);
            if (overlaps.empty()) {
                done = true;
                return true;
            }
        }
        const tracker::Frame *first = frames.at(0);
        TERVALO_CHECK(first);
        const Eigen::Matrix4d imuToCamera = first->getExtrinsics();
        // The frame that supplies the key frame is never measured against itself, so this call
        // returns false even when collecting succeeds.
        if (!keyFrameStored) {
            collectKeyFrame(ekf, trackStore, tracks, imuToCamera, frameSet);
            return false;
        }
        return measure(ekf, trackStore, camera, tracks, imuToCamera);
    }

private:
    // The track's depth point in the newest store entry, seen by camera 0.
    static bool newestDepthPoint(const EKFStateIndex &trackStore, int trackId,
                                 Eigen::Vector3d &point) {
        std::size_t entry = 0;
        int cameraIndex = -1;
        // The camera index is read only after a successful lookup. A point seen by another camera
        // is refused because imuToCamera belongs to the first frame.
        return trackStore.findTrackDepthPoint(trackId, entry, cameraIndex, point, 0, 1) &&
               cameraIndex == 0;
    }

    void collectKeyFrame(const EKF &ekf, const EKFStateIndex &trackStore,
                         const std::vector<tracker::Feature> &tracks,
                         const Eigen::Matrix4d &imuToCamera, const tracker::FrameSet &frameSet) {
        // Uses the filter's pose at this moment. The stored points stay fixed in this world frame
        // even when later updates shift the filter's estimate of the same pose.
        keyFrameCameraToWorld =
            composePoseMatrix(ekf.getPosition(), ekf.getOrientation(), imuToCamera);
        debugPoints.clear();
        keyFramePoints.clear();
        for (const tracker::Feature &track : tracks) {
            Eigen::Vector3d point;
            if (!newestDepthPoint(trackStore, track.id, point)) continue;
            keyFramePoints[track.id] = keyFrameCameraToWorld.topLeftCorner<3, 3>() * point +
                                       keyFrameCameraToWorld.topRightCorner<3, 1>();
        }
        // With 19 points the flag stays false, and the next update clears the map and tries again
        // with its own frame.
        if (keyFramePoints.size() >= KEY_FRAME_MIN_POINTS) {
            // The track store knows frames by their sequence index.
            keyFrameNumber = frameSet.sequenceNumber;
            keyFrameStored = true;
        }
    }

    bool measure(EKF &ekf, const EKFStateIndex &trackStore, const tracker::Camera &camera,
                 const std::vector<tracker::Feature> &tracks, const Eigen::Matrix4d &imuToCamera) {
        if (debugPublisher) debugPublisher->publishPoints(debugPoints);
        correspondences.clear();
        cameraPoints.clear();
        for (const tracker::Feature &track : tracks) {
            const auto found = keyFramePoints.find(track.id);
            if (found == keyFramePoints.end()) continue;
            std::array<float, 2> pixel;
            std::size_t entry = 0;
            int cameraIndex = -1;
            // The track must be seen in the newest entry by camera 0; an older observation would
            // mix two camera poses in one solve.
            if (!trackStore.findObservationInNewestFrames(track.id, pixel, entry, cameraIndex) ||
                entry != 0 || cameraIndex != 0) {
                continue;
            }
            Eigen::Vector2d bearing;
            if (!camera.normalizePixel(Eigen::Vector2d(pixel[0], pixel[1]), bearing)) continue;
            Eigen::Vector3d point;
            if (!newestDepthPoint(trackStore, track.id, point)) continue;
            robust::FeatureCorrespondence2D3D correspondence;
            correspondence.feature = bearing;
            correspondence.worldPoint = found->second;
            // Both vectors grow together after all the checks, so equal indices refer to the same
            // track.
            correspondences.push_back(correspondence);
            cameraPoints.push_back(point);
            if (debugPublisher) debugPoints.push_back(found->second.cast<float>());
        }
        // Too few tracks survive from the key frame. The next update collects a new one, and the
        // count towards isDone starts again from zero.
        if (correspondences.size() < MIN_MATCHES) {
            keyFrameStored = false;
            successCount = 0;
            return false;
        }
        // The filter's current pose, as world-to-camera, is the starting guess for the solver.
        const Eigen::Matrix4d guess =
            toWorldToCameraMatrix(ekf.getPosition(), ekf.getOrientation(), imuToCamera);
        util::FindPoseResult result;
        // A failed solve keeps the key frame and the count, so the next frame can try again with
        // the same points.
        if (!findPose->solve(correspondences, cameraPoints, guess, &result,
                             robust::SampleConsensusType::RANSAC)) {
            return false;
        }
        poseFromPoints = result.pose;
        // The filter's trail index is one less than the store's frame index, with -1 meaning the
        // current pose. A negative k means the key frame is no longer in the store, so its present
        // estimate cannot be read and a new key frame is needed.
        const int k = trackStore.findFrameIndex(keyFrameNumber);
        if (k < 0) {
            keyFrameStored = false;
            return false;
        }
        // The key frame's world-to-camera as the filter sees it now.
        const Eigen::Matrix4d keyFrameNow = toWorldToCameraMatrix(
            ekf.getTrailPosition(k - 1), ekf.getTrailOrientation(k - 1), imuToCamera);
        // Read from right to left: today's world to the key camera, on to the world as it was at
        // collection, then to the current camera. With translations along x only, a key camera
        // stored at 0 and now estimated at 0.5, and a solved camera at 1, the result places the
        // camera at 1.5.
        const Eigen::Matrix4d worldToCamera = poseFromPoints * keyFrameCameraToWorld * keyFrameNow;
        const auto [position, imuToWorldRotation] =
            transformPoseByInverse(worldToCamera, imuToCamera);
        // The pose's rotation maps IMU to world; the filter stores its inverse.
        const Eigen::Vector4d orientation(imuToWorldRotation(0), -imuToWorldRotation(1),
                                          -imuToWorldRotation(2), -imuToWorldRotation(3));
        const double variance = parameters->odometry.ekfInitVariance;
        // Both measurements were computed before either update, so the position update cannot
        // alter the orientation being applied. Index -1 addresses the current pose.
        ekf.updatePositionIsotropic(position, variance, -1);
        ekf.updateOrientation(orientation, variance, -1);
        if (debugPublisher) {
            const Eigen::Matrix4f pose = worldToCamera.inverse().cast<float>();
            std::array<float, 16> matrix;
            // Eigen's linear index runs down the columns by default, so elements 12 to 14 hold the
            // camera position.
            for (int i = 0; i < 16; ++i) matrix[i] = pose(i);
            debugPublisher->beginPoseSet();
            debugPublisher->publishPoseMatrix(matrix);
        }
        ++successCount;
        return true;
    }

    std::unique_ptr<util::FindPose> findPose;
    // Kept as a pointer, so the parameters must outlive this object.
    const Parameters *parameters;
    DebugPublisher *debugPublisher = nullptr;
    bool keyFrameStored = false;
    bool firstCall = true;
    bool done = false;
    int keyFrameNumber = -1;
    // Camera pose at collection, needed again in measure to undo the old world frame.
    Eigen::Matrix4d keyFrameCameraToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d poseFromPoints = Eigen::Matrix4d::Identity();
    int successCount = 0;
    std::vector<Eigen::Vector3f> debugPoints;
    // World position of each key frame point by track id, which is how later frames find their
    // matches.
    absl::flat_hash_map<int, Eigen::Vector3d> keyFramePoints;
    std::vector<robust::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
};

} // namespace

std::unique_ptr<EkfInit> EkfInit::create(const Parameters &parameters) {
    // Tested first, so with stereo observations off the result is null whatever useStereo says,
    // and callers must handle that.
    if (!parameters.odometry.useStereoObservations) return nullptr;
    if (!parameters.tracker.useStereo) util::throwError("EkfInit requires -useStereo.");
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
