/*
 * Finds a camera pose by sample consensus and then improves it from the inliers. The solve method
 * stores the consensus pose first, tries refineByPnp, and turns to alignInliers when that does not
 * apply or fails; whichever succeeds overwrites the pose. The estimator, its parameters and the
 * scratch vectors live on between calls, so calls on one object must not overlap.
 */
#include "robust/find_pose.hpp"

#include "config/parameters.hpp"
#include "util/rotation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "robust/pnp_dls.hpp"

namespace util {
namespace {

// Uses the transpose in place of a general inverse, so the upper left block must be a rotation.
// With the identity there, a translation of (1, 2, 3) becomes (-1, -2, -3).
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &T) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = T.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() =
        -T.topLeftCorner<3, 3>().transpose() * T.topRightCorner<3, 1>();
    return inverse;
}

class FindPoseImplementation : public FindPose {
public:
    FindPoseImplementation(const FindPoseSettings &settings, int minimumInliers,
                           bool lowInlierRatio)
        : settings(settings), minimumInliers(minimumInliers) {
        parameters.rng = std::make_shared<robust::RandomNumberGenerator>(settings.ransacSeed);
        parameters.errorThreshold = settings.ransacAbsolutePoseErrorThreshold;
        parameters.failureProbability = settings.ransacAbsolutePoseFailureProbability;
        parameters.useMle = settings.ransacAbsolutePoseUseMle;
        parameters.maxIterations = settings.ransacAbsolutePoseMaxIterations;
        parameters.minIterations = settings.ransacAbsolutePoseMinIterations;
        parameters.minInlierRatio = lowInlierRatio ? 0.01 : settings.ransacMinInlierRatio;
    }

    bool solve(const std::vector<robust::FeatureCorrespondence2D3D> &correspondences,
               const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &priorPose,
               FindPoseResult *result, robust::SampleConsensusType type) override {
        const int count = static_cast<int>(correspondences.size());
        // This exit leaves the caller's result as it was; the later ones leave it reset or partly
        // filled.
        if (count < minimumInliers) return false;
        *result = FindPoseResult();
        // Needed besides the check above because minimumInliers may be below the three points that
        // a P3P sample takes.
        if (count <= 2) return false;

        if (!estimator) {
            estimator = robust::ReusableCalibratedAbsolutePoseEstimator::create(&parameters, type);
        }
        robust::CalibratedAbsolutePose estimate;
        if (!estimator->estimate(correspondences, &estimate, &summary)) return false;

        result->inliers = summary.inliers;
        if (static_cast<int>(result->inliers.size()) < minimumInliers) return false;

        result->pose.topLeftCorner<3, 3>() = estimate.rotation;
        // The estimate holds the camera's position, while the result holds [R | t], so t = -R *
        // position.
        result->pose.topRightCorner<3, 1>() = -estimate.rotation * estimate.position;
        // Taken before any refinement, so it stays the inverse of the consensus pose when the pose
        // itself is replaced below.
        result->ransacPoseInverse = rigidInverse(result->pose).cast<float>();

        // With only three inliers this step is skipped, and the alignment is next in line.
        if (settings.findPosePnpRefinement && result->inliers.size() >= 4 &&
            refineByPnp(correspondences, result->inliers, priorPose, result)) {
            return true;
        }
        // Once the alignment is tried its answer is final: if it fails, solve returns false even
        // with PnP refinement turned off.
        if (settings.findPoseRigidAlignment && cameraPoints.size() >= correspondences.size()) {
            return alignInliers(correspondences, cameraPoints, result);
        }
        // The bare consensus pose counts as success only when PnP refinement was not asked for.
        return !settings.findPosePnpRefinement;
    }

private:
    bool refineByPnp(const std::vector<robust::FeatureCorrespondence2D3D> &correspondences,
                     const std::vector<int> &inliers, const Eigen::Matrix4d &priorPose,
                     FindPoseResult *result) {
        inlierFeatures.clear();
        inlierPoints.clear();
        for (int index : inliers) {
            inlierFeatures.push_back(correspondences[index].feature);
            inlierPoints.push_back(correspondences[index].worldPoint);
        }
        rotations.clear();
        translations.clear();
        // Draws from the generator held in the consensus parameters, so running or skipping this
        // step shifts its later draws.
        robust::solvePnpDls(inlierFeatures, inlierPoints, parameters.rng->randomVector4d(),
                            &rotations, &translations);

        candidates.clear();
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            Eigen::Matrix4d candidate = Eigen::Matrix4d::Identity();
            candidate.topLeftCorner<3, 3>() = rotations[i].toRotationMatrix();
            candidate.topRightCorner<3, 1>() = translations[i];
            // A single inlier behind the camera rules the candidate out; a depth of exactly 0
            // passes.
            bool inFront = true;
            for (const Eigen::Vector3d &X : inlierPoints) {
                if ((candidate.topLeftCorner<3, 3>() * X + translations[i]).z() < 0.0) {
                    inFront = false;
                    break;
                }
            }
            if (inFront) candidates.push_back(candidate);
        }
        // The result still holds the consensus pose here, and solve goes on to the alignment.
        if (candidates.empty()) return false;

        const Eigen::Vector3d priorTranslation = priorPose.topRightCorner<3, 1>();
        std::size_t best = 0;
        // Compares the t columns, not camera centres, so the prior must be world-to-camera as
        // well. For a prior t of zero, candidates with t = (0, 0, 2) and (0, 0, -1) score 4 and 1,
        // and the second wins; a tie keeps the earlier one.
        double bestDistance =
            (candidates[0].topRightCorner<3, 1>() - priorTranslation).squaredNorm();
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            const double distance =
                (candidates[i].topRightCorner<3, 1>() - priorTranslation).squaredNorm();
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        result->pose = candidates[best];
        result->refinedByPnp = true;
        return true;
    }

    // Indexes cameraPoints by correspondence, which relies on solve having checked that there are
    // enough of them.
    bool alignInliers(const std::vector<robust::FeatureCorrespondence2D3D> &correspondences,
                      const std::vector<Eigen::Vector3d> &cameraPoints, FindPoseResult *result) {
        // Twice the harmonic mean of the point distances: far points, whose
        // depth is least certain, are left out.
        double inverseSum = 0.0;
        for (const auto &c : correspondences)
            inverseSum += 1.0 / std::max(c.worldPoint.norm(), 0.001);
        // The mean runs over all correspondences, not just the inliers. Distances 1, 1 and 4 give
        // an inverse sum of 2.25 and a limit of 2 / 0.75 = 2.67, so the point at 4 is dropped. The
        // floor of 0.001 keeps a point at the origin from dividing by zero.
        const double limit = 2.0 / (inverseSum / static_cast<double>(correspondences.size()));
        const double limitSquared = limit * limit;

        kept.clear();
        for (int index : result->inliers) {
            // Each point is measured from the origin of its own frame, and being too far in either
            // one excludes the pair.
            const double farthest = std::max(correspondences[index].worldPoint.squaredNorm(),
                                             cameraPoints[index].squaredNorm());
            if (!(farthest > limitSquared)) kept.push_back(index);
        }
        // The test for empty matters when minimumInliers is 0 or less: the means below divide by
        // the count.
        if (static_cast<int>(kept.size()) < minimumInliers || kept.empty()) return false;

        Eigen::Vector3d worldMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d cameraMean = Eigen::Vector3d::Zero();
        for (int index : kept) {
            worldMean += correspondences[index].worldPoint;
            cameraMean += cameraPoints[index];
        }
        worldMean /= static_cast<double>(kept.size());
        cameraMean /= static_cast<double>(kept.size());
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        for (int index : kept) {
            // World on the left, camera on the right: the other order would give the transpose of
            // H, which belongs to the opposite direction of the pose.
            H += (correspondences[index].worldPoint - worldMean) *
                 (cameraPoints[index] - cameraMean).transpose();
        }
        result->pose = util::alignPointSets(H, worldMean, cameraMean);
        result->refinedByAlignment = true;
        result->alignedPoseInverse = rigidInverse(result->pose).cast<float>();
        return true;
    }

    const FindPoseSettings settings;
    const int minimumInliers;
    // The estimator keeps a pointer to this, so it is declared earlier and outlives it, and the
    // object must stay at its address.
    robust::SampleConsensusParameters parameters;
    std::unique_ptr<robust::ReusableCalibratedAbsolutePoseEstimator> estimator;
    robust::SampleConsensusSummary summary;

    // Reused between calls.
    std::vector<Eigen::Vector2d> inlierFeatures;
    std::vector<Eigen::Vector3d> inlierPoints;
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    std::vector<Eigen::Matrix4d> candidates;
    std::vector<int> kept;
};

} // namespace

FindPoseSettings findPoseSettings(const odometry::Parameters &parameters) {
    const auto &tracker = parameters.tracker;
    FindPoseSettings settings;
    // A negative seed wraps around: -1 becomes the largest unsigned value.
    settings.ransacSeed = static_cast<unsigned>(tracker.uprightRansacSeed);
    settings.ransacAbsolutePoseErrorThreshold = tracker.stereoPoseRansacThreshold;
    settings.ransacAbsolutePoseFailureProbability = tracker.stereoPoseRansacFailureProbability;
    settings.ransacAbsolutePoseUseMle = tracker.stereoPoseRansacMle;
    settings.ransacAbsolutePoseMaxIterations = tracker.stereoPoseRansacMaxIterations;
    settings.ransacAbsolutePoseMinIterations = tracker.stereoPoseRansacMinIterations;
    settings.ransacMinInlierRatio = tracker.ransacMinInlierRatio;
    return settings;
}

std::unique_ptr<FindPose> FindPose::create(const odometry::Parameters &parameters,
                                           int minimumInliers, bool lowInlierRatio) {
    return create(findPoseSettings(parameters), minimumInliers, lowInlierRatio);
}

// The settings are copied into the object, so the caller's need not outlive this call. The
// consensus estimator is not built until the first solve that has enough correspondences.
std::unique_ptr<FindPose> FindPose::create(const FindPoseSettings &settings, int minimumInliers,
                                           bool lowInlierRatio) {
    return std::make_unique<FindPoseImplementation>(settings, minimumInliers, lowInlierRatio);
}

} // namespace util
