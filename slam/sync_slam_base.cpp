/*
 * Runs one bundle adjustment at a time over the map and keeps the bookkeeping that steers the next
 * one. optimizeMap counts the run, picks the adjustment by kind and hands the mapPointWeight
 * callback to the local and VIO adjustments. Points scored in such a run and held fixed by it are
 * stamped with the run number in fixedHistory, which costs them the bonus for never having been
 * fixed. chooseLocalAnchor likewise carries its anchor and use count from one local run to the
 * next.
 */
#include "slam/sync_slam_base.hpp"

#include <cstdint>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {

// parameters and slamParameters lead into the base's own copy, so the caller's object may go away
// after construction; parametersCopy must stay declared ahead of both. The score callback captures
// this, one reason the class cannot be copied.
SyncSlamBase::SyncSlamBase(const char *baseName, const odometry::Parameters &parameterValues,
                           DebugPublisher *publisher)
    : name(baseName), parametersCopy(std::make_unique<const odometry::Parameters>(parameterValues)),
      parameters(*parametersCopy), slamParameters(&parameters.slam), debugPublisher(publisher),
      bundleAdjuster(BundleAdjuster::create(parameters)), map(Map::create()),
      calibrationValidator(parameters.slam.calibrationOutputPath.empty()
                               ? nullptr
                               : OptimizedCalibrationValidator::create(parameters)),
      weight([this](int id, const MapSlice::Builder &builder) { return mapPointWeight(id, builder); }) {}

SyncSlamBase::~SyncSlamBase() = default;

BundleAdjuster::Status SyncSlamBase::optimizeMap(const MapOptimizationArgs &args) {
    MapOptimizer *optimizer = bundleAdjuster->getMapOptimizer();
    ++optimizationCount;
    scoredMapPoints.clear();
    const odometry::ParametersSlam &s = *slamParameters;
    if (!s.localBaEnabled && args.kind == MapOptimizationArgs::LOCAL_BA) return BundleAdjuster::NOT_IMPROVED;
    BundleAdjuster::Status status;
    if (args.kind == MapOptimizationArgs::GLOBAL_BA ||
        (args.kind == MapOptimizationArgs::LOCAL_BA && s.globalBaInsteadOfLocal)) {
        status = bundleAdjuster->globalBundleAdjustment(*map);
    } else if (args.kind == MapOptimizationArgs::LOCAL_BA) {
        status = bundleAdjuster->localBundleAdjustment(*map, chooseLocalAnchor(), weight);
    } else if (args.kind == MapOptimizationArgs::VIO_BA) {
        static const std::vector<int> none;
        status = bundleAdjuster->vioBundleAdjustment(*map, args.fixedKeyFrames ? *args.fixedKeyFrames : none, weight,
                                                     args.trackBound);
    } else if (args.kind == MapOptimizationArgs::LOOP_CLOSURE_BA) {
        TERVALO_CHECK(args.loopKeyFrame);
        status = bundleAdjuster->loopClosureBundleAdjustment(*map, *args.loopKeyFrame);
    } else {
        util::throwInternalError(220);
    }
    if (status == BundleAdjuster::IMPROVED && calibrationValidator) calibrationValidator->collect(*map);
    // Global and loop-closure runs receive no score callback, so scoredMapPoints is empty after
    // them and the history stays as it was. A failed run stamps nothing either.
    if (status != BundleAdjuster::FAILED) {
        for (int id : scoredMapPoints) {
            if (bundleAdjuster->isMapPointFixed(id)) fixedHistory[id] = optimizationCount;
        }
    }
    bundleAdjuster->afterOptimizeMap(name);
    debugObservations.clear();
    if (optimizer) {
        optimizer->forEachDebugObservation(
            *map, [this](const MapOptimizer::DebugObservation &o) { debugObservations.push_back(o); });
    }
    return status;
}

// Walks back from the newest key frame until the window is used up or the old anchor is reached.
// With window 10, reuse limit 3, anchor 5 and key frames 5 to 12, the walk stops at 6, whose
// predecessor is the anchor. The second and third use keep 5; the fourth moves the anchor to 6 and
// restarts the count at 1. A reuse limit of 0 returns -1 and leaves the state alone.
int SyncSlamBase::chooseLocalAnchor() {
    const long reuseLimit = long(slamParameters->localBaAnchorReuse);
    if (reuseLimit == 0) return -1;
    long budget = long(slamParameters->localBaWindow);
    int anchor = localAnchor;
    for (const auto &[id, keyFrame] : map->keyFramesNewestFirst()) {
        if (!keyFrame.previous || budget == 0 || id == localAnchor) {
            anchor = id;
            break;
        }
        const int previousId = keyFrame.previous->id;
        if (previousId > localAnchor) {
            --budget;
            continue;
        }
        anchor = id;
        if (previousId == localAnchor) {
            ++localAnchorUses;
            if (long(localAnchorUses) <= reuseLimit) anchor = localAnchor;
        }
        break;
    }
    if (anchor != localAnchor) localAnchorUses = 1;
    localAnchor = anchor;
    return anchor;
}

float SyncSlamBase::mapPointWeight(int mapPointId, const MapSlice::Builder &builder) {
    scoredMapPoints.insert(mapPointId);
    const MapSlice::Builder::KeyFrameStats stats = builder.collectKeyFrameStats(mapPointId);
    auto newestKeyFrames = map->keyFramesNewestFirst();
    const bool newest = !newestKeyFrames.empty() && stats.maxKeyFrameId == newestKeyFrames.begin()->first;
    const auto history = fixedHistory.find(mapPointId);
    const std::uint64_t unseen = history == fixedHistory.end() ? 1 : 0;
    const std::uint64_t age = history == fixedHistory.end() ? 0 : std::uint64_t(optimizationCount - history->second);
    // A never-fixed point in the newest key frame with 2 camera entries and 5 key frames scores
    // 100000 + 20000 + 1000 + 50 = 121050. An older one with 1 camera entry and 12 key frames,
    // fixed 7 runs ago, scores 10000 + 120 + 7 = 10127.
    const std::uint64_t score = 100000ULL * (newest ? 1 : 0) + 10000ULL * stats.maxCameraEntries + 1000ULL * unseen +
                                10ULL * stats.count + age;
    return static_cast<float>(score);
}

} // namespace slam

