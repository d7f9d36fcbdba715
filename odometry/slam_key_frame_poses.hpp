#ifndef TERVALO_ODOMETRY_SLAM_KEY_FRAME_POSES_HPP
#define TERVALO_ODOMETRY_SLAM_KEY_FRAME_POSES_HPP

// odometry::SlamKeyFramePoses: the odometry poses of the frames the SLAM
// hand-off still needs (key-frame candidates, key frames waiting to be
// submitted or for their result, the last submitted one as the next one's
// predecessor). Each is taken when the frame becomes a candidate and
// refreshed every frame from the camera trail: its own trail pose while the
// frame is in it; after that it follows its newer neighbour there, or, when
// it left before it had one, lies between the trail poses around its time.
// Without pose feedback the hand-off reads these
// instead of holding its frames in the trail, so the filter's trail stays as
// the odometry alone keeps it. Owned by the SLAM handler; odometry thread.

#include <map>

#include <Eigen/Core>

#include "slam/slam_input.hpp"

namespace odometry {

class EKF;
class EKFStateIndex;

class SlamKeyFramePoses {
public:
    struct Pose {
        // World-to-camera matrix of the first tracking camera, odometry coordinates.
        Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
        double time = 0.0;
        // The next newer trail frame when the frame was last in the trail
        // (-1 none), and the step from its camera to this one's.
        int anchor = -1;
        Eigen::Matrix4d fromAnchor = Eigen::Matrix4d::Identity();
    };

    void remember(int frameNumber, const Pose &pose);
    // Re-reads every remembered frame from the trail.
    void refresh(const EKF &ekf, const EKFStateIndex &trackStore, const Eigen::Matrix4d &imuToCamera);
    // Null when the frame is not remembered.
    const Pose *find(int frameNumber) const;
    void forgetBefore(int frameNumber);

    // Makes a pose trail built from the camera trail start at its key frame
    // and hold the predecessor key frame (frame number, -1 for none) that
    // SLAM measures the odometry step from, taking either from the
    // remembered poses when it has left the trail (the predecessor only
    // while the trail still reaches back past it).
    void completeTrail(std::vector<slam::PoseTrailEntry> &trail, int keyFrame, int predecessor) const;

    std::size_t size() const { return poses.size(); }

private:
    std::map<int, Pose> poses;
};

} // namespace odometry

#endif
