#include "slam/optimization/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core/types.hpp>

#include "config/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(Deduplicator *deduplicator, const odometry::Parameters &parameters,
                             DebugPublisher *publisher)
        : settings_(parameters.slam), optimizer_(MapOptimizer::create(parameters, MapOptimizer::BACK_END_CERES)),
          deduplicator_(deduplicator), publisher_(publisher), working_(Map::create()) {
        update_.source = working_.get();
    }

    bool optimizeLandmarkLoopClosure(Map &map, const void *, Stats &stats) override {
        builder_.reset(map).addFixedCameras().addAllKeyFrames(true);
        builder_.build(slice_);
        copySliceToMap(slice_, map, *working_);
        return optimizeAndCheck(map, *working_, slice_, true, stats, "Landmark: ");
    }

    bool optimizeLoopClosure(Map &map, KeyFrame &current, const int &targetKeyFrameId, const util::SE3 *icpPose,
                             const std::vector<std::pair<int, int>> &matches, bool apply, int maxIdGap,
                             Stats &stats) override {
        const std::string label = icpPose ? "ICP:    " : "Sparse: ";
        if (publisher_) stats.attempted = true;
        collectChain(map, current, targetKeyFrameId, maxIdGap, label);
        const std::size_t n = chain_.size();
        if (publisher_) stats.chainLength = static_cast<std::int64_t>(n);
        if (n < 2) return false;
        const KeyFrame *end = chain_.back();
        chain_.pop_back();
        if (n < settings_.loopClosureMinChainKeyFrames && apply) return false;

        buildSlice(map, current, targetKeyFrameId, end, icpPose != nullptr);
        if (!icpPose) addMatchedMapPoints(map, current, matches);
        if (icpPose) working_->keyFrame(current.id, true).pose = *icpPose;

        if (!optimizeAndCheck(map, *working_, slice_, apply, stats, label)) return false;
        // Check only: the map stays as it was.
        if (settings_.slamFlagA) return true;
        if (icpPose && apply) current.pose = *icpPose;
        if (!matches.empty()) {
            std::vector<cv::DMatch> pairs;
            for (const auto &[currentPoint, oldPoint] : matches) pairs.emplace_back(oldPoint, currentPoint, 0.0f);
            deduplicator_->mergeMapPoints(map, pairs);
        }
        return true;
    }

private:
    void collectChain(Map &map, KeyFrame &current, int target, int maxIdGap, const std::string &label) {
        chain_.clear();
        KeyFrame *k = &current;
        while (true) {
            chain_.push_back(k);
            KeyFrame *p = k->previous;
            if (!p) util::throwError("%sdetached loop closure", label.c_str());
            if (!map.hasLink(p->id, k->id)) return;
            // A key frame that already closed a loop ends the chain: its part
            // of the map was just re-optimised and its loop edge ties it to
            // the old map, so solving that lap again only bends it.
            if (p->id == target || (maxIdGap > 0 && k->id > p->id + maxIdGap) ||
                !map.loopClosures(p->id).empty()) {
                chain_.push_back(p);
                return;
            }
            k = p;
        }
    }

    void buildSlice(Map &map, const KeyFrame &current, int target, const KeyFrame *end, bool currentFixed) {
        builder_.reset(map).addFixedCameras();
        if (currentFixed) builder_.addFixedKeyFrame(current.id);
        if (!builder_.hasKeyFrame(target)) builder_.addFixedKeyFrame(target);
        if (end->id != target && !builder_.hasKeyFrame(end->id)) builder_.addFixedKeyFrame(end->id);
        for (const KeyFrame *k : chain_) builder_.addKeyFrameIfMissing(k->id);
        for (const KeyFrame *k : chain_) {
            for (const auto &[otherId, link] : map.loopClosures(k->id)) {
                if (!builder_.hasKeyFrame(otherId)) builder_.addFixedKeyFrame(otherId);
            }
        }
        builder_.build(slice_);
        copySliceToMap(slice_, map, *working_);
    }

    // The old map points of the matches join the working map free, observed
    // by every key frame that saw them: the chain's as free variables (the
    // current one through its own matched point), the others held fixed. A
    // point was triangulated once and never refined (no bundle adjustment by
    // default): held exact, a few centimetres of its error moved the whole
    // chain; held by the recognised key frame alone, a point slid along that
    // key frame's ray and let the drift stand. With all the observations
    // that placed it, each point weighs in as its own geometry allows.
    void addMatchedMapPoints(const Map &map, const KeyFrame &current, const std::vector<std::pair<int, int>> &matches) {
        for (const auto &[currentPoint, oldPoint] : matches) {
            if (!working_->hasMapPoint(oldPoint)) {
                working_->addMapPoint(oldPoint).position = map.mapPoint(oldPoint).position;
                slice_.variables.push_back({VariableId::MAP_POINT, oldPoint});
            }
            for (const int id : map.sortedObservingKeyFrames(oldPoint)) {
                if (!working_->findKeyFrame(id, true)) addFixedObserver(map, id);
                if (slice_.isFixed({VariableId::KEY_FRAME, id})) copyObservation(map, id, oldPoint, oldPoint);
            }
            for (const KeyFrame *s : chain_) {
                if (slice_.isFixed({VariableId::KEY_FRAME, s->id})) continue;
                copyObservation(map, s->id, s->id == current.id ? currentPoint : oldPoint, oldPoint);
            }
        }
    }

    // An old key frame outside the slice, held fixed with only its
    // observations of the matched points (no links, no priors).
    void addFixedObserver(const Map &map, int keyFrameId) {
        KeyFrame &copy = working_->addKeyFrame(keyFrameId);
        copy = map.keyFrame(keyFrameId, true);
        copy.previous = nullptr;
        slice_.variables.push_back({VariableId::KEY_FRAME, keyFrameId});
        slice_.setFixed({VariableId::KEY_FRAME, keyFrameId}, true);
    }

    // Key frame keyFrameId's observation of map point `observed`, as one of `point` in the working map.
    void copyObservation(const Map &map, int keyFrameId, int observed, int point) {
        if (working_->hasObservation(keyFrameId, point)) return;
        const MapPointObservation *source = map.findObservation(keyFrameId, observed);
        if (!source) return;
        MapPointObservation &copy = working_->addObservation(keyFrameId, point);
        copy = *source;
        copy.mapPointId = point;
    }

    bool optimizeAndCheck(Map &map, Map &working, const MapSlice &slice, bool apply, Stats &stats,
                          const std::string &label) {
        for (const auto &[id, keyFrame] : working.keyFrames()) {
            working.removeVioConstraintsOfKind(id, VioConstraint::KIND_POSE_PRIOR);
        }
        if (optimizer_->optimize(working, &slice) == ProblemAdapter::SOLVE_FAILED) {
            if (publisher_) stats.solveFailed = true;
            return false;
        }
        if (!tiltKept(map, working, slice, stats)) return false;
        if (!checkOdometryLinksAreValid(working, *optimizer_, label)) {
            if (publisher_) stats.odometryCheckFailed = true;
            return false;
        }
        if (settings_.useLandmarks) {
            int agreeing = 0;
            optimizer_->classifyLandmarkOutliers(working, [&](int, int, int, bool outlier) { agreeing += !outlier; });
            if (agreeing < int(settings_.landmarkMinObservations)) return false;
        }
        if (settings_.slamFlagA) return true;
        update_.target = &map;
        if (apply) applySliceResults(slice, update_);
        return true;
    }

    // The down direction of every optimised key frame, seen from the body,
    // against the odometry's; a NaN counts as a failure.
    bool tiltKept(const Map &map, const Map &working, const MapSlice &slice, Stats &stats) const {
        const Eigen::Vector3f down(0.0f, 0.0f, -1.0f);
        float cosine = 1.0f;
        for (const auto &[id, keyFrame] : working.keyFrames()) {
            if (slice.isFixed({VariableId::KEY_FRAME, id})) continue;
            const Eigen::Vector3f optimised =
                keyFrame.pose.rotation().cast<float>().toRotationMatrix().transpose() * down;
            const Eigen::Vector3f odometry =
                map.keyFrame(id, true).vioPose.rotation().cast<float>().toRotationMatrix().transpose() * down;
            const float dot = optimised.dot(odometry);
            if (std::isnan(dot)) {
                cosine = dot;
                break;
            }
            cosine = std::min(cosine, dot);
        }
        const double angle = std::acos(std::clamp(double(cosine), -1.0, 1.0)) * DEGREES_PER_RADIAN;
        stats.maxTiltChangeDegrees = std::isnan(cosine) ? std::nan("") : angle;
        return !std::isnan(cosine) && angle <= settings_.loopClosureMaxTiltDegrees;
    }

    const odometry::ParametersSlam &settings_;
    const std::unique_ptr<MapOptimizer> optimizer_;
    Deduplicator *deduplicator_;
    DebugPublisher *publisher_;
    std::vector<KeyFrame *> chain_;
    MapSlice slice_;
    const std::unique_ptr<Map> working_;
    SliceUpdate update_;
    MapSlice::Builder builder_;
};

} // namespace

bool checkOdometryLinksAreValid(const Map &map, MapOptimizer &optimizer, const std::string &) {
    int invalid = 0;
    optimizer.checkOdometryLinks(map, [&](int, int, bool valid) { invalid += !valid; });
    return invalid == 0;
}

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(Deduplicator *deduplicator,
                                                                   const odometry::Parameters &parameters,
                                                                   DebugPublisher *publisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, publisher);
}

} // namespace slam
