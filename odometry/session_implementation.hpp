#ifndef TERVALO_ODOMETRY_SESSION_IMPLEMENTATION_HPP
#define TERVALO_ODOMETRY_SESSION_IMPLEMENTATION_HPP

// The implementation class of odometry::Session, shared by its sources:
// session.cpp (construction, rebuild, the small interface operations),
// session_process.cpp (the per-sample step), session_output.cpp (outputs and
// the status line) and session_updates.cpp (measurements of past instants).
// Private to the odometry library.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end_context.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/session.hpp"
#include "odometry/frame_placement.hpp"
#include "odometry/gyroscope_interval_mean.hpp"
#include "odometry/stationarity_detector.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "util/allocator.hpp"
#include "util/fps_estimator.hpp"

namespace util {
struct LidarSample;
class TimingStats;
}

namespace tracker {
class Frame;
class FrameSet;
}

namespace odometry {

class DuplicateFrameCheck;
class EKFVioAdapter;
class EkfInit;
class EkfUpdateUncertainty;
class HeadingState;
class PointCloudHandler;
class CoordinateTransformer;
class SlamHandler;
struct AltitudeSample;

class SessionImplementation final : public Session {
public:
    SessionImplementation(std::unique_ptr<BackEndContext> context, Barometer *barometer,
                          const Components &components);
    ~SessionImplementation() override;

    // --- BackEnd and EkfBackEnd.
    void connectDebugAPI(DebugAPI *debugApi) override;
    std::string statusString() const override;
    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &poses,
                          const AhrsOutput *ahrs,
                          const Optional<util::GnssConverter> &gnssConverter,
                          std::shared_ptr<const vps::AltitudeService> altitudeService,
                          Output &output) override;
    bool needsInitialPose() const override;
    void initializeFromPose(const InitialPose &pose) override;
    void buildOutput(double t, Output &output, bool interpolate) override;
    void restartFromPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                         bool globallyAligned) override;
    std::shared_ptr<const VisualEvidence> visualEvidence() const override;
    double timeShift() const override;
    int outputReliability() const override;
    bool hasGlobalAlignment() const override { return globallyAligned; }
    bool ignoresPoseInputs() const override;
    Eigen::Vector3d lastGoodPosition() const override { return goodPosition; }
    Eigen::Vector4d currentOrientation() const override;

    // --- VpsHandler::Callbacks.
    void resetPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                   int trailIndex) override;
    void headingUpdate(double headingDegrees, const Eigen::Vector3d &direction, double noise,
                       int trailIndex, double gate) override;
    void horizontalSpeedUpdate(double speed, double variance) override;
    bool vpsVisualUpdate(const VpsSample &sample,
                         const std::vector<const tracker::Frame *> &frames,
                         FrameVisualization *visualization) override;
    void registerTrackId(int id, Optional<int> bound) override;
    void addAltitudeReference(double time, double altitude, double scale) override;

    // --- Views.
    const EKF &filter() const override { return *ekf; }
    const EKFStateIndex &trackStore() const override { return store; }
    const BackEndContext &context() const override { return *ctx; }
    double cameraFrameRate() override { return frameRate->fps(); }
    bool hasHeadingState() const override { return headingState != nullptr; }
    bool hasStereoInitializer() const override { return ekfInit != nullptr; }
    bool hasDuplicateFrameCheck() const override { return duplicateFrameCheck != nullptr; }
    bool hasSlamHandler() const override { return slamHandler != nullptr; }

    // For rebuild.
    std::unique_ptr<BackEndContext> releaseContext() { return std::move(ctx); }
    BackEndContext &mutableContext() { return *ctx; }
    const Components &componentFactories() const { return components; }
    void setGloballyAligned(bool aligned) { globallyAligned = aligned; }
    void setLastGoodPosition(const Eigen::Vector3d &position) { goodPosition = position; }

private:
    // session_process.cpp
    int handleInitialization(const SyncedSample &sample, const std::vector<slam::PoseSample> &poses,
                             const Optional<util::GnssConverter> &gnssConverter, Output &output);
    ProcessResult processFrame(double t, const Eigen::Vector3d &gyroscope,
                               const std::shared_ptr<tracker::FrameSet> &frameSet,
                               const Optional<VpsSample> &vps,
                               const Optional<util::GnssConverter> &gnssConverter,
                               Output &output);
    void updateBarometerReference(const SyncedSample &sample,
                                  const Optional<util::GnssConverter> &gnssConverter);
    void applyPoseInputs(double t, const std::vector<slam::PoseSample> &poses, Output &output);
    void applyMagnetometer(const SyncedSample &sample);
    void applyHeading(const SyncedSample &sample);
    // Once, at the first moving frame that turns fast enough: widens the
    // time shift when the gyroscope bias is known from the rest before
    // (`timeShiftMotionStd`, `timeShiftMotionRate`).
    void loosenTimeShiftAtMotion(const Eigen::Vector3d &frameGyroscope);
    void runVisualUpdate(bool isUpdateFrame, const tracker::FrameSet &frameSet);
    // keepFrame: the frame stays in the trail (or shows motion), so it may
    // become a key-frame candidate.
    void handOffToSlam(double t, const Eigen::Vector3d &gyroscope,
                       const std::shared_ptr<tracker::FrameSet> &frameSet, bool keepFrame);

    // session_updates.cpp
    void applyExternalPoseStateResult(const ExternalPoseState::Result &result);
    void processCalibratedAltitudeSample(const AltitudeSample &sample,
                                         const Optional<util::GnssConverter> &gnssConverter);

    // session_output.cpp
    void fillPointCloud(std::vector<PointFeature> &points);

    // session_visual_support.cpp
    // Visual updates are on and judged by the tracking quality.
    bool visualSupportExpected() const;
    double visualSupportWindowSeconds();
    // Once per processed frame set: whether a visual update used tracks, and
    // whether the outputs are supported (by that, or by the filter at rest).
    void noteVisualSupport(double t, bool visualUpdate, bool supported);
    // No visual update yet in this session, and no support for longer than
    // the tracking-quality window.
    bool visualSupportStale(double t);

    // The connected publisher, or null.
    DebugPublisher *publisher() const;
    // Writes one update time into the publisher's record.
    void publishUpdateTime(double DebugPublisher::UpdateTimes::*field, double time) const;
    // Hands the publisher to every component that takes one.
    void distributePublisher(DebugPublisher *publisher);

    const Components components;
    std::unique_ptr<BackEndContext> ctx;
    const Parameters *parameters;
    Barometer *barometer;
    std::unique_ptr<EKF> ekf;
    EKFStateIndex store;
    std::unique_ptr<util::FpsEstimator> frameRate;
    std::unique_ptr<util::FpsEstimator> imuRate;
    // This build creates none.
    std::unique_ptr<VpsHandler> vpsHandler;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<HeadingState> headingState;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vio;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    StationarityDetector stationarity;
    // Gyroscope readings since the last frame, for the image-based bias update.
    GyroscopeIntervalMean gyroscopeSinceFrame;
    FramePlacement framePlacement;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    // "backend pose trail".
    util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;
    std::unique_ptr<EkfUpdateUncertainty> altitudeNoise;
    std::unique_ptr<EkfUpdateUncertainty> speedNoise;
    std::unique_ptr<EkfUpdateUncertainty> velocityNoise;
    std::unique_ptr<EkfUpdateUncertainty> magnetometerNoise;
    // Both only with `useSlam`; the handler uses the transformer.
    std::unique_ptr<CoordinateTransformer> coordinateTransformer;
    std::unique_ptr<SlamHandler> slamHandler;
    // Lidar scans of the samples since the last frame, for the SLAM hand-off.
    std::vector<std::shared_ptr<util::LidarSample>> slamLidarScans;

    Eigen::Vector3d goodPosition = Eigen::Vector3d::Zero();
    double lastConditioningTime = 0.0;
    int lastVisualUpdates = 0;
    bool hasMinAltitude = false;
    double minAltitude = 0.0;
    bool hasPreviousFrame = false;
    double previousFrameTime = 0.0;
    // The last frame with visual support, or the first frame of this session.
    bool visualSupportTimeSet = false;
    double visualSupportTime = 0.0;
    // A visual update has used tracks since this session started.
    bool visualUpdateSeen = false;
    // Points of the visual update of the current frame.
    std::vector<PointFeature> frameFeatures;
    bool slamRequestsAugment = false;
    bool vpsRequestsAugment = false;
    bool globallyAligned = false;
    // Tracking outputs reported as not ready because no global reference came yet.
    std::size_t outputsHeldForReference = 0;
    bool noVelocityUpdateYet = true;
    // The tracker has seen the camera move: the start-up zero-velocity
    // pseudo-updates would then state something false, so they end.
    bool motionSeen = false;
    // The time shift's one widening after the first motion has been decided.
    bool timeShiftMotionChecked = false;
    std::uint64_t timestampWarnings = 0;
    // The "VIO functions" collector during one process() call, or null.
    util::TimingStats *timing = nullptr;

    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
    VisualUpdateCounts visualUpdateCounts;
    std::vector<VisualUpdateTrackResult> trackResults;
    std::vector<std::size_t> candidates;
    std::vector<const tracker::Frame *> vioFrames;
    const std::vector<SlamMapPoint> emptyMapPoints;
    const std::unordered_map<int, int> emptyMapIds;
};

} // namespace odometry

#endif
