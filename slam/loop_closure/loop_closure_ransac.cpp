/*
 * Filters map-point matches by fitting one camera pose to them: train points give the 3D side, the
 * key frame's observations of the query points give the image side. check() sorts the matches,
 * turns the usable ones into correspondences, hands these to the pose finder and maps the returned
 * inlier indices back to matches. Callers read the outcome from the size of the match list, which
 * is empty after a failure. The working lists are members reused between calls, so calls on one
 * object must not overlap.
 */
#include "slam/loop_closure/loop_closure_ransac.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "robust/find_pose.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

class LoopClosureRansacImpl : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, int seed, DebugPublisher *debugPublisher)
        : settings(parameters.slam), debugPublisher(debugPublisher), random(unsigned(seed)),
          findPose(util::FindPose::create(parameters, int(parameters.slam.loopClosureMinRansacInliers), true)) {}

    void check(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
               Result &result) override {
        // Closest first: the one-to-one pass at the end keeps the first match of a point, so this
        // order lets the smallest distance win. It must precede the loop below, because
        // correspondenceOf is indexed by position in the sorted list.
        std::sort(matches.begin(), matches.end(),
                  [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.valid = false;
        result.correspondences.clear();
        result.poseMatrix.setIdentity();
        result.ransacPoseInverse.setIdentity();
        result.alignedPoseInverse.setIdentity();
        correspondences.clear();
        queryPoints.clear();
        // Maps a match index to its correspondence index, or -1 for a match that gave none. If the
        // second of three matches is skipped, this becomes 0, -1, 1; the pose finder's inlier
        // indices refer to the shorter list.
        correspondenceOf.assign(matches.size(), -1);

        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        for (std::size_t k = 0; k < matches.size(); ++k) {
            const MapPoint &train = map.mapPoint(matches[k].trainIdx);
            const MapPoint &query = map.mapPoint(matches[k].queryIdx);
            const MapPointObservation &observation = map.observation(keyFrame.id, matches[k].queryIdx);
            if (observation.measurements.empty()) throw std::out_of_range("invalid vector subscript");
            const MapPointObservation::Measurement &m = observation.measurements[0];
            if (m.cameraIndex != camera.id) continue;
            Eigen::Vector2d normalized;
            if (!map.camera(m.cameraIndex).model->modelToNormalized(Eigen::Vector2f(m.x, m.y), normalized)) continue;
            robust::FeatureCorrespondence2D3D c;
            c.feature = normalized;
            c.worldPoint = train.position;
            correspondenceOf[k] = int(correspondences.size());
            correspondences.push_back(c);
            queryPoints.push_back(worldToCamera * query.position);
        }

        poseResult = util::FindPoseResult();
        const bool found = findPose->solve(correspondences, queryPoints, worldToCamera.matrix(), &poseResult,
                                           robust::SampleConsensusType::RANSAC);
        // Says that a refinement step succeeded, not that enough inliers were found. It is set
        // before both early returns, so callers must test the number of matches as well.
        result.valid = poseResult.refinedByPnp || poseResult.refinedByAlignment;
        if (debugPublisher) {
            result.refinedByPnp = poseResult.refinedByPnp;
            result.refinedByAlignment = poseResult.refinedByAlignment;
            result.ransacPoseInverse = poseResult.ransacPoseInverse;
            result.alignedPoseInverse = poseResult.alignedPoseInverse;
        }
        if (!found) {
            matches.clear();
            return;
        }
        inliers.clear();
        inliers.insert(poseResult.inliers.begin(), poseResult.inliers.end());
        if (debugPublisher) {
            const util::SE3 estimated = util::SE3::fromMatrix(poseResult.pose);
            // Takes a world point into the camera by the estimated pose, then back to the world
            // through the key frame's present pose; a correct match brings its train point near
            // its query point.
            const util::SE3 correction = keyFrame.pose * camera.pose.inverse() * estimated;
            // Inverted, so this is camera-to-world while result.pose is world-to-camera.
            result.poseMatrix = poseResult.pose.inverse().cast<float>();
            for (std::size_t k = 0; k < matches.size(); ++k) {
                CorrespondenceRecord record;
                const Eigen::Vector3d train = map.mapPoint(matches[k].trainIdx).position;
                record.train = train.cast<float>();
                record.query = map.mapPoint(matches[k].queryIdx).position.cast<float>();
                record.corrected = (correction * train).cast<float>();
                record.inlier = correspondenceOf[k] >= 0 && inliers.contains(correspondenceOf[k]);
                result.correspondences.push_back(record);
            }
        }
        // Counts inliers before duplicates are dropped, so the final list can be shorter than the
        // minimum: with a minimum of 20 and 20 inliers, two sharing a train point leave 19.
        if (poseResult.inliers.size() < std::size_t(settings.loopClosureMinRansacInliers)) {
            matches.clear();
            return;
        }
        result.pose = util::SE3::fromMatrix(poseResult.pose);
        usedIds.clear();
        usedQueryIds.clear();
        std::size_t kept = 0;
        for (std::size_t k = 0; k < matches.size(); ++k) {
            if (correspondenceOf[k] < 0 || !inliers.contains(correspondenceOf[k])) continue;
            const cv::DMatch match = matches[k];
            if (usedIds.contains(match.trainIdx) || usedQueryIds.contains(match.queryIdx)) continue;
            usedIds.insert(match.trainIdx);
            usedQueryIds.insert(match.queryIdx);
            // kept never exceeds k, so this cannot overwrite a match still to be read.
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

private:
    const odometry::ParametersSlam &settings;
    DebugPublisher *debugPublisher;
    std::mt19937 random;
    std::unique_ptr<util::FindPose> findPose;
    std::vector<robust::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> queryPoints;
    std::vector<int> correspondenceOf;
    util::FindPoseResult poseResult;
    absl::flat_hash_set<int> inliers;
    absl::flat_hash_set<int> usedIds;
    absl::flat_hash_set<int> usedQueryIds;
};

} // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(const odometry::Parameters &parameters, int seed,
                                                             DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, seed, debugPublisher);
}

} // namespace slam
