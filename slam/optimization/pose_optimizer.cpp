/*
 * Refines a key frame's pose in a private copy of a small map slice. `optimize` describes the
 * slice with the builder, copies it into `working_`, solves there, then judges the observations
 * against the caller's map; the pose is written last, so a rejected run leaves it as it was. A key
 * frame with an absolute pose constraint goes through `optimizeAllPoses`, which hands the solved
 * slice back through `applySliceResults`. The builder, slice and working map are reused by both
 * paths, so calls on one instance must not overlap.
 */
#include "slam/optimization/pose_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

// Map points of the key frame take part when this many key frames observe them.
constexpr std::uint32_t MIN_POINT_OBSERVATIONS = 2;
// Only map points with descriptor observations.
constexpr std::int32_t WITH_DESCRIPTORS = 1;

class PoseOptimizerImpl final : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
        : settings_(parameters.slam), optimizer_(MapOptimizer::create(parameters, MapOptimizer::BACK_END_AUTOMATIC)),
          working_(Map::create()) {
        // The source map and the thresholds stay the same for the object's life; the target is set
        // before each use in `optimizeAllPoses`.
        update_.source = working_.get();
        update_.translationThreshold = 0.01f;
        update_.rotationThresholdDegrees = 1.0f;
        update_.moveRigidly = false;
    }

    bool optimize(Map &map, KeyFrame &keyFrame, bool skipMapPoints) override {
        // This path judges no outliers, so `isOutlier` keeps answering from an earlier run.
        if (map.findVioConstraint(keyFrame.id, VioConstraint::KIND_ABSOLUTE_POSE)) return optimizeAllPoses(map);

        const bool useMapPoints = settings_.vioMapPointsEnabled && !skipMapPoints;
        builder_.reset(map).addFixedCameras().addKeyFrame(keyFrame.id);
        if (keyFrame.previous) builder_.addFixedKeyFrame(keyFrame.previous->id);
        if (useMapPoints) {
            MapSlice::Builder::MapPointOptions options;
            options.holdFixed = true;
            options.minObservations = MIN_POINT_OBSERVATIONS;
            options.descriptorFilter = WITH_DESCRIPTORS;
            builder_.addMapPointsOfKeyFrameWithOptions(keyFrame.id, options);
        }
        builder_.build(slice_);
        copySliceToMap(slice_, map, *working_);
        KeyFrame &copy = working_->keyFrame(keyFrame.id, true);
        // Without map points the odometry-pose prior would pin the pose to
        // where it already is.
        if (skipMapPoints) working_->removeVioConstraintsOfKind(keyFrame.id, VioConstraint::KIND_POSE_PRIOR);
        // Too few points end the run before the solve, with the caller's map still untouched.
        if (useMapPoints && working_->mapPointCount() < settings_.baMinMapPoints) return false;

        if (optimizer_->optimize(*working_, &slice_) == ProblemAdapter::SOLVE_FAILED) return false;
        if (!skipMapPoints && !removeOutliersAndCheckSuccess(map)) return false;
        // `copy` refers into `working_`, where the solver wrote, so it holds the solved pose
        // although it was obtained before the solve.
        keyFrame.pose = copy.pose;
        return true;
    }

    cv::Mat debugImage(const void *, const cv::Mat &image) const override { return image; }
    bool hasDebugData() const override { return false; }
    bool isOutlier(int mapPointId) const override { return outliers_.contains(mapPointId); }

    // Removes the outlier observations of the last problem from the real map;
    // false when too few inliers remain.
    bool removeOutliersAndCheckSuccess(Map &map) {
        int inliers = 0;
        outliers_.clear();
        optimizer_->classifyReprojectionOutliers(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier) {
                ++inliers;
                return;
            }
            outliers_.insert(mapPointId);
            map.removeObservation(keyFrameId, mapPointId);
        });
        // With map points disabled in the settings the count does not matter. Otherwise, with a
        // minimum of 10, nine inliers reject the pose, while the observations removed above stay
        // removed.
        return !settings_.vioMapPointsEnabled || inliers >= int(settings_.poseOptimizationMinInliers);
    }

private:
    bool optimizeAllPoses(Map &map) {
        builder_.reset(map).addFixedCameras().addAllKeyFrames(true);
        builder_.build(slice_);
        copySliceToMap(slice_, map, *working_);
        if (optimizer_->optimize(*working_, &slice_) == ProblemAdapter::SOLVE_FAILED) return false;
        // The map may differ from call to call, so the target is set just before the results are
        // applied.
        update_.target = &map;
        applySliceResults(slice_, update_);
        return true;
    }

    const odometry::ParametersSlam &settings_;
    const std::unique_ptr<MapOptimizer> optimizer_;
    absl::flat_hash_set<int> outliers_;
    const std::unique_ptr<Map> working_;
    MapSlice slice_;
    SliceUpdate update_;
    MapSlice::Builder builder_;
};

} // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
