/*
 * Each run follows one path: reset the builder, pick key frames, map points and cameras, check
 * that enough of them remain, build the slice, solve it and clean the map. The runs differ in how
 * they pick and in what stays fixed, and all but a build-only global run end in the same solve and
 * clean step. The builder, the slice and the scratch sets are members shared by the runs, so each
 * run clears what it uses first. A run that stops at the size check leaves the earlier slice in
 * place, while the builder already holds the new selection.
 */
#include "slam/optimization/bundle_adjuster.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

// VIO BA drops map points that fewer key frames of its slice observe.
constexpr int VIO_BA_MIN_OBSERVATIONS = 2;

// Squared metres order the same way as metres, so comparisons can skip the square root.
float squaredDistance(const KeyFrame &a, const KeyFrame &b) {
    return static_cast<float>((a.pose.translation() - b.pose.translation()).squaredNorm());
}

class BundleAdjusterImpl final : public BundleAdjuster {
public:
    // Keeps a reference into the parameters instead of a copy, and squares the triangulation
    // distance once so that cleaning can compare squared lengths.
    explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
        : settings_(parameters.slam),
          maxSquaredDistance_(parameters.odometry.maxTriangulationDistance *
                              parameters.odometry.maxTriangulationDistance),
          optimizer_(MapOptimizer::create(parameters, MapOptimizer::BACK_END_AUTOMATIC)),
          search_(MapSearch::create()) {
        update_.translationThreshold = 0.0f;
        update_.rotationThresholdDegrees = 0.0f;
        update_.moveRigidly = true;
    }

    Status localBundleAdjustment(Map &map, int anchor, const ScoreFunction &score) override {
        start("local BA");
        if (!settings_.localBaEnabled) return NOT_IMPROVED;
        const std::size_t window = settings_.localBaWindow;
        // A map that fits in the window would leave no older key frame to hold fixed, so the
        // global run takes over and its kind replaces "local BA" in the summary.
        if (map.keyFrameCount() <= window) return globalBundleAdjustment(map);

        builder_.reset(map);
        selectCameras(map);
        const KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
        covisible_.clear();
        selected_.clear();
        search_->findNeighborKeyFrames(map, newest, [this](int id) { covisible_.insert(id); }, 1);

        std::size_t fixedCount = 0;
        std::size_t i = 0;
        // Walks from newest to oldest: the key frames in the window are free and bring their map
        // points, and the first one past it is fixed and brings none. With window 3 and ids 10, 9,
        // 8, 7, the first three are free and 7 is fixed; with anchor 9 the walk fixes 8 and stops.
        // Each visited id leaves the covisible set so that it cannot be picked again below.
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            covisible_.erase(id);
            selected_.push_back(&keyFrame);
            // The i != 0 test keeps the anchor from fixing the newest key frame, even when its id
            // is below the anchor.
            if (i >= window || (id < anchor && i != 0)) {
                builder_.addFixedKeyFrame(id);
                fixedCount = 1;
                break;
            }
            builder_.addKeyFrame(id).addMapPointsOfKeyFrame(id);
            ++i;
        }

        const std::size_t wanted = settings_.localBaFixedKeyFrames;
        // Each pass moves one id from the candidates to the fixed ones, so the sum tested below
        // stays constant and one branch serves the whole loop. With 3 wanted, 1 fixed and 4
        // candidates, the sum is 5: the first pick is the nearest to the newest (count 1), the
        // second the farthest from the selection (count 2). If all candidates fit, their order
        // does not matter and the smallest id goes first.
        while (fixedCount < wanted && !covisible_.empty()) {
            int chosen = *covisible_.begin();
            if (fixedCount + covisible_.size() > wanted) chosen = bestCandidate(map, newest, fixedCount % 2 == 1);
            builder_.addFixedKeyFrame(chosen);
            covisible_.erase(chosen);
            selected_.push_back(&map.keyFrame(chosen, false));
            ++fixedCount;
        }

        if (score) builder_.keepBestMapPoints(settings_.baMaxMapPoints, score);
        // Removing weakly observed points can only lower this count, so a selection that is
        // already too small stops here.
        if (builder_.mapPointCount() < settings_.baMinMapPoints) return NOT_IMPROVED;
        builder_.removeWeaklyObservedMapPoints(static_cast<int>(settings_.baMinObservations));
        if (!admitted()) return NOT_IMPROVED;
        builder_.build(slice_);
        return solveAndClean(map, true);
    }

    Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds, const ScoreFunction &score,
                               float trackBound) override {
        // Tested before start() so that the global run writes its own summary; the track bound is
        // not passed on, and that run judges with 0.
        if (fixedKeyFrameIds.empty() && !map.hasMarginalizationPrior()) return globalBundleAdjustment(map);
        start("VIO BA");
        // Must follow start(), which sets the bound to zero.
        trackBound_ = trackBound;
        listed_.clear();
        builder_.reset(map);
        selectCameras(map);
        for (int id : fixedKeyFrameIds) {
            builder_.addFixedKeyFrame(id);
            listed_.insert(id);
        }
        int oldest = -1;
        // Listed key frames are skipped, so a map point that only they observe does not enter. The
        // last id stored is the oldest free one: for 9, 8, 7, 6 with 8 listed, it is 6.
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            if (listed_.contains(id)) continue;
            builder_.addKeyFrame(id).addMapPointsOfKeyFrame(id);
            oldest = id;
        }
        if (score) builder_.keepBestMapPoints(settings_.baMaxMapPoints, score);
        builder_.removeWeaklyObservedMapPoints(VIO_BA_MIN_OBSERVATIONS);
        if (!admitted()) return NOT_IMPROVED;
        builder_.build(slice_);
        // Without fixed key frames the oldest optimised one holds the gauge
        // (none when no key frame was optimised).
        if (fixedKeyFrameIds.empty()) {
            slice_.anchorKeyFrameId = oldest;
            slice_.fixAnchorOrientation = false;
        }
        return solveAndClean(map, false);
    }

    Status globalBundleAdjustment(Map &map) override { return global(map, false); }

    Status loopClosureBundleAdjustment(Map &map, const KeyFrame &loopClosureKeyFrame) override {
        start("loop closure BA post");
        builder_.reset(map);
        builder_.addFixedCameras();
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            // Comes before the loop closure test, so the fixed key frame also brings its map
            // points, unlike the fixed ones of the local run.
            builder_.addMapPointsOfKeyFrame(id);
            if (id == loopClosureKeyFrame.id) {
                builder_.addFixedKeyFrame(id);
                break;
            }
            builder_.addKeyFrame(id);
        }
        builder_.removeWeaklyObservedMapPoints(static_cast<int>(settings_.baMinObservations));
        if (!admitted()) return NOT_IMPROVED;
        builder_.build(slice_);
        return solveAndClean(map, true);
    }

    // One way: nothing in this class sets the flag back.
    void releaseGauge() override { gaugeReleased_ = true; }

    // Membership is read from the builder and fixedness from the slice, so after a run that
    // stopped before build() the answers can belong to different runs.
    bool containsMapPoint(int id) const override { return builder_.hasMapPoint(id); }
    bool isMapPointFixed(int id) const override { return slice_.isFixed({VariableId::MAP_POINT, id}); }
    bool containsKeyFrame(int id) const override { return builder_.hasKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return slice_.isFixed({VariableId::KEY_FRAME, id}); }
    bool isGaugeKeyFrame(int id) const override { return id == slice_.anchorKeyFrameId; }

    void afterOptimizeMap(const char *) override {}
    MapOptimizer *getMapOptimizer() override { return optimizer_.get(); }

    const MapSlice &buildGlobalSlice(Map &map) override {
        // This path skips finish(), so the summary is reset and keeps NOT_IMPROVED even when the
        // slice was built.
        global(map, true);
        return slice_;
    }

    const Summary &lastRun() const override { return summary_; }

private:
    // Every run but the VIO one judges single observations only.
    void start(const char *kind) {
        // Presetting NOT_IMPROVED lets the early returns skip finish(); cost and judged
        // observations take their defaults, -1 and 0.
        summary_ = {kind, NOT_IMPROVED, 0, 0};
        trackBound_ = 0.0f;
    }

    Status finish(Status status) {
        summary_.status = status;
        return status;
    }

    Status global(Map &map, bool buildOnly) {
        start("global BA");
        // Relative measurements leave the whole map free to shift, so the oldest key frame is
        // held, unless the gauge was released or the map has a marginalisation prior or landmarks.
        const bool gaugeFromOldest = !gaugeReleased_ && !map.hasMarginalizationPrior() && map.landmarkCount() == 0;
        builder_.reset(map);
        selectCameras(map);
        int gauge = -1;
        bool first = true;
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            builder_.addKeyFrame(id);
            if (first && gaugeFromOldest) {
                // With an IMU state in use, gravity makes roll and pitch observable, so the key
                // frame only becomes the slice's anchor; otherwise its whole pose is fixed.
                if (map.hasKeyFrameImuState(id) && !settings_.slamVisualOnly) {
                    gauge = id;
                } else {
                    builder_.setKeyFrameFixed(id, true);
                }
            }
            first = false;
        }
        MapSlice::Builder::MapPointOptions options;
        options.minObservations = settings_.baMinObservations;
        builder_.addMapPoints(options);
        if (!admitted()) return NOT_IMPROVED;
        builder_.build(slice_);
        // Set after build(), which fills the slice.
        slice_.anchorKeyFrameId = gauge;
        // The gauge key frame's position is held; a gauge-fix term holds its yaw.
        slice_.fixAnchorOrientation = false;
        if (buildOnly) return IMPROVED;
        return solveAndClean(map, true);
    }

    // Cameras are optimised once the map is large enough, except those listed fixed.
    void selectCameras(const Map &map) {
        const std::vector<int> &fixed = settings_.fixedCameraIds;
        if (map.keyFrameCount() < settings_.cameraOptimizationMinKeyFrames) {
            builder_.addFixedCameras();
        } else if (fixed.empty() || fixed.front() == -1) {
            builder_.addVariableCameras();
        } else {
            builder_.addCameras(fixed);
        }
    }

    // Both bounds are inclusive. Call it before build(), so that a refused selection leaves the
    // slice alone.
    bool admitted() const {
        return builder_.keyFrameCount() >= settings_.baMinKeyFrames &&
               builder_.mapPointCount() >= settings_.baMinMapPoints;
    }

    // Odd fixed counts take the candidate nearest to the newest key frame,
    // even ones the candidate farthest from every selected key frame; the
    // smallest id wins ties.
    int bestCandidate(const Map &map, const KeyFrame &newest, bool nearestToNewest) const {
        // The negative id makes the first candidate win outright, so the initial score of 0 is
        // never compared. Returns -1 when there are no candidates; the caller's loop condition
        // rules that out.
        int best = -1;
        float bestScore = 0.0f;
        for (int id : covisible_) {
            const KeyFrame &candidate = map.keyFrame(id, false);
            float score;
            if (nearestToNewest) {
                score = squaredDistance(candidate, newest);
            } else {
                score = std::numeric_limits<float>::infinity();
                // A candidate scores by its closest selected key frame. With selected ones at 0
                // and 10 on a line, a candidate at 4 scores 16 and one at 13 scores 9, so 4 wins
                // and the fixed key frames spread out.
                for (const KeyFrame *selected : selected_) score = std::min(score, squaredDistance(candidate, *selected));
            }
            const bool better = nearestToNewest ? score < bestScore : score > bestScore;
            if (best < 0 || better) {
                best = id;
                bestScore = score;
            }
        }
        return best;
    }

    Status solveAndClean(Map &map, bool applyResults) {
        const int status = optimizer_->optimize(map, &slice_);
        // Returns before applying or cleaning, so outliers are not judged against a failed solve.
        if (status == FAILED) return finish(FAILED);
        summary_.cost = optimizer_->lastSolveCost();
        if (applyResults) {
            update_.source = &map;
            update_.target = &map;
            update_.translationThreshold = 0.0f;
            update_.rotationThresholdDegrees = 0.0f;
            update_.moveRigidly = false;
            applySliceResults(slice_, update_);
        }
        // Runs after the results are applied, so that the geometry test sees the updated poses and
        // points. A solve without improvement is cleaned too.
        removeOutliersAndUpdateDepths(map);
        return finish(status == IMPROVED ? IMPROVED : NOT_IMPROVED);
    }

    // Works in three passes: remove outlier observations, test the geometry of the slice's
    // remaining map points, then delete points. Deletion waits until the end because the middle
    // pass holds references to observations.
    void removeOutliersAndUpdateDepths(Map &map) {
        touched_.clear();
        geometryFailed_.clear();
        optimizer_->classifyReprojectionOutlierTracks(map, trackBound_, [&](int keyFrameId, int mapPointId, int,
                                                                             bool outlier) {
            ++summary_.judgedObservations;
            if (!outlier) return;
            map.removeObservation(keyFrameId, mapPointId);
            touched_.insert(mapPointId);
            ++summary_.removedObservations;
        });

        std::vector<int> observers;
        for (const VariableId &v : slice_.variables) {
            if (v.kind != VariableId::MAP_POINT || !map.hasMapPoint(v.id)) continue;
            const Eigen::Vector3d point = map.mapPoint(v.id).position;
            observers = map.sortedObservingKeyFrames(v.id);
            for (int keyFrameId : observers) {
                const util::SE3 worldToBody = map.keyFrame(keyFrameId, true).pose.inverse();
                MapPointObservation &observation = map.observation(keyFrameId, v.id);
                // Only the first measurement sets the depth, since an observation stores a single
                // one; if that measurement fails the test, the old depth stays.
                bool firstEntry = true;
                for (const MapPointObservation::Measurement &m : observation.measurements) {
                    const Eigen::Vector3d c = map.camera(m.cameraIndex).pose * (worldToBody * point);
                    // One failing measurement condemns the whole map point, whatever its other
                    // observers see.
                    if (c.z() < 0.0 || c.squaredNorm() > maxSquaredDistance_) {
                        geometryFailed_.insert(v.id);
                        touched_.insert(v.id);
                    } else if (firstEntry && !observation.hasMeasuredDepth) {
                        // This is the distance to the camera centre, not the z coordinate: a point
                        // at (3, 0, 4) gets 5.
                        observation.depth = static_cast<float>(c.norm());
                    }
                    firstEntry = false;
                }
            }
        }

        // Only points touched above are culled; one with few observations that lost none stays. A
        // touched point may already be gone from the map, and it is still counted.
        for (int id : touched_) {
            if (!map.hasMapPoint(id)) {
                ++summary_.removedMapPoints;
            } else if (geometryFailed_.contains(id) ||
                       map.mapPointObservationCount(id) < std::size_t(std::max(0, settings_.mapCullingMinObservations))) {
                map.removeMapPoint(id);
                ++summary_.removedMapPoints;
            }
        }
    }

    const odometry::ParametersSlam &settings_;
    const double maxSquaredDistance_;
    const std::unique_ptr<MapOptimizer> optimizer_;
    const std::unique_ptr<MapSearch> search_;
    bool gaugeReleased_ = false;
    float trackBound_ = 0.0f;
    MapSlice slice_;
    MapSlice::Builder builder_;
    absl::flat_hash_set<int> touched_, geometryFailed_, listed_;
    absl::btree_set<int> covisible_;
    // Points into the map's key frames; filled and read within one local run and cleared at the
    // start of the next.
    std::vector<const KeyFrame *> selected_;
    SliceUpdate update_;
    Summary summary_;
};

} // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

} // namespace slam
