#ifndef TERVALO_ROBUST_ABSOLUTE_POSE_HPP
#define TERVALO_ROBUST_ABSOLUTE_POSE_HPP

// Pose of a calibrated camera from 2-D/3-D correspondences with outliers:
// the P3P minimal solver and a long-lived sample-consensus estimator around
// it that reuses its buffers between calls. The estimator is owned by its
// user and used by one thread at a time; the solver keeps per-thread scratch.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "robust/sample_consensus.hpp"

namespace robust {

struct FeatureCorrespondence2D3D {
    // Normalized image point: (x, y) on the camera's plane z = 1.
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// World point X has camera coordinates rotation * (X - position).
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Squared reprojection error in normalized image units (the sign of the
// depth is not checked).
double absolutePoseError(const FeatureCorrespondence2D3D &correspondence,
                         const CalibratedAbsolutePose &pose);

// Kneip's P3P. Every candidate as a
// world-to-camera R, t (camera point R * X + t); both vectors are resized to
// the number of candidates. False, outputs untouched, for (nearly) collinear
// world points; false with empty outputs when the quartic gives no root.
bool solveP3p(const std::array<Eigen::Vector2d, 3> &features,
              const std::array<Eigen::Vector3d, 3> &worldPoints,
              std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

class ReusableCalibratedAbsolutePoseEstimator {
public:
    // `parameters` is kept, not copied, and must outlive the object; its
    // threshold and MLE flag are taken now, its iteration fields at every
    // call. Exhaustive sampling is refused (samples of three are needed).
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
    create(const SampleConsensusParameters *parameters, SampleConsensusType type);

    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

    // `pose` is read and written (initialise it). Needs at least three
    // correspondences; false when too few or no sample gave a model.
    virtual bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
                          CalibratedAbsolutePose *pose, SampleConsensusSummary *summary) = 0;
};

} // namespace robust

#endif
