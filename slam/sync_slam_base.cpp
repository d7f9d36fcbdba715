#include "slam/sync_slam_base.hpp"

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {

SyncSlamBase::SyncSlamBase(const char *name, const odometry::Parameters &parameters,
                           DebugPublisher *debugPublisher)
    : name(name), parametersCopy(std::make_unique<odometry::Parameters>(parameters)),
      parameters(*parametersCopy), slamParameters(&parametersCopy->slam), debugPublisher(debugPublisher),
      bundleAdjuster(BundleAdjuster::create(*parametersCopy)), map(Map::create()),
      weight([this](int id, const MapSlice::Builder &builder) { return mapPointWeight(id, builder); }) {}

SyncSlamBase::~SyncSlamBase() = default;

BundleAdjuster::Status SyncSlamBase::optimizeMap(const MapOptimizationArgs &args) {
    using Kind = MapOptimizationArgs::Kind;
    MapOptimizer *optimizer = bundleAdjuster->getMapOptimizer();
    ++optimizationCount;
    scoredMapPoints.clear();
    if (args.kind == Kind::LOCAL_BA && !slamParameters->localBaEnabled) return BundleAdjuster::NOT_IMPROVED;

    BundleAdjuster::Status status;
    if (args.kind == Kind::GLOBAL_BA || (args.kind == Kind::LOCAL_BA && slamParameters->globalBaInsteadOfLocal)) {
        status = bundleAdjuster->globalBundleAdjustment(*map);
    } else if (args.kind == Kind::LOCAL_BA) {
        status = bundleAdjuster->localBundleAdjustment(*map, chooseLocalAnchor(), weight);
    } else if (args.kind == Kind::VIO_BA) {
        static const std::vector<int> none;
        status = bundleAdjuster->vioBundleAdjustment(*map, args.fixedKeyFrames ? *args.fixedKeyFrames : none,
                                                     weight);
    } else if (args.kind == Kind::LOOP_CLOSURE_BA) {
        TERVALO_CHECK(args.loopKeyFrame);
        status = bundleAdjuster->loopClosureBundleAdjustment(*map, *args.loopKeyFrame);
    } else {
        TERVALO_CHECK(false);
    }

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

int SyncSlamBase::chooseLocalAnchor() {
    const unsigned reuseLimit = slamParameters->localBaAnchorReuse;
    if (reuseLimit == 0) return -1;
    int anchor = localAnchor;
    unsigned budget = slamParameters->localBaWindow;
    for (const auto &entry : map->keyFramesNewestFirst()) {
        const KeyFrame &k = entry.second;
        if (!k.previous || budget == 0 || k.id == localAnchor) {
            anchor = k.id;
            break;
        }
        if (k.previous->id > localAnchor) {
            --budget;
            continue;
        }
        anchor = k.id;
        if (k.previous->id == localAnchor) {
            ++localAnchorUses;
            if (localAnchorUses + 1 <= reuseLimit) anchor = localAnchor;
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
    const KeyFrame *newest = nullptr;
    for (const auto &entry : map->keyFramesNewestFirst()) {
        newest = &entry.second;
        break;
    }
    const std::uint64_t isNewest = newest && stats.maxKeyFrameId == newest->id ? 1 : 0;
    const auto fixed = fixedHistory.find(mapPointId);
    const std::uint64_t unseen = fixed == fixedHistory.end() ? 1 : 0;
    const std::uint64_t age = fixed == fixedHistory.end() ? 0 : std::uint64_t(optimizationCount - fixed->second);
    const std::uint64_t value = 100000 * isNewest + 10000 * std::uint64_t(stats.maxCameraEntries) + 1000 * unseen +
                                10 * std::uint64_t(stats.count) + age;
    return static_cast<float>(value);
}

} // namespace slam
