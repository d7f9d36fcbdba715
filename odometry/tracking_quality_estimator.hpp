#ifndef TERVALO_ODOMETRY_TRACKING_QUALITY_ESTIMATOR_HPP
#define TERVALO_ODOMETRY_TRACKING_QUALITY_ESTIMATOR_HPP

// odometry::TrackingQualityEstimator turns the odometry's health signals
// (visual-update rejections, the stability of the pose trail, the trail's
// length, the gravity direction, data gaps and a start penalty) into one
// quality in [0, 1] and a tracking state (initialising, tracking, degraded,
// lost). The EKF session keeps one in its back-end context (so that it
// survives a rebuild, which resets it); the AFT session owns its own. All
// operations run on the odometry thread; nothing locks. The parameters must
// outlive the estimator.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/output.hpp"
#include "odometry/tracker_control.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;
struct Parameters;
struct SyncedSample;
struct VisualUpdateCounts;

// Labels of the six quality components, in component order (debug output only).
inline constexpr std::array<const char *, 6> trackingQualityComponentNames = {
    "Monitoring",        "Visual updates",    "Pose trail match",
    "Pose trail length", "Gravity direction", "Data gap"};

class TrackingQualityEstimator {
public:
    enum TrackingQualityState : int { Init = 0, Tracking = 1, Degraded = 2, Lost = 3 };

    // Starts in Init with quality 1. Throws std::invalid_argument for a
    // visual-update frame interval below 1 or a maximum penalty that is not positive.
    static std::unique_ptr<TrackingQualityEstimator> create(const Parameters &parameters);

    virtual ~TrackingQualityEstimator() = default;

    // Output status: Init 0, Tracking and Degraded 2, Lost 3.
    virtual int outputStatus() const = 0;
    virtual bool isTracking() const = 0;
    virtual bool isTrackingOrDegraded() const = 0;
    // 0 when lost; 1 while the last status update saw a visually stationary
    // rig; otherwise the product of the six components.
    virtual float quality() = 0;
    // After an explicit start: tracking waits until the start penalty decays.
    virtual void applyStartPenalty() = 0;
    // Once per visual-update frame (the tracks the visual update tried and
    // used), with the camera frame rate.
    virtual void addVisualUpdateResult(const VisualUpdateCounts &counts, double time,
                                       double frameRate) = 0;
    // Once per processed frame: the state machine.
    virtual void updateStatus(const TrackerControl::Output &trackerOutput, double time) = 0;
    // Lost now; tracking again no earlier than 0.5 s later.
    virtual void setLost(double time) = 0;
    // After a global position update: a filter position outside the gate
    // (horizontal Mahalanobis distance) pins the state to Lost until reset.
    virtual void checkGlobalPosition(const Eigen::Vector3d &globalPosition,
                                     const Eigen::Matrix3d &globalPositionCovariance,
                                     const Eigen::Vector3d &filterPosition) = 0;
    // The output's pose trail (newest first), the camera-trail duration and
    // the camera frame rate.
    virtual void addPoseTrail(const std::vector<Output::PoseTrailPose> &trail, double trailDuration,
                              double frameRate, const tracker::FrameSet &frameSet) = 0;
    // Once per synchronised sample, with the IMU rate.
    virtual void addImuSample(double imuRate, const SyncedSample &sample) = 0;
    // Restarts the pose-trail comparison (after the filter pose was set).
    virtual void resetPoseTrail() = 0;
    // "INIT", "", "DEGRADED" or "LOST".
    virtual std::string statusText() const = 0;
    // Back to Init with the penalties capped just below the degraded threshold.
    virtual void reset() = 0;
    // Not owned; null for none.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
