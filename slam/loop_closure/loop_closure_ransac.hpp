#ifndef TERVALO_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_RANSAC_HPP
#define TERVALO_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_RANSAC_HPP

// slam::LoopClosureRansac: checks candidate matches between the current key
// frame's map points (query) and map points elsewhere in the map (train) by
// estimating the current camera's pose against the train points with the
// absolute-pose RANSAC. On success (loopClosureMinRansacInliers inliers) the
// matches shrink to one-to-one inliers and the pose is returned; otherwise
// the matches are emptied. Owned by re-recognition; lists are members, so
// one thread (SLAM's) uses it.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
struct Camera;
class DebugPublisher;

class LoopClosureRansac {
public:
    // Debug: one match's train position, query position, the train position
    // moved by the correction, and whether it was an inlier.
    struct CorrespondenceRecord {
        Eigen::Vector3f train = Eigen::Vector3f::Zero();
        Eigen::Vector3f query = Eigen::Vector3f::Zero();
        Eigen::Vector3f corrected = Eigen::Vector3f::Zero();
        bool inlier = false;
    };

    struct Result {
        // World-to-camera pose of the current camera against the train
        // points; written only on success.
        util::SE3 pose;
        // The pose finder re-estimated or refined the pose.
        bool valid = false;
        // Debug fields, filled only with a debug publisher.
        std::vector<CorrespondenceRecord> correspondences;
        Eigen::Matrix4f poseMatrix = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
        bool refinedByPnp = false;
        bool refinedByAlignment = false;
    };

    // The parameters outlive the object; the publisher may be null.
    static std::unique_ptr<LoopClosureRansac> create(const odometry::Parameters &parameters, int seed,
                                                     DebugPublisher *debugPublisher);

    virtual ~LoopClosureRansac() = default;

    // `matches`: queryIdx = query map-point id (observed by `keyFrame`),
    // trainIdx = train map-point id; sorted, then filtered in place. An
    // unknown id or observation throws std::out_of_range.
    virtual void check(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                       std::vector<cv::DMatch> &matches, Result &result) = 0;
};

} // namespace slam

#endif
