/*
 * Finds an earlier place in the map that the key frame sees again, and the pose that fits it. The
 * public matching methods differ in how they fill candidateIds and seenAgain; match() then reads
 * those members, gathers first matches under the prior pose or by descriptors, and calls verify().
 * There a reprojection search adds matches, a RANSAC filters them, and the key frames observing
 * the survivors collect votes. The matches member is the working set handed along this chain, so
 * each step depends on what the one before left in it. lastRevisitTime carries over and influences
 * later calls.
 */
#include "slam/loop_closure/re_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_point_marks.hpp"
#include "slam/map_points/reprojection_search.hpp"
#include "tracker/descriptors/descriptor_utils.hpp"
#include "tracker/descriptors/descriptors.hpp"

namespace slam {
namespace {

// Key frames sharing this many map points with the key frame form its local map.
constexpr int LOCAL_MAP_MIN_SHARED = 50;
constexpr int MIN_VOTES = 10;
constexpr int RANSAC_SEED = 0;

class ReRecognitionImpl : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : settings(parameters.slam), descriptorBackEnd(Descriptors::create(parameters)),
          search(ReprojectionSearch::create(parameters.slam)),
          ransac(LoopClosureRansac::create(parameters, RANSAC_SEED, debugPublisher)) {}

    void matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryPrior,
                                       bool tryDescriptors, Result &result) override {
        result.matches.clear();
        result.keyFrame = nullptr;
        // The order matters: admitRevisits() takes key frames out of the set that
        // findLocalKeyFrames() builds, and the candidate loop must see the reduced set.
        findLocalKeyFrames(map, keyFrame);
        admitRevisits(map, keyFrame);
        visitedMapPoints.clear();
        const std::vector<int> &own = map.keyFrameMapPointIds(keyFrame.id);
        for (const int m : own) visitedMapPoints.insert(m);

        candidateIds.clear();
        for (const auto &[id, other] : map.keyFrames()) {
            // Ends the whole scan rather than skipping one key frame, which relies on the map
            // listing them oldest first. With a 10 s interval and a key frame at 100 s, those at
            // 80 s and 90 s are read and one at 91 s stops the loop.
            if (std::abs(other.time - keyFrame.time) < minSeconds()) break;
            if (localKeyFrames.contains(id)) continue;
            for (const int m : map.keyFrameMapPointIds(id)) {
                // Only this call's visited points filter candidates.
                if (visitedMapPoints.insert(m)) candidateIds.push_back(m);
            }
        }

        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const Eigen::Vector3d centre = worldToCamera.inverse().translation();
        std::size_t kept = 0;
        for (const int m : candidateIds) {
            // One look-up of the descriptors: a point without any is never seen from here.
            const DescriptorObservationRange descriptors = map.mapPointDescriptors(m);
            if (descriptors.size() == 0) continue;
            const Eigen::Vector3d position = map.mapPoint(m).position;
            Eigen::Vector2f model;
            // The key frame's present pose decides here even if matching goes by descriptors
            // later: a point that does not project under it is no candidate.
            if (!camera.model->rayToModel(worldToCamera * position, model)) continue;
            const Eigen::Vector3f u = (position - centre).normalized().cast<float>();
            bool seenFromHere = false;
            for (const DescriptorObservationView &o : descriptors) {
                const float dot = u.x() * o.key.direction[0] + u.y() * o.key.direction[1] + u.z() * o.key.direction[2];
                // For unit vectors 0.5 is the cosine of 60 degrees, so the point stays if one of
                // its stored directions lies within 60 degrees of the present one.
                if (dot > 0.5f) {
                    seenFromHere = true;
                    break;
                }
            }
            if (seenFromHere) candidateIds[kept++] = m;
        }
        candidateIds.resize(kept);
        findPointsSeenAgain(map, own);
        match(map, keyFrame, camera, tryPrior, tryDescriptors, result);
        // Starts the pause before the next revisit. A failed attempt leaves the time alone, so the
        // next key frame may try again.
        if (result.keyFrame && !revisits.empty()) lastRevisitTime = keyFrame.time;
    }

    void matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) override {
        candidateIds.clear();
        // Entries of an earlier call may still be here, and match() would add them to the new
        // matches.
        seenAgain.clear();
        for (const auto &[id, mapPoint] : map.mapPoints()) {
            if (map.hasMapPointDescriptors(id)) candidateIds.push_back(id);
        }
        match(map, keyFrame, camera, false, true, result);
    }

    bool reservedQuery(int a, int b, int c) override { return search->reservedQuery(a, b, c); }

private:
    double minSeconds() const { return double(settings.proximityDetectionIntervalSeconds); }

    void findLocalKeyFrames(const Map &map, const KeyFrame &keyFrame) {
        shared.clear();
        localKeyFrames.clear();
        for (const int m : map.keyFrameMapPointIds(keyFrame.id)) {
            for (const int k : map.observingKeyFrames(m)) {
                // Equality inserts a key frame once, at its 50th shared point; further points
                // change the count alone.
                if (k != keyFrame.id && ++shared[k] == LOCAL_MAP_MIN_SHARED) localKeyFrames.insert(k);
            }
        }
    }

    // The key frame's own map points that a revisited key frame observes
    // too: the key frame creator already matched them to the old place, so
    // they are matches of their own (query and train the same point).
    void findPointsSeenAgain(const Map &map, const std::vector<int> &own) {
        seenAgain.clear();
        if (revisits.empty()) return;
        for (const int m : own) {
            for (const int k : map.observingKeyFrames(m)) {
                if (std::find(revisits.begin(), revisits.end(), k) != revisits.end()) {
                    // Distance 0 sorts these ahead of matches with a larger distance, so in the
                    // RANSAC's one-to-one pass a point keeps itself in preference to a descriptor
                    // match with another point.
                    seenAgain.emplace_back(m, m, 0.0f);
                    break;
                }
            }
        }
    }

    // A local key frame that no key frame of the last minSeconds before this
    // one saw (shared LOCAL_MAP_MIN_SHARED map points with) is a place left
    // and now seen again: it leaves the local map and becomes a candidate.
    // Walking on along the old path meets such key frames one after the
    // other; one revisit recognised in an interval is enough.
    void admitRevisits(const Map &map, const KeyFrame &keyFrame) {
        revisits.clear();
        if (std::abs(keyFrame.time - lastRevisitTime) < minSeconds()) return;
        for (const int k : localKeyFrames) {
            const KeyFrame *old = map.findKeyFrame(k, true);
            if (!old || keyFrame.time - old->time < minSeconds() || seenRecently(map, keyFrame, k)) continue;
            revisits.push_back(k);
        }
        // Erased in a second loop, since removing an element while iterating over the hash set
        // would invalidate the iterator in use.
        for (const int k : revisits) localKeyFrames.erase(k);
    }

    bool seenRecently(const Map &map, const KeyFrame &keyFrame, int oldId) {
        recentShared.clear();
        for (const int m : map.keyFrameMapPointIds(oldId)) {
            for (const int k : map.observingKeyFrames(m)) {
                // Counting the present key frame would make the answer true each time: the old one
                // is in the local map because the two share that many points.
                if (k == keyFrame.id || k == oldId) continue;
                const KeyFrame *other = map.findKeyFrame(k, true);
                if (!other || keyFrame.time - other->time >= minSeconds()) continue;
                if (++recentShared[k] >= LOCAL_MAP_MIN_SHARED) return true;
            }
        }
        return false;
    }

    // Expects candidateIds and seenAgain to be filled. Tries the key frame's own pose first if
    // asked, and falls through to descriptors when that fails. If nothing is found, the result has
    // a null key frame, no matches and the key frame's unchanged pose.
    void match(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryPrior, bool tryDescriptors,
               Result &result) {
        result.keyFrame = nullptr;
        result.matches.clear();
        result.pose = keyFrame.pose;
        result.status = NONE;
        result.stats = Stats();
        std::uint64_t withDescriptors = 0;
        for (const int m : map.keyFrameMapPointIds(keyFrame.id)) withDescriptors += map.hasMapPointDescriptors(m);
        result.stats.keyFrameMapPoints = withDescriptors;
        result.stats.candidates = candidateIds.size();
        if (candidateIds.empty() && seenAgain.empty()) {
            result.status = NO_CANDIDATES;
            return;
        }
        if (tryPrior) {
            matches.assign(seenAgain.begin(), seenAgain.end());
            if (verify(map, keyFrame, camera, keyFrame.pose, result)) {
                result.foundWithPrior = true;
                return;
            }
        }
        if (tryDescriptors) {
            result.foundWithPrior = false;
            matches.clear();
            descriptorBackEnd->utils().matchKeyFrameMapPoints(map, keyFrame.id, candidateIds, matches,
                                                              settings.maxDescriptorDistance);
            matches.insert(matches.end(), seenAgain.begin(), seenAgain.end());
            result.stats.descriptorMatches = matches.size();
            ransac->check(map, keyFrame, camera, matches, result.ransacResult);
            result.stats.descriptorInliers = matches.size();
            // check() empties the list on failure and may drop duplicates on success, so the
            // remaining size decides. The inliers stay in matches as the seeds that verify()
            // extends.
            if (matches.size() >= std::size_t(settings.loopClosureMinRansacInliers)) {
                // The RANSAC pose maps the world into the camera; the key frame's body follows.
                verify(map, keyFrame, camera, bodyPose(result.ransacResult.pose, camera), result);
                return;
            }
            result.status = TOO_FEW_DESCRIPTOR_INLIERS;
        }
    }

    // The key frame's body-to-world pose of a world-to-camera pose.
    static util::SE3 bodyPose(const util::SE3 &worldToCamera, const Camera &camera) {
        // Solves worldToCamera = camera.pose * pose.inverse() for the body pose. With shifts along
        // one axis, a body at 5 and a camera pose of 1 give 1 - 5 = -4, and back 4 + 1 = 5.
        return worldToCamera.inverse() * camera.pose;
    }

    // Needs seed matches in the matches member and a body-to-world pose to search under. The
    // result's key frame, pose and matches are written after the last test has passed; a failure
    // changes just the status, the counts and the RANSAC results.
    bool verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &pose,
                Result &result) {
        searchByReprojection(map, keyFrame, pose, camera);
        matches.insert(matches.end(), reprojectionMatches.begin(), reprojectionMatches.end());
        result.stats.reprojectionMatches = matches.size();
        if (matches.size() < std::size_t(settings.reRecognitionMinMatches)) {
            result.status = TOO_FEW_REPROJECTION_MATCHES;
            return false;
        }
        ransac->check(map, keyFrame, camera, matches, result.workingRansacResult);
        result.stats.poseInliers = matches.size();
        if (matches.size() < std::size_t(settings.reRecognitionMinInliers) || !result.workingRansacResult.valid) {
            result.status = POSE_RANSAC_FAILED;
            return false;
        }
        const util::SE3 accepted = bodyPose(result.workingRansacResult.pose, camera);
        result.ransacResult = result.workingRansacResult;
        const KeyFrame *best = vote(map, keyFrame, result);
        if (!best) {
            result.status = TOO_FEW_VOTES;
            return false;
        }
        result.keyFrame = best;
        result.pose = accepted;
        result.matches = matches;
        return true;
    }

    // Gives the search one entry per descriptor of an own point, then turns its answers from entry
    // indices back into map-point ids. If point 7 fills entries 0 to 2 and train point 40 matches
    // entries 0 and 2, both become the pair 7 and 40, and the second is dropped.
    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const util::SE3 &pose, const Camera &camera) {
        keyPoints.clear();
        excludedMapPoints.clear();
        for (const MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            if (observation.measurements.empty() || observation.measurements[0].cameraIndex != camera.id) continue;
            const int m = observation.mapPointId;
            // Recorded for the filter passed to the search, so that a point this camera already
            // observes is not searched for again. This matters after matchAllMapPoints(), whose
            // candidates can include the key frame's own points.
            excludedMapPoints.insert(m);
            Eigen::Vector2f pixel;
            const auto &measurement = observation.measurements[0];
            if (!camera.model->modelToPixel(Eigen::Vector2f(measurement.x, measurement.y), pixel)) {
                pixel = Eigen::Vector2f(-1.0f, -1.0f);
            }
            for (const DescriptorObservationView &o : map.mapPointDescriptors(m)) {
                KeyPointWithDescriptorObservation entry;
                entry.x = pixel.x();
                entry.y = pixel.y();
                entry.keyPointIndex = m;
                entry.observation = o;
                keyPoints.push_back(entry);
            }
        }
        // A copy carries the trial pose, so the caller's key frame keeps its own.
        hypothesis = keyFrame;
        hypothesis.pose = pose;
        search->searchByReprojection(
            map, hypothesis, camera, candidateIds, keyPoints,
            [&](const MapPoint &p) { return !excludedMapPoints.contains(p.id); }, false, reprojectionMatches);
        seenPairs.clear();
        std::size_t kept = 0;
        for (const cv::DMatch &match : reprojectionMatches) {
            const int query = keyPoints.at(std::size_t(match.queryIdx)).keyPointIndex;
            if (!seenPairs.emplace(match.trainIdx, query).second) continue;
            cv::DMatch rewritten = match;
            rewritten.queryIdx = query;
            reprojectionMatches[kept++] = rewritten;
        }
        reprojectionMatches.resize(kept);
    }

    const KeyFrame *vote(const Map &map, const KeyFrame &keyFrame, Result &result) {
        votes.clear();
        for (const cv::DMatch &match : matches) {
            for (const int k : map.observingKeyFrames(match.trainIdx)) {
                if (k == keyFrame.id) continue;
                const KeyFrame *other = map.findKeyFrame(k, true);
                if (other && std::abs(other->time - keyFrame.time) >= minSeconds()) ++votes[k];
            }
        }
        int bestId = -1, bestCount = 0;
        for (const auto &[id, count] : votes) {
            // The map iterates by ascending id and the comparison is strict, so a tie goes to the
            // lowest id: with 12 votes each, key frame 4 beats key frame 9.
            if (count > bestCount) {
                bestId = id;
                bestCount = count;
            }
        }
        result.stats.bestVotes = std::uint64_t(bestCount);
        if (bestId < 0 || bestCount < MIN_VOTES) return nullptr;
        const KeyFrame &best = map.keyFrame(bestId, true);
        // Measured from the pose the key frame came in with, not from the re-recognised one.
        result.stats.bestKeyFrameDistance = (best.pose.translation() - keyFrame.pose.translation()).norm();
        return &best;
    }

    const odometry::ParametersSlam &settings;
    std::unique_ptr<Descriptors> descriptorBackEnd;
    std::unique_ptr<ReprojectionSearch> search;
    std::unique_ptr<LoopClosureRansac> ransac;
    // The tie rule in vote() depends on this container's ordering; a hash map would make the
    // winner of a tie arbitrary.
    std::map<int, int> votes;
    absl::flat_hash_map<int, int> shared;
    MapPointMarks excludedMapPoints;
    MapPointMarks visitedMapPoints;
    absl::flat_hash_set<int> localKeyFrames;
    std::vector<int> revisits;
    double lastRevisitTime = -std::numeric_limits<double>::infinity();
    std::vector<cv::DMatch> seenAgain;
    absl::flat_hash_map<int, int> recentShared;
    absl::flat_hash_set<std::pair<int, int>> seenPairs;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    std::vector<int> candidateIds;
    KeyFrame hypothesis;
    std::vector<cv::DMatch> matches;
    // queryIdx is an index into keyPoints until searchByReprojection() rewrites it to a map-point
    // id.
    std::vector<cv::DMatch> reprojectionMatches;
};

} // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &parameters,
                                                     DebugPublisher *debugPublisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

} // namespace slam
