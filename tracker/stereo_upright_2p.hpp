#ifndef TERVALO_TRACKER_STEREO_UPRIGHT_2P_HPP
#define TERVALO_TRACKER_STEREO_UPRIGHT_2P_HPP

// tracker::StereoUpright2p: verifies the tracks of one stereo pair between a
// reference and a current frame set with a four-degree-of-freedom motion
// (rotation about the up axis plus translation) once both sides are levelled
// by rotations the caller supplies. Points come from triangulating the
// reference stereo pair; they are matched to the current rays of the first
// camera by sample consensus over the upright two-point solver. Owned by the
// RANSAC pipeline and called on its thread only.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "robust/estimator.hpp"
#include "tracker/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;
struct RansacPipelineResult;

struct UprightCorrespondence {
    // Reference point after the first levelling rotation.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Current unit ray after the second levelling rotation.
    Eigen::Vector3d bearing = Eigen::Vector3d::Zero();
};

// Maps reference points into the current camera: p -> rotation * p + translation.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

class UprightEstimator : public robust::Estimator<UprightCorrespondence, UprightPose> {
public:
    Eigen::Vector3d upAxis = Eigen::Vector3d::UnitZ();

    double sampleSize() const override { return 2.0; }
    // Solves on the first two correspondences; one model per solution.
    bool estimateModel(const std::vector<UprightCorrespondence> &data,
                       std::vector<UprightPose> *models) const override;
    bool estimateModelNonMinimal(const std::vector<UprightCorrespondence> &data,
                                 std::vector<UprightPose> *models) const override {
        return estimateModel(data, models);
    }
    bool refineModel(const std::vector<UprightCorrespondence> &, UprightPose *) const override {
        return true;
    }
    // 1 - cos of the angle between the transformed point and the bearing.
    double error(const UprightCorrespondence &datum, const UprightPose &model) const override;
    bool isValidModel(const UprightPose &) const override { return true; }
};

class StereoUpright2p {
public:
    virtual ~StereoUpright2p() = default;

    // Cameras a and b of the pair in both frame sets; the point lists hold one
    // entry per candidate. `levelling` holds the two caller rotations as 4x4
    // transforms (reference, current). On success sets the mask bit of every
    // inlier candidate, writes kind 4 and the inlier count into `result` and
    // returns true; otherwise writes nothing.
    virtual bool verifyStereoGroup(const Frame &referenceA, const Frame &referenceB,
                                   const Frame &currentA, const Frame &currentB,
                                   const std::vector<Feature::Point> &referencePixelsA,
                                   const std::vector<Feature::Point> &currentPixelsA,
                                   const std::vector<Feature::Point> &referencePixelsB,
                                   const std::vector<Feature::Point> &currentPixelsB,
                                   const std::array<Eigen::Matrix4d, 2> &levelling,
                                   RansacPipelineResult &result, std::vector<bool> &mask) = 0;

    // Reads the upright RANSAC settings; re-seeds the calling thread's
    // sample-consensus generator with uprightRansacSeed.
    static std::unique_ptr<StereoUpright2p> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
