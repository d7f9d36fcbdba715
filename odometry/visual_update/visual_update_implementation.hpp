#ifndef TERVALO_ODOMETRY_VISUAL_UPDATE_IMPLEMENTATION_HPP
#define TERVALO_ODOMETRY_VISUAL_UPDATE_IMPLEMENTATION_HPP

// The object behind odometry::VisualUpdate. Private to the odometry library:
// only the visual update's own source files (the track update, the VPS
// update and the SLAM map update) include it. Same threading rules as
// VisualUpdate.

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <absl/container/btree_set.h>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "odometry/visual_update/track_residual_level.hpp"
#include "odometry/visual_update/track_sampler.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/dynamic_threshold.hpp"

namespace odometry {

struct VisualUpdateTrackVisualization;
struct TrackMeasurementModel;

// Diagnostic counts of track outcomes, kept when visualUpdateStats is set;
// nothing reads them, the warnings about impossible outcomes are their only
// visible effect.
// Categories: 0 accepted, 1 too few observations, 2 previously rejected,
// 3 point estimation failed, 4 residual build failed, 5 RMS gate, 6
// chi-squared gate, 7 unused, 8 unclassified.
class VisualUpdateStatistics {
public:
    static constexpr int CATEGORY_COUNT = 9;

    explicit VisualUpdateStatistics(bool enabled);

    void considered();
    void count(int category);
    // The category of a track that reached the residual stage; warns about
    // combinations that cannot happen.
    void classify(unsigned char estimateStatus, int residualStatus, int gateResult, bool gated);
    // Adds the frame's counts to the totals (considered tracks that reached
    // no category count as unclassified) and starts a new frame.
    void endFrame();

private:
    bool enabled;
    int consideredThisFrame = 0;
    int consideredTotal = 0;
    std::map<int, int> frameCounts;
    std::map<int, int> totalCounts;
};

class VisualUpdateImplementation final : public VisualUpdate {
public:
    explicit VisualUpdateImplementation(const Parameters &parameters);

    void setDebugPublisher(PoseSetPublisher *publisher) override { debugPublisher = publisher; }

    // visual_update_vps.cpp
    int vpsUpdate(EKF &ekf, const EKFStateIndex &stateIndex,
                  const std::vector<const tracker::Frame *> &frames, const VpsSample &sample,
                  FrameVisualization *visualization) override;

    // visual_update.cpp
    void update(EKF &ekf, EKFStateIndex &stateIndex,
                const std::vector<const tracker::Frame *> &frames,
                const std::vector<tracker::Feature> &features,
                const std::vector<SlamMapPoint> &mapPoints,
                const std::unordered_map<int, int> &mapPointIndexByTrackId,
                std::vector<VisualUpdateTrackResult> &results, bool isUpdateFrame, bool tracking,
                const Optional<double> &samplerHint, const std::vector<std::size_t> &candidates,
                VisualUpdateCounts &counts, FrameVisualization *visualization) override;

    // visual_update_slam.cpp
    void slamMapUpdate(EKF &ekf, EKFStateIndex &stateIndex,
                       const std::vector<const tracker::Frame *> &frames,
                       const slam::Slam::Result &result,
                       const std::vector<KeyFrameTrailMatch> &matches) override;

private:
    struct FrameUpdate;
    struct TrackUpdate;
    // The steps of update(): the sampler's track order; the frame's noise,
    // gate and batch; a track's observations, or false when it is skipped;
    // its point (estimated, or the filter's or the map's); its rows (returns
    // the model's status); the gate, and for an accepted track a new filter
    // point, the Kalman update or the batch, the newest frame's depth hint;
    // the track's rejection, visualisation, statistics and result.
    void orderCandidates(const EKF &ekf, const EKFStateIndex &stateIndex,
                         const std::vector<tracker::Feature> &features,
                         const std::unordered_map<int, int> &mapPointIndexByTrackId,
                         const Optional<double> &samplerHint,
                         const std::vector<std::size_t> &candidates);
    void startFrame(FrameUpdate &f);
    bool selectTrack(FrameUpdate &f, TrackUpdate &t);
    void estimateTrackPoint(FrameUpdate &f, TrackUpdate &t);
    int linearizeTrack(const FrameUpdate &f, const TrackMeasurementModel &model);
    void gateTrack(FrameUpdate &f, TrackUpdate &t, TrackMeasurementModel &model);
    void addStatePoint(FrameUpdate &f, const TrackUpdate &t, TrackMeasurementModel &model);
    void applyTrackRows(FrameUpdate &f, const TrackMeasurementModel &model);
    void keepDepthHint(FrameUpdate &f, int trackId);
    // The frame's limits, counted from the start of the current allowance.
    bool limitReached(const FrameUpdate &f) const;
    // Starts the last-chance allowance over candidateOrder from `next` on;
    // false when there is none to give.
    bool beginLastChance(FrameUpdate &f, const std::vector<tracker::Feature> &features,
                         std::size_t next);
    void finishTrack(FrameUpdate &f, const TrackUpdate &t,
                     std::vector<VisualUpdateTrackResult> &results);
    // The rows of the track at hand: its own scratch when batching, else the
    // batch's storage.
    Eigen::MatrixXd &jacobianRows(bool batched) {
        return batched ? trackJacobian : stackedJacobian;
    }
    Eigen::VectorXd &predictedRows(bool batched) {
        return batched ? trackPredicted : stackedPredicted;
    }
    Eigen::VectorXd &measuredRows(bool batched) {
        return batched ? trackMeasured : stackedMeasured;
    }

    // Whether a stereo track's point, estimated from its stereo observations,
    // lies beyond the stereo distance limit; "not far" when the estimate fails.
    bool isFarStereoTrack(const EKF &ekf, EKFStateIndex &stateIndex,
                          const std::vector<const tracker::Frame *> &frames,
                          const tracker::Feature &feature);
    // One Kalman update of the first `rows` stacked rows.
    void flushBatch(EKF &ekf, Eigen::Index rows, double sigma);
    void visualizeTrack(const std::vector<const tracker::Frame *> &frames,
                        const tracker::Feature &feature, const Eigen::VectorXd &predicted,
                        const Eigen::VectorXd &measured, VisualUpdateTrackVisualization &out) const;

    // Map-point updates of the modes that reproject map points (1) or use
    // their key-frame observations (2); returns the number applied.
    int updateFromMapPoints(EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                            const slam::Slam::Result &result,
                            const std::vector<KeyFrameTrailMatch> &matches, int mode);
    // The reprojection model of a known, constant world point (a map point,
    // a VPS point) over the scratch observations and camera poses: a compact
    // Jacobian, no state block of the point's own, no time shift.
    TrackMeasurementModel constantPointModel(const EKF &ekf) const;
    // Trail pose measurements from the key-frame poses (modes 5 and 6).
    void updateFromKeyFramePoses(EKF &ekf, const std::vector<const tracker::Frame *> &frames,
                                 const slam::Slam::Result &result,
                                 const std::vector<KeyFrameTrailMatch> &matches, int mode);

    const Parameters *parameters;
    TrackEstimator estimator;
    std::unique_ptr<TrackSampler> sampler;
    std::unique_ptr<tracker::DynamicThreshold> dynamicThreshold;
    // Drives the track order, random observation subsets, the VPS point order
    // and the map-point order; its sequence continues across calls.
    std::mt19937 rng;
    VisualUpdateStatistics statistics;
    PoseSetPublisher *debugPublisher = nullptr;
    // Tracks that failed in an earlier frame.
    absl::btree_set<int> rejectedTrackIds;
    // The applied tracks' typical residual, which bounds the next ones'.
    TrackResidualLevel residualLevel;

    // Scratch, reused from call to call.
    std::map<int, int> pointSlotByTrackId;
    // The batch; without batching the one track's rows.
    Eigen::VectorXd stackedMeasured;
    Eigen::MatrixXd stackedJacobian;
    Eigen::VectorXd stackedPredicted;
    // One track's rows when batching.
    Eigen::VectorXd trackMeasured;
    Eigen::MatrixXd trackJacobian;
    Eigen::VectorXd trackPredicted;
    // Without batching, the chain of the track's Jacobian through its point.
    Eigen::MatrixXd chainLeft;
    Eigen::MatrixXd chainRight;
    std::vector<ObservationReference> observations;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> coordinateVelocities;
    // Per observation: its depth-row scale, 0 for coordinate rows.
    std::vector<double> depthRowScales;
    // Per observation of the track at hand, its pixel scale (pixel_scale.hpp),
    // and whether any is not the identity.
    std::vector<Eigen::Matrix2d> pixelScales;
    bool scaledRows = false;
    std::vector<TrailCameraPose> cameraPoses;
    TriangulatedPoint point;
    std::vector<std::size_t> candidateOrder;
    // VPS update.
    std::vector<std::size_t> pointOrder;
    // SLAM map update.
    std::vector<SlamMapPoint> mapPointCopy;
    std::vector<std::size_t> matchedKeyFrames;
    std::map<std::size_t, std::size_t> matchIndexByKeyFrame;
    std::vector<const slam::Slam::KeyFramePose *> keyFramePoses;
    std::vector<int> keyFrameTrailIndices;
    std::vector<EkfPoseMeasurement> poseMeasurements;
};

// 1 / the focal length of the first camera present in `frames`; false when
// no frame is present.
bool visualScale(const std::vector<const tracker::Frame *> &frames, double &scale);

} // namespace odometry

#endif
