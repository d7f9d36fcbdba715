#include "aft/culling/marginalizers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "least_squares/factors/marginalization_prior.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using slam::VariableId;

void warnMarginalizationFailure() { util::warn("unexpected permanent marginalization failure"); }

// Converts a new prior to square-root form. One that its elimination left
// indefinite loses its negative directions instead of failing the culling
// (which would restart the odometry), with one warning per marginaliser.
bool toSquareRoot(slam::DensePrior &prior, bool &warned) {
    int dropped = 0, negative = 0;
    const int columns = int(prior.matrix.cols());
    if (!prior.toSquareRootForm(&dropped, &negative)) return false;
    if (negative > 0 && !warned) {
        util::warn("the marginalization prior was not positive semi-definite; %d of its %d directions were dropped",
                   dropped, columns);
        warned = true;
    }
    return true;
}

// Creates (or resets) key frame `id` of `target` as a copy of the source's,
// unlinked, with its velocity-and-biases block when the source has one.
slam::KeyFrame &copyKeyFrame(slam::Map &target, const slam::Map &source, int id) {
    slam::KeyFrame &copy = target.addKeyFrame(id);
    copy = source.keyFrame(id, true);
    copy.previous = nullptr;
    if (source.hasKeyFrameImuState(id)) target.createKeyFrameImuState(id) = source.keyFrameImuState(id);
    return copy;
}

void copyCameras(slam::Map &target, const slam::Map &source, bool onlyMissing) {
    for (const auto &[id, camera] : source.cameras()) {
        if (onlyMissing && target.hasCamera(id)) continue;
        camera.assign(target.addCamera(id));
    }
}

// Whether every observation also gives its point's distance: a stereo pair,
// or a depth camera aligned with its image camera. With one camera the
// window's scale is the one the IMU has settled so far, and folding every
// later observation of a long track into a prior whose linearisation never
// moves fixes that scale early; one camera keeps folding only a point's
// first observers. A depth camera that folded only those lost each long
// track's tie to its later key frames, and the window's heading wandered.
bool observesDistance(const slam::Map &map) { return map.cameraCount() >= 2; }

// The FEJ map's copy of a key frame, with its motion record where
// `withMotion` (see FullMarginalizerImpl::keepsMotion).
slam::KeyFrame &copyFejKeyFrame(slam::Map &target, const slam::Map &source, int id, bool withMotion) {
    slam::KeyFrame &copy = copyKeyFrame(target, source, id);
    if (withMotion && source.hasKeyFrameMotion(id)) target.createKeyFrameMotion(id) = source.keyFrameMotion(id);
    return copy;
}

class SimpleMarginalizerImpl final : public mapCullingHelpers::SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters &parameters)
        : settings_(parameters.slam),
          optimizer_(slam::MapOptimizer::create(parameters, slam::MapOptimizer::BACK_END_OWN)) {}

    bool marginalize(slam::Map &map, const slam::KeyFrame &removed, int nextId, int) override {
        const int removedId = removed.id;
        builder_.reset(map).addFixedCameras().addKeyFrame(nextId).addKeyFrame(removedId).build(slice_);
        keep_ = {{VariableId::KEY_FRAME, nextId}};
        if (!optimizer_->marginalize(map, &slice_, keep_, settings_.marginalizationTolerance, prior_)) {
            warnMarginalizationFailure();
            return false;
        }
        // Converted before the old prior goes, so a failure loses nothing.
        if (!toSquareRoot(prior_, warnedIndefinite_)) return false;
        if (map.hasMarginalizationPrior()) map.clearMarginalizationPrior();
        map.removeKeyFrame(removedId, false);
        map.setMarginalizationPrior(prior_, keep_);
        return true;
    }

private:
    const odometry::ParametersSlam &settings_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    std::vector<VariableId> keep_;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
    slam::DensePrior prior_;
    bool warnedIndefinite_ = false;
};

class FullMarginalizerImpl final : public mapCullingHelpers::FullMarginalizer {
public:
    explicit FullMarginalizerImpl(const odometry::Parameters &parameters)
        : settings_(parameters.slam), keepMotion_(!parameters.slam.useSlam),
          optimizer_(slam::MapOptimizer::create(parameters, slam::MapOptimizer::BACK_END_OWN)),
          fej_(slam::Map::create()), search_(slam::MapSearch::create()) {}

    bool marginalize(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) override {
        const int removedId = removed.id;
        stageAdjacent(map, removed, nextId, boundId);
        if (!marginalizeInFejMap(removedId)) {
            rollBack();
            return false;
        }
        // Commit: the constraints now live in the FEJ map only, and the
        // removed key frame's observations are folded into the prior.
        for (const auto &[first, second] : stage_.movedLinks) map.removeLink(first, second);
        // The prior now holds these observations (their points marginalised
        // with the key frame); kept in the map too they would count twice.
        for (const auto &[keyFrameId, pointId] : stage_.copiedObservations) {
            if (map.hasObservation(keyFrameId, pointId)) map.removeObservation(keyFrameId, pointId);
        }
        map.removeKeyFrameObservations(removedId);
        compactFejMap(map);
        fej_->setMarginalizationPrior(prior_, keep_);
        fej_->removeKeyFrame(removedId, false);
        if (map.hasMarginalizationPrior()) map.clearMarginalizationPrior();
        map.setMarginalizationPrior(fej_->marginalizationPrior(), fej_->marginalizationPriorVariables());
        map.removeKeyFrame(removedId, false);
        return true;
    }

    void resetFromMap(slam::Map &map) override {
        fej_->clear();
        if (!map.hasMarginalizationPrior()) return;
        copyCameras(*fej_, map, false);
        int newest = -1;
        const bool withMotion = keepsMotion();
        for (const VariableId &v : map.marginalizationPriorVariables()) {
            copyFejKeyFrame(*fej_, map, v.id, withMotion);
            newest = std::max(newest, v.id);
        }
        fej_->setMarginalizationPrior(map.marginalizationPrior(), map.marginalizationPriorVariables());
        ids_.clear();
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            if (id > newest) break;
            if (!fej_->findKeyFrame(id, false)) ids_.insert(id);
            if (keyFrame.previous && map.hasLink(keyFrame.previous->id, id)) linksToDrop_.emplace_back(keyFrame.previous->id, id);
        }
        for (const auto &[first, second] : linksToDrop_) map.removeLink(first, second);
        linksToDrop_.clear();
        for (int id : ids_) map.removeKeyFrame(id, false);
    }

private:
    // What staging added to the FEJ map, to take it back on failure.
    struct Stage {
        std::vector<int> addedKeyFrames;
        std::vector<std::pair<int, int>> movedLinks;
        // FEJ key frames whose previous pointer staging changed: (id, old previous id or -1).
        std::vector<std::pair<int, int>> relinked;
        absl::flat_hash_set<int> addedMapPoints;
        // Observations of the staged map points by kept key frames: (key frame, map point).
        std::vector<std::pair<int, int>> copiedObservations;
        // Observations staged for map points the FEJ map held before: (key frame, map point).
        std::vector<std::pair<int, int>> heldPointObservations;
        void clear() {
            addedKeyFrames.clear();
            movedLinks.clear();
            relinked.clear();
            addedMapPoints.clear();
            copiedObservations.clear();
            heldPointObservations.clear();
        }
    };

    void stageAdjacent(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) {
        stage_.clear();
        const bool foldHeldPoints = observesDistance(map);
        const bool withMotion = keepsMotion();
        if (fej_->keyFrameCount() == 0) copyCameras(*fej_, map, true);
        // The window keeps measuring its stereo match error; the folds weigh with its latest figures.
        for (const auto &[id, camera] : map.cameras()) {
            if (fej_->hasCamera(id)) fej_->camera(id).matchError = camera.matchError;
        }
        ids_.clear();
        ids_.insert(removed.id);
        if (removed.previous && map.hasLink(removed.previous->id, removed.id)) ids_.insert(removed.previous->id);
        if (nextId != -1 && nextId <= boundId && map.hasLink(removed.id, nextId)) ids_.insert(nextId);
        search_->findNeighborKeyFrames(
            map, removed, [&](int id) { if (id <= boundId) ids_.insert(id); }, 1);
        for (auto it = ids_.begin(); it != ids_.end();) {
            if (fej_->findKeyFrame(*it, false)) ids_.erase(it++);
            else ++it;
        }
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            if (ids_.contains(id)) {
                copyFejKeyFrame(*fej_, map, id, withMotion);
                stage_.addedKeyFrames.push_back(id);
            }
            const slam::KeyFrame *previous = keyFrame.previous;
            if (!previous || !(ids_.contains(id) || ids_.contains(previous->id))) continue;
            if (!map.hasLink(previous->id, id)) continue;
            slam::KeyFrame *fejKeyFrame = fej_->findKeyFrame(id, false);
            slam::KeyFrame *fejPrevious = fej_->findKeyFrame(previous->id, false);
            if (!fejKeyFrame || !fejPrevious) continue;
            stage_.relinked.emplace_back(id, fejKeyFrame->previous ? fejKeyFrame->previous->id : -1);
            fejKeyFrame->previous = fejPrevious;
            fej_->addLink(previous->id, id) = map.link(previous->id, id);
            stage_.movedLinks.emplace_back(previous->id, id);
        }
        // A point the FEJ map already holds was marginalised with the
        // observations of its earlier observers; with a stereo pair, the
        // observations made since (the removed key frame's among them)
        // are folded in the same way, at the point's first estimate, or a
        // long track would hand on only its first key frames.
        for (int pointId : map.keyFrameMapPointIds(removed.id)) {
            const bool held = fej_->hasMapPoint(pointId);
            if (!held) {
                fej_->addMapPoint(pointId) = map.mapPoint(pointId);
                stage_.addedMapPoints.insert(pointId);
            } else if (!foldHeldPoints) {
                continue;
            }
            for (int observer : map.sortedObservingKeyFrames(pointId)) {
                if (!fej_->findKeyFrame(observer, false) || fej_->hasObservation(observer, pointId)) continue;
                fej_->addObservation(observer, pointId) = map.observation(observer, pointId);
                if (held) stage_.heldPointObservations.emplace_back(observer, pointId);
                if (observer != removed.id) stage_.copiedObservations.emplace_back(observer, pointId);
            }
        }
    }

    void rollBack() {
        // A failed square-root conversion comes after the compaction, which
        // has dropped the FEJ map's observations already.
        for (const auto &[keyFrameId, pointId] : stage_.heldPointObservations) {
            if (fej_->hasObservation(keyFrameId, pointId)) fej_->removeObservation(keyFrameId, pointId);
        }
        for (const auto &[first, second] : stage_.movedLinks) fej_->removeLink(first, second);
        for (auto it = stage_.relinked.rbegin(); it != stage_.relinked.rend(); ++it) {
            fej_->keyFrame(it->first, false).previous = it->second < 0 ? nullptr : fej_->findKeyFrame(it->second, false);
        }
        fej_->removeMapPoints(stage_.addedMapPoints);
        for (int id : stage_.addedKeyFrames) fej_->removeKeyFrame(id, false);
        stage_.clear();
    }

    // The new prior over every FEJ key frame but the removed one, in
    // residual form; the FEJ map is not changed.
    bool marginalizeInFejMap(int removedId) {
        builder_.reset(*fej_).addFixedCameras();
        keep_.clear();
        for (const auto &[id, keyFrame] : fej_->keyFrames()) {
            if (id == removedId) continue;
            keep_.push_back({VariableId::KEY_FRAME, id});
            builder_.addKeyFrame(id);
        }
        builder_.addKeyFrame(removedId);
        slam::MapSlice::Builder::MapPointOptions options;
        options.minObservations = 1;
        builder_.addMapPoints(options);
        builder_.build(slice_);
        if (!optimizer_->marginalize(*fej_, &slice_, keep_, settings_.marginalizationTolerance, prior_)) {
            warnMarginalizationFailure();
            return false;
        }
        return toSquareRoot(prior_, warnedIndefinite_);
    }

    // Whether the FEJ map's key frames take their motion records: the window
    // models a key frame's observations with the record's time shift and
    // velocities, and a prior folding them without it holds the camera poses
    // at the key frame's time, not the image's (every rig's estimate drifted
    // down: a depth camera's height error was 2-3x the record's). The window
    // that runs alone only until a SLAM back end joins folds without it: its
    // mono walk lost with it.
    bool keepsMotion() const { return keepMotion_; }

    // Rebuilds the FEJ map without its constraints and observations.
    void compactFejMap(const slam::Map &map) {
        if (!spare_) spare_ = slam::Map::create();
        else spare_->clear();
        const bool withMotion = keepsMotion();
        for (const auto &[id, keyFrame] : fej_->keyFrames()) copyFejKeyFrame(*spare_, *fej_, id, withMotion);
        for (const auto &[id, point] : fej_->mapPoints()) {
            const bool seenInMap = map.hasMapPoint(id) && map.mapPointObservationCount(id) > 0;
            if (seenInMap || fej_->mapPointObservationCount(id) > 0) spare_->addMapPoint(id) = point;
        }
        copyCameras(*spare_, *fej_, false);
        std::swap(fej_, spare_);
    }

    const odometry::ParametersSlam &settings_;
    const bool keepMotion_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    std::unique_ptr<slam::Map> fej_;
    std::vector<VariableId> keep_;
    absl::flat_hash_set<int> ids_;
    std::vector<std::pair<int, int>> linksToDrop_;
    slam::MapSlice slice_;
    std::unique_ptr<slam::MapSearch> search_;
    slam::MapSlice::Builder builder_;
    slam::DensePrior prior_;
    bool warnedIndefinite_ = false;
    std::unique_ptr<slam::Map> spare_;
    Stage stage_;
};

} // namespace

std::unique_ptr<mapCullingHelpers::SimpleMarginalizer>
mapCullingHelpers::SimpleMarginalizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

std::unique_ptr<mapCullingHelpers::FullMarginalizer>
mapCullingHelpers::FullMarginalizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<FullMarginalizerImpl>(parameters);
}

void importMissingMapContent(slam::Map &target, const slam::Map &source) {
    if (&target == &source) return;
    copyCameras(target, source, true);
    for (const auto &[id, point] : source.mapPoints()) {
        if (target.hasMapPoint(id)) continue;
        target.addMapPoint(id) = point;
        if (source.hasMapPointDescriptors(id)) source.copyMapPointDescriptors(id, target);
    }
    for (const auto &[id, keyFrame] : source.keyFrames()) {
        if (target.findKeyFrame(id, false)) continue;
        slam::KeyFrame &copy = copyKeyFrame(target, source, id);
        // The image's timing (learnt time shift, rolling shutter) belongs to
        // the key frame: without it the back end sees each image at the
        // wrong instant.
        if (source.hasKeyFrameMotion(id)) target.createKeyFrameMotion(id) = source.keyFrameMotion(id);
        if (keyFrame.previous) {
            const int previousId = keyFrame.previous->id;
            copy.previous = target.findKeyFrame(previousId, false);
            if (const slam::KeyFrameLink *link = source.findLink(previousId, id)) target.addLink(previousId, id) = *link;
        }
        for (const slam::VioConstraint &entry : source.vioConstraints(id)) target.addVioConstraint(id) = entry;
        for (int pointId : source.keyFrameMapPointIds(id)) {
            if (!target.hasObservation(id, pointId)) target.addObservation(id, pointId) = source.observation(id, pointId);
        }
    }
}

} // namespace aft
