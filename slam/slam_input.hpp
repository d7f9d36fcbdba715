#ifndef TERVALO_SLAM_SLAM_INPUT_HPP
#define TERVALO_SLAM_SLAM_INPUT_HPP

// slam::SlamInput (used as slam::Slam::Input): what the odometry hands SLAM
// for one key-frame candidate, with its track, descriptor and pose-trail
// records. Filled by the odometry's "vio" thread from a pooled object, then
// only read by the thread that runs SLAM (the SLAM worker or, inline, the
// same "vio" thread).

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/absolute_pose_sample.hpp"
#include "slam/map_points/track_observation.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

// One frame of the odometry's pose trail.
struct PoseTrailEntry {
    // Inverse of the odometry pose: odometry-world points into the body frame.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The odometry's uncertainty of the step to the next older entry.
    std::array<double, 18> stepWeights{};
    double time = 0.0;
    int frameNumber = -1;
};

struct SlamInput {
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<TrackObservation> tracks;
    // Keys and descriptors of the tracks; its entries are used only when
    // there is exactly one per track.
    DescriptorObservationStore trackDescriptors;
    int frameNumber = -1;
    // Read only when the input point cloud is used.
    util::PointCloud pointCloud;
    // Newest first; never empty when submitted.
    std::vector<PoseTrailEntry> poseTrail;
    bool hasAbsolutePose = false;
    AbsolutePoseSample absolutePose;
    bool externalPoseActive = false;
    // Angular velocity, then velocity, in the frame's own coordinates.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

} // namespace slam

#endif
