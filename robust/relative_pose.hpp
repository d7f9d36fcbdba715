#ifndef TERVALO_ROBUST_RELATIVE_POSE_HPP
#define TERVALO_ROBUST_RELATIVE_POSE_HPP

// Two-view relative pose of a calibrated camera from normalized image
// correspondences with outliers: the five-point essential-matrix solver, the
// decomposition of an essential matrix by a cheirality vote, the
// cheirality-gated Sampson error and the sample-consensus entry point.
// Pure functions over caller-owned data; any thread may call.

#include <vector>

#include <Eigen/Core>

#include "robust/sample_consensus.hpp"

namespace robust {

struct FeatureCorrespondence {
    // Normalized image coordinates in the first (reference) and second view.
    Eigen::Vector2d point1 = Eigen::Vector2d::Zero();
    Eigen::Vector2d point2 = Eigen::Vector2d::Zero();
};

// x2^T * essentialMatrix * x1 = 0 for x1 = (point1, 1), x2 = (point2, 1);
// rotation and position (up to scale) of the second camera, so that a point
// X of the first camera's frame is rotation * (X - position) in the second.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Runs sample consensus over the five-point estimator; its summary's inliers
// are what callers use. The error threshold is a squared normalized distance.
bool estimateRelativePose(const SampleConsensusParameters &parameters, SampleConsensusType type,
                          const std::vector<FeatureCorrespondence> &correspondences,
                          RelativePose *relativePose, SampleConsensusSummary *summary);

// Appends up to 10 candidate essential matrices; true when at least one was
// found. Five points need a rank-5 epipolar system; more points are solved in
// the least-squares sense.
bool solveFivePoint(const std::vector<Eigen::Vector2d> &points1,
                    const std::vector<Eigen::Vector2d> &points2,
                    std::vector<Eigen::Matrix3d> *essentialMatrices);

// Picks among the four decompositions of E the one that puts the most
// correspondences in front of both cameras (the first on a tie); writes its
// rotation and unit-length position and returns that count.
int poseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                            const std::vector<FeatureCorrespondence> &correspondences,
                            Eigen::Matrix3d *rotation, Eigen::Vector3d *position);

// Squared Sampson distance, or the largest finite double when the point is
// not in front of both cameras.
double relativePoseError(const FeatureCorrespondence &correspondence, const RelativePose &pose);

// relativePoseError without the cheirality test: the squared Sampson distance
// to the epipolar lines of `essentialMatrix`.
double sampsonError(const FeatureCorrespondence &correspondence,
                    const Eigen::Matrix3d &essentialMatrix);

} // namespace robust

#endif
