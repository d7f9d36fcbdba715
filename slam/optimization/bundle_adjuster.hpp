#ifndef TERVALO_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP
#define TERVALO_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP

// slam::BundleAdjuster: chooses, for each bundle adjustment of the SLAM map,
// the key frames, map points and cameras that take part, which of them are
// held fixed and which key frame fixes the gauge; solves that slice with its
// map optimiser; then cleans the map: observations judged outliers go, map
// points behind or too far from an observing camera go, and observations
// without measured depth get their distance refreshed.
//
// Runs: global (every key frame and well-observed map point), local (a window
// of the newest key frames plus fixed covisible ones), loop closure (back to
// the key frame where the loop closed, held fixed) and VIO (all but a list of
// fixed key frames). Status 0: solved and the cost decreased; 1: skipped or
// not improved (map unchanged when skipped); 2: the solve failed, nothing was
// applied or cleaned and the map keeps its values.
//
// One per SLAM instance, created from the owner's parameters (which outlive
// it); every call on the owner's thread, which also owns the map.

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/map_slice_builder.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
class MapOptimizer;

class BundleAdjuster {
public:
    enum Status : int { IMPROVED = 0, NOT_IMPROVED = 1, FAILED = 2 };
    // Higher scores keep a map point within the budget; may be empty.
    using ScoreFunction = MapSlice::Builder::ScoreFunction;

    // What the last run did; nothing in the system depends on it.
    struct Summary {
        // "global BA", "local BA", "loop closure BA post", "VIO BA"; null before the first run.
        const char *kind = nullptr;
        int status = NOT_IMPROVED;
        int removedMapPoints = 0;
        int removedObservations = 0;
        // The solve's final cost (negative when unknown) and the observations
        // the outlier test judged after it.
        double cost = -1.0;
        int judgedObservations = 0;
    };

    static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters &parameters);

    virtual ~BundleAdjuster() = default;

    // anchorKeyFrameId: -1 for none; the window stops below it.
    virtual Status localBundleAdjustment(Map &map, int anchorKeyFrameId, const ScoreFunction &score) = 0;
    // Global BA when the list is empty and the map has no marginalisation
    // prior. trackBound > 0 also removes every observation of a map point
    // whose observations fit, on average, more than trackBound times worse
    // than all of them (MapOptimizer::classifyReprojectionOutlierTracks).
    virtual Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds,
                                       const ScoreFunction &score, float trackBound) = 0;
    virtual Status globalBundleAdjustment(Map &map) = 0;
    virtual Status loopClosureBundleAdjustment(Map &map, const KeyFrame &loopClosureKeyFrame) = 0;
    // From now on global BA never fixes the oldest key frame.
    virtual void releaseGauge() = 0;

    // Membership in the last run's selection (map points, key frames) and in
    // the last slice built (fixed sets, gauge).
    virtual bool containsMapPoint(int mapPointId) const = 0;
    virtual bool isMapPointFixed(int mapPointId) const = 0;
    virtual bool containsKeyFrame(int keyFrameId) const = 0;
    virtual bool isKeyFrameFixed(int keyFrameId) const = 0;
    virtual bool isGaugeKeyFrame(int keyFrameId) const = 0;

    // Called by the owner after every run; no effect.
    virtual void afterOptimizeMap(const char *ownerName) = 0;
    virtual MapOptimizer *getMapOptimizer() = 0;
    // Global BA up to the built slice, without solving or cleaning; below the
    // admission bounds the previous slice.
    virtual const MapSlice &buildGlobalSlice(Map &map) = 0;
    virtual const Summary &lastRun() const = 0;
};

} // namespace slam

#endif
