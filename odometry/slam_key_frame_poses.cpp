#include "odometry/slam_key_frame_poses.hpp"

#include <algorithm>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"

namespace odometry {

void SlamKeyFramePoses::remember(int frameNumber, const Pose &pose) { poses[frameNumber] = pose; }

void SlamKeyFramePoses::refresh(const EKF &ekf, const EKFStateIndex &trackStore,
                                const Eigen::Matrix4d &imuToCamera) {
    const int trailPoses = ekf.getCamPoseCount();
    for (auto &[frameNumber, pose] : poses) {
        // Store entry d is trail pose d - 1; entry 0 is not in the trail yet.
        const int d = trackStore.findFrameIndex(frameNumber);
        if (d < 1 || d - 1 >= trailPoses) continue;
        pose.worldToCamera =
            toWorldToCameraMatrix(ekf.getTrailPosition(d - 1), ekf.getTrailOrientation(d - 1), imuToCamera);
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
    trail.erase(trail.begin(), std::find_if(trail.begin(), trail.end(), [keyFrame](const slam::PoseTrailEntry &e) {
                    return e.frameNumber <= keyFrame;
                }));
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
        // The step to the next older pose is unknown: the next step's
        // uncertainty stands in for it.
        if (!trail.empty()) entry.stepWeights = trail.front().stepWeights;
        trail.insert(trail.begin(), entry);
    }
    if (predecessor < 0 || predecessor >= keyFrame || !find(predecessor)) return;
    const auto older = std::find_if(trail.begin(), trail.end(), [predecessor](const slam::PoseTrailEntry &e) {
        return e.frameNumber <= predecessor;
    });
    if (older != trail.end() && older->frameNumber == predecessor) return;
    // The newer neighbour keeps the uncertainty of its step over the gap,
    // a longer step than the one to the predecessor.
    trail.insert(older, entryOf(predecessor));
}

} // namespace odometry
