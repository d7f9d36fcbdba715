#ifndef TERVALO_SLAM_SYNC_SLAM_BASE_HPP
#define TERVALO_SLAM_SYNC_SLAM_BASE_HPP

// slam::SyncSlamBase: the common base of every synchronous SLAM (the classic
// SLAM, and the AFT SLAMs through aft::SyncSlamBase). It owns a copy of the
// parameters, the map and the bundle adjuster, and offers optimizeMap, the one
// entry through which a derived SLAM runs any bundle adjustment. Not copyable;
// used by the thread of the SLAM that derives from it, nothing is locked.

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map/map_slice_builder.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"

namespace odometry {
struct Parameters;
struct ParametersSlam;
}

namespace slam {

class DebugPublisher;
struct KeyFrame;
struct Map;

class SyncSlamBase {
public:
    struct MapOptimizationArgs {
        enum Kind : std::int32_t { LOCAL_BA = 0, GLOBAL_BA = 1, VIO_BA = 2, LOOP_CLOSURE_BA = 3 };
        Kind kind = LOCAL_BA;
        // LOOP_CLOSURE_BA only: the matched key frame of the accepted loop closure.
        const KeyFrame *loopKeyFrame = nullptr;
        // VIO_BA only: key frames held fixed.
        const std::vector<int> *fixedKeyFrames = nullptr;
        // VIO_BA only: the track test's bound (BundleAdjuster::vioBundleAdjustment); 0 for none.
        float trackBound = 0.0f;
    };

    SyncSlamBase(const SyncSlamBase &) = delete;
    SyncSlamBase &operator=(const SyncSlamBase &) = delete;

protected:
    // `name` may be null; it must outlive the base. The parameters are copied.
    SyncSlamBase(const char *name, const odometry::Parameters &parameters, DebugPublisher *debugPublisher);
    ~SyncSlamBase();

    // Local adjustment runs only with `localBaEnabled` (else 1 without work)
    // and becomes global with `globalBaInsteadOfLocal`. Status 2 is a
    // numerical failure; an unknown kind fails an internal check.
    BundleAdjuster::Status optimizeMap(const MapOptimizationArgs &args);

    const char *name;
    std::int32_t localAnchor = -1;
    std::uint32_t localAnchorUses = 0;
    const std::unique_ptr<const odometry::Parameters> parametersCopy;
    const odometry::Parameters &parameters;
    const odometry::ParametersSlam *slamParameters;
    DebugPublisher *debugPublisher;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Map> map;
    // Only with calibrationOutputPath: snapshots after each successful
    // adjustment; the derived SLAM validates at its end.
    std::unique_ptr<OptimizedCalibrationValidator> calibrationValidator;
    // Observations the last map optimisation reported, for debug views.
    std::vector<MapOptimizer::DebugObservation> debugObservations;

private:
    int chooseLocalAnchor();
    // Ranks a map point for the adjustment's map-point budget: points of the
    // newest key frame, with more cameras, never held fixed, seen by more key
    // frames, and fixed longest ago rank first.
    float mapPointWeight(int mapPointId, const MapSlice::Builder &builder);

    absl::flat_hash_set<int> scoredMapPoints;
    absl::flat_hash_map<int, int> fixedHistory;
    std::int32_t optimizationCount = 0;
    BundleAdjuster::ScoreFunction weight;
};

} // namespace slam

#endif
