#include "odometry/slam_key_frame_poses.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"

namespace odometry {

void SlamKeyFramePoses::remember(int frameNumber, const Pose &pose) { poses[frameNumber] = pose; }

void SlamKeyFramePoses::refresh(const EKF &ekf, const EKFStateIndex &trackStore,
                                const Eigen::Matrix4d &imuToCamera) {
    // Store entry d is trail pose d - 1; entry 0 (the current frame) is not in the trail yet.
    const int entries = std::min(int(trackStore.frameCount()), ekf.getCamPoseCount() + 1);
    const auto trailPose = [&](int d) {
        return toWorldToCameraMatrix(ekf.getTrailPosition(d - 1), ekf.getTrailOrientation(d - 1), imuToCamera);
    };
    for (auto &[frameNumber, pose] : poses) {
        const int d = trackStore.findFrameIndex(frameNumber);
        if (d == 0) continue;
        if (d >= 1 && d < entries) {
            pose.worldToCamera = trailPose(d);
            pose.anchor = d >= 2 ? trackStore.frameNumberAt(d - 1) : -1;
            if (pose.anchor >= 0) pose.fromAnchor = pose.worldToCamera * trailPose(d - 1).inverse();
            continue;
        }
        if (pose.anchor >= 0) {
            // Left the trail: it keeps the filter's last step from its newer
            // neighbour and follows the neighbour's later corrections.
            const int a = trackStore.findFrameIndex(pose.anchor);
            if (a >= 1 && a < entries) pose.worldToCamera = pose.fromAnchor * trailPose(a);
            continue;
        }
        // Left before it had a neighbour (the next frame at rest replaced
        // it): between the trail poses around its time while the trail spans it.
        int older = 1;
        while (older < entries && trackStore.timeAt(older) >= pose.time) ++older;
        if (older >= entries || older < 2) continue;
        const double t0 = trackStore.timeAt(older);
        const double t1 = trackStore.timeAt(older - 1);
        const double lambda = t1 > t0 ? (pose.time - t0) / (t1 - t0) : 0.0;
        const Eigen::Vector3d position =
            (1.0 - lambda) * ekf.getTrailPosition(older - 1) + lambda * ekf.getTrailPosition(older - 2);
        const Eigen::Vector4d orientation =
            slerpPose(ekf.getTrailOrientation(older - 1), ekf.getTrailOrientation(older - 2), lambda);
        pose.worldToCamera = toWorldToCameraMatrix(position, orientation, imuToCamera);
    }
}

const SlamKeyFramePoses::Pose *SlamKeyFramePoses::find(int frameNumber) const {
    const auto it = poses.find(frameNumber);
    return it == poses.end() ? nullptr : &it->second;
}

void SlamKeyFramePoses::forgetBefore(int frameNumber) { poses.erase(poses.begin(), poses.lower_bound(frameNumber)); }

void SlamKeyFramePoses::completeTrail(std::vector<slam::PoseTrailEntry> &trail, int keyFrame,
                                      int predecessor) const {
    // Newest first: SLAM takes the first entry as the key frame.
    const auto notNewer = std::find_if(trail.begin(), trail.end(), [keyFrame](const slam::PoseTrailEntry &e) {
        return e.frameNumber <= keyFrame;
    });
    // The step from the oldest newer frame to the next older one spans the
    // key frame's time: its uncertainty bounds the key frame's own step.
    std::optional<std::array<double, 18>> spanning;
    if (notNewer != trail.begin() && notNewer != trail.end()) spanning = std::prev(notNewer)->stepWeights;
    trail.erase(trail.begin(), notNewer);
    const auto entryOf = [this](int frameNumber) {
        slam::PoseTrailEntry entry;
        const Pose &pose = poses.at(frameNumber);
        entry.pose = pose.worldToCamera;
        entry.time = pose.time;
        entry.frameNumber = frameNumber;
        return entry;
    };
    if ((trail.empty() || trail.front().frameNumber != keyFrame) && find(keyFrame)) {
        slam::PoseTrailEntry entry = entryOf(keyFrame);
        // Without a step that spans it (nothing newer was in the trail) the
        // next step's uncertainty stands in for it.
        if (!trail.empty()) entry.stepWeights = spanning ? *spanning : trail.front().stepWeights;
        trail.insert(trail.begin(), entry);
    }
    if (predecessor < 0 || predecessor >= keyFrame || !find(predecessor)) return;
    const auto older = std::find_if(trail.begin(), trail.end(), [predecessor](const slam::PoseTrailEntry &e) {
        return e.frameNumber <= predecessor;
    });
    // Only inside the trail, where the uncertainty of the step over the gap
    // is known. Past the trail's end (a reset, a long blind stretch) SLAM
    // goes without the odometry's step, as when the trail lost the predecessor.
    if (older == trail.end() || older->frameNumber == predecessor) return;
    slam::PoseTrailEntry entry = entryOf(predecessor);
    if (older != trail.begin()) {
        // The newer neighbour's step spans the gap: it and the predecessor
        // share it by time.
        std::array<double, 18> &newer = std::prev(older)->stepWeights;
        const double span = std::prev(older)->time - older->time;
        const double share = span > 0.0 ? std::clamp((std::prev(older)->time - entry.time) / span, 0.0, 1.0) : 1.0;
        for (std::size_t k = 0; k < newer.size(); ++k) {
            entry.stepWeights[k] = (1.0 - share) * newer[k];
            newer[k] *= share;
        }
    }
    trail.insert(older, entry);
}

} // namespace odometry
