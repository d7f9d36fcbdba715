#ifndef TERVALO_SLAM_OPTIMIZATION_MAP_OPTIMIZER_IMPL_HPP
#define TERVALO_SLAM_OPTIMIZATION_MAP_OPTIMIZER_IMPL_HPP

// slam::MapOptimizerImpl, the implementation behind MapOptimizer::create,
// and its problem construction (setProblem: every map entity of a slice
// becomes parameter blocks and residual blocks, with the bookkeeping the
// judging operations read). Included by its sources and by tests, which
// build it over a problem of their own. One thread at a time.

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <Eigen/Core>

#include "least_squares/factors/marginalization_prior.hpp"
#include "least_squares/factors/reprojection_factors.hpp"
#include "slam/map/key_frame_side_records.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "least_squares/problem/noise_parameters.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

struct KeyFrame;

class MapOptimizerImpl final : public MapOptimizer {
public:
    struct ReprojectionResidualEntry {
        int keyFrameId;
        int mapPointId;
        int cameraId;
        bool hasDepth;
        ProblemAdapter::ResidualHandle handle;
    };
    struct LandmarkResidualGroup {
        int keyFrameId;
        int landmarkId;
        int cameraId;
        std::vector<ProblemAdapter::ResidualHandle> handles;
    };
    struct OdometryLinkEntry {
        int previousKeyFrameId;
        int keyFrameId;
        ProblemAdapter::ResidualHandle handle;
    };

    // backEndCode is the kept code (1, 3 or 4).
    MapOptimizerImpl(const odometry::Parameters &parameters, std::unique_ptr<ProblemAdapter> problem,
                     int backEndCode);

    int optimize(Map &map, const MapSlice *slice) override;
    bool marginalize(Map &map, const MapSlice *slice, const std::vector<VariableId> &variables, float damping,
                     ProblemAdapter::ResidualBlock::MarginalizationPrior &prior) override;
    void classifyReprojectionOutliers(const Map &map,
                                      const std::function<void(int, int, int, bool)> &callback) override;
    void classifyReprojectionOutlierTracks(const Map &map, float trackBound,
                                           const std::function<void(int, int, int, bool)> &callback) override;
    void checkOdometryLinks(const Map &map, const std::function<void(int, int, bool)> &callback) override;
    void classifyLandmarkOutliers(const Map &map,
                                  const std::function<void(int, int, int, bool)> &callback) override;
    void forEachDebugObservation(Map &, const std::function<void(const DebugObservation &)> &) override {}
    void hook(std::int64_t first, std::int64_t second, const void *data) override;
    double lastSolveCost() const override { return problem_->lastSolveCost(); }
    double evaluate(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                    Eigen::MatrixXd *hessian, Eigen::VectorXd *negativeGradient) override;
    int getBackEnd() const override { return backEnd_; }
    void setTimeShift(TimeShift *shift) override { timeShift_ = shift; }

    // Builds the problem of the map and the slice; `marginalised` (or null)
    // lists the key frames that are about to be marginalised.
    void setProblem(Map &map, const MapSlice *slice, const absl::flat_hash_set<int> *marginalised);

    const std::vector<ReprojectionResidualEntry> &reprojectionEntries() const { return reprojections_; }
    const std::vector<LandmarkResidualGroup> &landmarkGroups() const { return landmarkGroups_; }
    const std::vector<OdometryLinkEntry> &odometryLinks() const { return odometryLinks_; }
    const MapSlice &workingSlice() const { return slice_; }

private:
    using Projection = ProblemAdapter::ProjectionFunction;
    struct Construction;

    // The residual of one observed model point of key frame k (0 when the
    // point cannot be unprojected). `partner`: the first camera's view of the
    // same point in the same frame set, which a second camera's view was
    // matched from (null: none).
    ProblemAdapter::ResidualHandle addObservation(Map &map, KeyFrame &k, int cameraId, double *point,
                                                  const Eigen::Vector2f &pixel, bool hasDepth, float depth,
                                                  const Projection *projection, const Construction &c,
                                                  const MapPointObservation::Measurement *partner = nullptr);
    // Makes record (its blocks set) camera `cameraId`'s view given its stereo
    // partner's when the partner can be unprojected, with the camera's
    // measured match error.
    void setStereoPartner(Map &map, KeyFrame &k, int cameraId, const MapPointObservation::Measurement &partner,
                          ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift &record);
    // Key frame keyFrameId's motion record seen from camera cameraId (the
    // record is camera 0's), made once per construction.
    const KeyFrameMotion &cameraMotion(Map &map, int keyFrameId, int cameraId);
    // After a solve: the stereo pairs' errors into their cameras' figures.
    void measureStereoMatchError(Map &map);
    // The steps of setProblem: what the settings, the map and the slice
    // give the construction (the problem emptied); the parameter blocks; the
    // landmark corners as known points; a camera's intrinsics prior; a key
    // frame's residuals (landmark observations, odometry, loop-closure
    // links, priors, gauge); the dense prior of earlier marginalisations;
    // the map points' observations.
    Construction prepareConstruction(Map &map, const MapSlice *slice);
    void addParameterBlocks(Map &map, const Construction &c, const absl::flat_hash_set<int> *marginalised);
    void addLandmarkCorners(Map &map);
    void addIntrinsicsPrior(Map &map, const VariableId &v, const Construction &c);
    void addKeyFrameResiduals(Map &map, KeyFrame &k, const Construction &c);
    void addLandmarkObservations(Map &map, KeyFrame &k, const Construction &c);
    void addLoopClosureLinks(Map &map, KeyFrame &k, const Construction &c);
    void addDensePrior(Map &map);
    // The time-shift blocks (the optimiser's own, constant while
    // marginalising, with its prior; else each motion record's, constant)
    // and the block a key frame's observations take (null: none).
    void addTimeShift(Map &map, bool marginalising);
    double *timeShiftOf(Map &map, int keyFrameId);
    // The window's learnt shift of a key frame that the problem takes as
    // known (no shift block: the Ceres back end), else 0.
    double knownTimeShift(Map &map, int keyFrameId);
    void addMapPointObservations(Map &map, const Construction &c);
    void addOdometryConstraint(Map &map, KeyFrame &previous, KeyFrame &k, const Construction &c);
    void addGravityPrior(KeyFrame &k, float weight);
    void addKeyFramePriors(Map &map, KeyFrame &k, const Construction &c);
    // The projection of a camera with intrinsics, else null.
    const Projection *projectionOf(int cameraId) const {
        const auto found = projections_.find(cameraId);
        return found != projections_.end() ? &found->second : nullptr;
    }

    const odometry::ParametersSlam &settings_;
    const NoiseParameters noise_;
    std::unique_ptr<ProblemAdapter> problem_;
    const int backEnd_;
    MapSlice slice_;
    absl::flat_hash_set<VariableId> problemVariables_;
    DensePrior marginalizationPrior_;
    std::vector<double *> priorBlocks_;
    absl::flat_hash_set<int> marginalisedKeyFrames_;
    std::vector<ReprojectionResidualEntry> reprojections_;
    std::vector<LandmarkResidualGroup> landmarkGroups_;
    std::vector<OdometryLinkEntry> odometryLinks_;
    // The track test's sums per map point, kept to reuse the storage.
    absl::flat_hash_map<int, std::pair<double, double>> trackErrors_;
    std::unordered_map<int, Projection> projections_;
    // The key frames' motions in each observing camera's coordinates, per
    // (key frame, camera) of this construction: every observation of the pair
    // takes the same one. Node-based: records without the time-shift block
    // point at their entry.
    absl::node_hash_map<std::pair<int, int>, KeyFrameMotion> cameraMotions_;
    // The stereo pairs of this construction whose errors measure their
    // camera's match error, and whether the point being added has enough
    // observers for that.
    std::vector<std::pair<int, ProblemAdapter::ResidualBlock::ReprojectionErrorWithTimeShift>> stereoPairs_;
    bool measuresMatchError_ = false;
    bool warnedAboutDensePrior_ = false;
    TimeShift *timeShift_ = nullptr;
};

// W with W^T W = inverse(blockdiag(B / a^2, (|A|_F / b^2) I3)); false (and W
// untouched) when the inverse has no Cholesky factor.
bool weightFromCovariances(const Eigen::Matrix3f &a, const Eigen::Matrix3f &b, float aScale, float bScale,
                           Eigen::Matrix<float, 6, 6> &weight);

} // namespace slam

#endif
