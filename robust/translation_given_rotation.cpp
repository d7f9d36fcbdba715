/*
 * Finds the direction of travel between two views whose relative rotation is given. A
 * correspondence yields the normal of a plane that holds the translation, so two normals fix the
 * direction by a cross product and more of them by an eigenvector. The solver emits both signs of
 * it as poses. The consensus estimator draws pairs, passes them to this solver, and the inherited
 * scoring then decides between the signs.
 */
#include "robust/translation_given_rotation.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "robust/relative_pose_scoring.hpp"
#include "robust/sample_consensus_estimator.hpp"

namespace robust {
namespace {

// The normal of the epipolar plane through both rays once the first is
// turned into the second camera: the translation lies in that plane.
Eigen::Vector3d epipolarNormal(const FeatureCorrespondence &c, const Eigen::Matrix3d &rotation) {
    return (rotation * c.point1.homogeneous()).cross(c.point2.homogeneous());
}

void appendPose(const Eigen::Vector3d &t, const Eigen::Matrix3d &rotation,
                std::vector<RelativePose> *poses) {
    RelativePose pose;
    pose.rotation = rotation;
    // A point maps as x2 = R x1 + t, so the second camera's centre in the first frame is -R^T t.
    pose.position = -rotation.transpose() * t;
    Eigen::Matrix3d cross;
    cross << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
    pose.essentialMatrix = cross * rotation;
    poses->push_back(pose);
}

class TranslationEstimator : public RelativePoseScoring {
public:
    explicit TranslationEstimator(const Eigen::Matrix3d &rotation) : rotation(rotation) {}

    // Two also lets the exhaustive variant accept this estimator; it refuses other sizes.
    double sampleSize() const override { return 2.0; }

    bool estimateModel(const std::vector<FeatureCorrespondence> &sample,
                       std::vector<RelativePose> *models) const override {
        return solveTranslationGivenRotation(sample, rotation, models);
    }

private:
    const Eigen::Matrix3d rotation;
};

} // namespace

bool solveTranslationGivenRotation(const std::vector<FeatureCorrespondence> &correspondences,
                                   const Eigen::Matrix3d &rotation,
                                   std::vector<RelativePose> *poses) {
    if (correspondences.size() < 2) return false;
    Eigen::Vector3d t;
    if (correspondences.size() == 2) {
        // With no rotation, (0, 0) to (0.1, 0) gives the normal (0, 0.1, 0) and (0, 1) to (0.1, 1)
        // gives (0, 0.1, -0.1); their cross product (-0.01, 0, 0) lies along x.
        t = epipolarNormal(correspondences[0], rotation)
                .cross(epipolarNormal(correspondences[1], rotation));
    } else {
        // The direction closest to perpendicular to every normal.
        Eigen::Matrix3d normalMatrix = Eigen::Matrix3d::Zero();
        for (const FeatureCorrespondence &c : correspondences) {
            const Eigen::Vector3d n = epipolarNormal(c, rotation);
            // For a unit t, t^T M t is the sum of the squared (n . t), so the eigenvector of the
            // smallest eigenvalue minimizes it; the solver sorts eigenvalues in ascending order.
            normalMatrix += n * n.transpose();
        }
        if (!normalMatrix.allFinite()) return false;
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(normalMatrix);
        if (solver.info() != Eigen::Success) return false;
        // Two vanishing eigenvalues leave the direction in a plane, undecided.
        if (!(solver.eigenvalues()(1) > 0.0)) return false;
        t = solver.eigenvectors().col(0);
    }
    const double length = t.norm();
    // Parallel normals give length 0; the negated test also rejects NaN.
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    t /= length;
    // The sign is left to the cheirality in the error.
    appendPose(t, rotation, poses);
    appendPose(-t, rotation, poses);
    return true;
}

bool estimateTranslationGivenRotation(const SampleConsensusParameters &parameters,
                                      SampleConsensusType type,
                                      const std::vector<FeatureCorrespondence> &correspondences,
                                      const Eigen::Matrix3d &rotation, RelativePose *relativePose,
                                      SampleConsensusSummary *summary) {
    const TranslationEstimator estimator(rotation);
    const auto consensus = createSampleConsensusEstimator(type, &parameters, &estimator);
    return consensus->estimate(correspondences, relativePose, summary);
}

} // namespace robust
