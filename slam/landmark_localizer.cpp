/*
 * Ties the map to known tags in two stages. Until the first success, localize() waits for enough
 * detections across the map and uses alignToFirstTag() to give the optimiser a close starting
 * point; afterwards it goes straight to the optimiser. Failed optimisations build a streak that
 * shouldReset() reports and clears.
 */
#include "slam/landmark_localizer.hpp"

#include <cstdint>
#include <vector>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class LandmarkLocalizerImpl : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::ParametersSlam &parameters, LoopClosureOptimizer *optimizer)
        : parameters(parameters), optimizer(optimizer) {
        TERVALO_CHECK(optimizer);
    }

    bool isLocalized() const override { return localized; }

    bool localize(Map &map) override {
        KeyFrame *latest = map.latestKeyFrame();
        TERVALO_CHECK(latest);
        // Without a known tag in the latest key frame there is nothing new to fit, so the call
        // returns without touching the failure streak.
        if (knownDetections(map, latest->id) == 0) return false;
        bool moved = false;
        if (!localized) {
            std::size_t total = 0;
            for (const auto &[id, keyFrame] : map.keyFrames()) total += knownDetections(map, id);
            // Detections add up over the key frames: with a minimum of 5, two key frames with two
            // known tags each still wait. Waiting is not counted as a failure.
            if (total < parameters.landmarkMinObservations) return false;
            moved = alignToFirstTag(map, *latest);
        }
        LoopClosureOptimizer::Stats stats;
        if (!optimizer->optimizeLandmarkLoopClosure(map, nullptr, stats)) {
            // restore() reads copies made by alignToFirstTag(), so it may run only after a move in
            // this same call.
            if (moved) restore(map, *latest);
            ++failureCount;
            return false;
        }
        failureCount = 0;
        localized = true;
        return true;
    }

    // With a limit of 3, the third consecutive failure makes this true once, and three more are
    // needed for the next. An empty map returns false and keeps the streak.
    bool shouldReset(const Map &map) override {
        if (map.keyFrameCount() == 0) return false;
        const unsigned limit = parameters.landmarkLocalizationInterval;
        if (limit == 0 || failureCount < limit) return false;
        failureCount = 0;
        return true;
    }

private:
    // Detections of tags that the definition lists (those get a pose).
    static std::size_t knownDetections(const Map &map, int keyFrameId) {
        std::size_t count = 0;
        for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrameId)) {
            count += observation.hasPose;
        }
        return count;
    }

    // Moves the map (key frames and map points alike) so that the latest key
    // frame's body sits where its first tag detection puts it.
    bool alignToFirstTag(Map &map, KeyFrame &latest) {
        const auto observations = map.keyFrameLandmarkObservations(latest.id);
        if (observations.begin() == observations.end()) return false;
        const LandmarkObservation &first = *observations.begin();
        // Only the first detection is tried; if its tag is not in the map, nothing moves and the
        // optimiser starts from the current poses.
        if (!map.hasLandmark(first.tagId)) return false;
        // Read from right to left, the chain goes from body to camera, camera to tag and tag to
        // map.
        const util::SE3 body = map.landmark(first.tagId).pose * first.pose * map.camera(first.cameraIndex).pose;
        const util::SE3 correction = body * latest.pose.inverse();

        savedLatest = latest.pose;
        savedKeyFrames.clear();
        savedPoints.clear();
        latest.pose = (correction * latest.pose).normalized();
        for (auto &[id, keyFrame] : map.keyFrames()) {
            savedKeyFrames.push_back(keyFrame.pose);
            keyFrame.pose = correction * keyFrame.pose;
        }
        for (auto &[id, point] : map.mapPoints()) {
            savedPoints.push_back(point.position);
            point.position = correction * point.position;
        }
        return true;
    }

    // Values go back by iteration position, not by id, so the map must hold the same entries in
    // the same order as when they were saved.
    void restore(Map &map, KeyFrame &latest) {
        latest.pose = savedLatest;
        std::size_t k = 0;
        for (auto &[id, keyFrame] : map.keyFrames()) keyFrame.pose = savedKeyFrames.at(k++);
        std::size_t p = 0;
        for (auto &[id, point] : map.mapPoints()) point.position = savedPoints.at(p++);
    }

    const odometry::ParametersSlam &parameters;
    LoopClosureOptimizer *optimizer;
    std::uint64_t failureCount = 0;
    bool localized = false;
    util::SE3 savedLatest;
    std::vector<util::SE3> savedKeyFrames;
    std::vector<Eigen::Vector3d> savedPoints;
};

} // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(const odometry::ParametersSlam &parameters,
                                                             LoopClosureOptimizer *optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

} // namespace slam
