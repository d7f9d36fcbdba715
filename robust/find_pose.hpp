#ifndef TERVALO_ROBUST_FIND_POSE_HPP
#define TERVALO_ROBUST_FIND_POSE_HPP

// Pose of a calibrated camera from normalized image points matched to 3-D
// points: a sample-consensus P3P estimate, refined by the DLS
// perspective-n-point solver over its inliers or, failing that, by rigidly
// aligning the inliers' known camera-frame points. It lives in the robust
// library because it is built on it, but it is a utility of the whole
// system, hence namespace util. Each user owns one object and calls it from
// one thread (the random draws use that thread's generator).

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "robust/absolute_pose.hpp"
#include "robust/sample_consensus.hpp"

namespace odometry {
struct Parameters;
}

namespace util {

struct FindPoseResult {
    // World-to-camera [R | t]: maps the correspondences' 3-D points into the camera.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Indices into the correspondences.
    std::vector<int> inliers;
    bool refinedByPnp = false;
    bool refinedByAlignment = false;
    Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
};

// The settings the pose finder reads, named as in the settings record, with
// its defaults.
struct FindPoseSettings {
    unsigned ransacSeed = 4649;
    double ransacAbsolutePoseErrorThreshold = 0.0001;
    double ransacAbsolutePoseFailureProbability = 0.0001;
    bool ransacAbsolutePoseUseMle = true;
    int ransacAbsolutePoseMaxIterations = 500;
    int ransacAbsolutePoseMinIterations = 50;
    double ransacMinInlierRatio = 0.1;
    bool findPosePnpRefinement = true;
    bool findPoseRigidAlignment = true;
};

// The pose finder's settings from the settings record: the stereo-pose RANSAC
// settings (the pose finder shares them) and the RANSAC seed; refinement and
// alignment are always on.
FindPoseSettings findPoseSettings(const odometry::Parameters &parameters);

class FindPose {
public:
    // Seeds the calling thread's random generator with `ransacSeed`.
    // `lowInlierRatio` bounds the iterations for 1% inliers instead of
    // `ransacMinInlierRatio`.
    static std::unique_ptr<FindPose> create(const FindPoseSettings &settings, int minimumInliers,
                                            bool lowInlierRatio);
    static std::unique_ptr<FindPose> create(const odometry::Parameters &parameters,
                                            int minimumInliers, bool lowInlierRatio);

    virtual ~FindPose() = default;

    // `cameraPoints[i]`: correspondence i's point in camera coordinates, used
    // only by the alignment (which is skipped unless there is one for
    // every correspondence). Only the translation of `priorPose` is used. `type` is
    // taken on the first call; later calls keep that estimator. On false the
    // result must not be used as a pose.
    virtual bool solve(const std::vector<robust::FeatureCorrespondence2D3D> &correspondences,
                       const std::vector<Eigen::Vector3d> &cameraPoints,
                       const Eigen::Matrix4d &priorPose, FindPoseResult *result,
                       robust::SampleConsensusType type) = 0;
};

} // namespace util

#endif
