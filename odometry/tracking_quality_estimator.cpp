/*
 * Turns each health check into a penalty that grows while its signal looks bad and shrinks while
 * it looks good, then multiplies the resulting components into the quality that drives the state
 * machine. Camera results, IMU samples, pose trails and global positions arrive through separate
 * calls that update only penalties, buffers and flags; updateStatus later reads these and moves
 * the state, while setLost and reset set it at once. Elapsed time comes from the timestamps passed
 * in, and a step back in time counts as no time passed.
 */
#include "odometry/tracking_quality_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/ring_buffer.hpp"

namespace odometry {

namespace {

constexpr std::size_t RING_CAPACITY = 1000;
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// Pose of a frame as its trail gave it when that frame was the newest. It is carried along
// unchanged, so that later estimates of the same frame can be compared with it.
struct StoredTrailPose {
    int frameNumber = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
};

// Last sample time of one input stream. While `seen` is false, the next sample only fixes the
// starting time and yields a gap of 0.
struct GapRecord {
    bool seen = false;
    double lastTime = 0.0;
};

// Truncates a non-negative count; anything below 1 (or not a number) gives `floor`.
std::uint64_t countOf(double value, std::uint64_t floor) {
    if (!(value >= 1.0)) return floor;
    // Casting a double beyond the integer's range is undefined, so huge or infinite values are cut
    // off first.
    if (value >= 1e18) return static_cast<std::uint64_t>(1e18);
    return static_cast<std::uint64_t>(value);
}

// A penalty of 0 is healthy and one at the configured maximum brings its component to 0. The
// data-gap score runs the other way: 1 is healthy.
class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    // Both checked settings are used as divisors later, and the negated test of the maximum
    // penalty also rejects a value that is not a number.
    explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
        : parameters(&parameters), visualUpdateRejections(RING_CAPACITY),
          accelerationX(RING_CAPACITY), accelerationY(RING_CAPACITY), accelerationZ(RING_CAPACITY) {
        const ParametersOdometry &o = parameters.odometry;
        if (o.visualUpdateEveryNthFrame < 1) {
            throw std::invalid_argument("visualUpdateEveryNthFrame must be at least 1, got " +
                                        std::to_string(o.visualUpdateEveryNthFrame));
        }
        if (!(o.trackingQualityMaxPenalty > 0.0)) {
            throw std::invalid_argument("trackingQualityMaxPenalty must be positive, got " +
                                        std::to_string(o.trackingQualityMaxPenalty));
        }
        // Frames a full trail is expected to span. A decimation factor of 3, 4 decimated slots, a
        // trail length of 20, 1 EKF point and 2 sparse slots give 2 * 4 + 20 - 1 - 2 = 25. A
        // negative result wraps to a huge count, which leaves the longest duration seen as the
        // limit in addPoseTrail.
        const int frames = (o.trailDecimationFactor - 1) * o.trailDecimatedSlots +
                           o.cameraTrailLength - o.ekfPointCount - o.trailSparseSlots;
        expectedTrailFrames = static_cast<std::uint64_t>(static_cast<std::int64_t>(frames));
        globalGateSquared = o.externalPoseQualityStd * o.externalPoseQualityStd;
    }

    int outputStatus() const override {
        switch (state) {
        case Init:
            return Output::STATUS_INITIALIZING;
        case Tracking:
        case Degraded:
            return Output::STATUS_TRACKING;
        case Lost:
            return Output::STATUS_LOST;
        }
        util::throwError("invalid state %d", static_cast<int>(state));
    }

    bool isTracking() const override { return state == Tracking; }
    bool isTrackingOrDegraded() const override { return state == Tracking || state == Degraded; }

    // Works from the current penalties, so the value can change between status updates. A Lost
    // state gives 0 even when the components have recovered.
    float quality() override {
        if (state == Lost) return 0.0f;
        return computeQuality();
    }

    // Replaces the penalty instead of adding to it, so repeated starts do not pile up. With a
    // maximum of 10, a start penalty of 6 gives a component of 0.4, which then recovers through
    // addVisualUpdateResult.
    void applyStartPenalty() override { monitoringPenalty = settings().trackingQualityPenalty; }

    void addVisualUpdateResult(const VisualUpdateCounts &counts, double time,
                               double frameRate) override {
        const ParametersOdometry &o = settings();
        if (!firstFrameTimeSet) {
            firstFrameTime = time;
            firstFrameTimeSet = true;
        }
        // Time since the first frame, capped at two frame periods: 0 on the first call, and at
        // most 0.1 s at 20 frames per second. Without a usable frame rate the cap is 1 s.
        const double step =
            std::min(frameRate > 0.0 ? 2.0 / frameRate : 1.0, std::max(0.0, time - firstFrameTime));
        // In Init the check runs only while a penalty is left over, for instance from before a
        // reset, so that it can still decay.
        if (o.trackingQualityVisualUpdateCheck && !parameters->slam.useAft &&
            (state != Init || visualUpdatePenalty != 0.0)) {
            visualUpdateRejections.push(static_cast<float>(counts.tried - counts.used));
            // Updates to average over: 30 frames per second, every 2nd frame, 2 s and a base of 5
            // give 15 * 2 + 5 = 35. Until that many results are stored, the penalty stays as it
            // is.
            const std::uint64_t window =
                countOf(frameRate / o.visualUpdateEveryNthFrame *
                                o.trackingQualityVisualUpdateWindowSeconds +
                            o.trackingQualityVisualUpdateWindowBase,
                        1);
            if (visualUpdateRejections.size() >= window) {
                const double mean = visualUpdateRejections.meanOfNewest(window);
                // Highest acceptable mean of rejected tracks per update. A minimum success ratio
                // of 0.25 with at most 20 successful updates allows 15.
                const float limit =
                    static_cast<float>((1.0 - o.trackingQualityVisualUpdateMinSuccessRatio) *
                                       o.maxSuccessfulVisualUpdates);
                // An update that used no track counts as bad even when the window's mean is within
                // the limit.
                if (mean > limit || counts.used == 0) {
                    addPenalty(visualUpdatePenalty,
                               step * o.trackingQualityVisualUpdatePenaltyRate);
                } else {
                    addPenalty(visualUpdatePenalty, -0.5 * step);
                }
            }
        }
        if (o.trackingQualityInputGapCheck) dataGap(frameGap, imuGap, time);
        addPenalty(monitoringPenalty, -step);
    }

    // Lost and Init are left only through the start threshold and the minimum time, whereas
    // Degraded returns to Tracking as soon as the quality reaches the degraded threshold.
    void updateStatus(const TrackerControl::Output &trackerOutput, double time) override {
        const ParametersOdometry &o = settings();
        if (!minTrackingTimeSet) {
            minTrackingTime = time + o.trackingQualityMinStartSeconds;
            minTrackingTimeSet = true;
        }
        // Set by checkGlobalPosition. Returning here keeps the state at Lost whatever the quality,
        // until reset clears the flag.
        if (lostRequested) {
            state = Lost;
            return;
        }
        visuallyStationary = trackerOutput.visuallyStationary;
        // Standing still wipes the evidence gathered in motion, so old penalties do not count once
        // the rig moves again. The data-gap score is kept, though it has no effect on the quality
        // while stationary.
        if (visuallyStationary) {
            matches.clear();
            nextStoredTrail.clear();
            storedTrail.clear();
            visualUpdatePenalty = poseTrailMatchPenalty = poseTrailLengthPenalty = gravityPenalty =
                monitoringPenalty = 0.0;
            visualUpdateRejections.clear();
        }
        const float q = computeQuality();
        const TrackingQualityState previous = state;
        // With a start threshold of 0.7 and a degraded threshold of 0.5, a quality of 0.6 leaves
        // Lost unchanged but takes Degraded back to Tracking below.
        if (previous != Tracking) {
            if (q >= o.trackingQualityStartThreshold && time > minTrackingTime) {
                state = Tracking;
            } else if (previous != Degraded) {
                return;
            }
        }
        if (q < o.trackingQualityLostThreshold) {
            state = Lost;
        } else if (q < o.trackingQualityDegradedThreshold) {
            // If the start threshold is set below the degraded one, a start can get this far; the
            // old state is then kept, as Degraded is entered only from Tracking.
            state = (previous == Tracking || previous == Degraded) ? Degraded : previous;
        } else {
            state = Tracking;
        }
        // The early returns above skip this, so nothing is published while a start is still
        // refused or Lost is pinned.
        if (debugPublisher) {
            debugPublisher->publish([&](DebugPublisher::Output &out) {
                out.trackingQualityComponents.assign(components.begin(), components.end());
                out.trackingQuality = q;
                out.trackingQualityTime = time;
            });
        }
    }

    // Marking the minimum time as set stops the next updateStatus from replacing it with its own.
    // The penalties are untouched, so tracking resumes after the wait only if the quality reaches
    // the start threshold.
    void setLost(double time) override {
        state = Lost;
        minTrackingTimeSet = true;
        minTrackingTime = time + std::max(0.5f, settings().trackingQualityMinStartSeconds);
    }

    // The configured value is the gate in standard deviations, and zero or less turns the check
    // off. The minimum distance is compared in three dimensions, the gate itself only
    // horizontally.
    void checkGlobalPosition(const Eigen::Vector3d &globalPosition,
                             const Eigen::Matrix3d &globalPositionCovariance,
                             const Eigen::Vector3d &filterPosition) override {
        const ParametersOdometry &o = settings();
        if (!(o.externalPoseQualityStd > 0.0)) return;
        const double distance = (filterPosition - globalPosition).norm();
        if (o.externalPoseQualityMinDistance > 0.0 && distance < o.externalPoseQualityMinDistance) {
            return;
        }
        const Eigen::Vector2d d = (filterPosition - globalPosition).head<2>();
        // A covariance that is not positive definite or a distance that is not
        // finite gives no usable gate: skip the check rather than pin LOST.
        const Eigen::LLT<Eigen::Matrix2d> llt(globalPositionCovariance.topLeftCorner<2, 2>());
        if (llt.info() != Eigen::Success || !std::isfinite(distance)) return;
        // Squared Mahalanobis distance. With a variance of 4 on both axes and no correlation, an
        // offset of 10 m gives 100 / 4 = 25, or 5 sigmas, which fails a gate of 3 (squared: 9).
        const double m = d.dot(llt.solve(d));
        if (!std::isfinite(m) || m < globalGateSquared) return;
        util::warn("Setting LOST tracking status due to distance of %.1f sigmas to global "
                   "position (%.1fm).",
                   std::sqrt(m), distance);
        // Takes effect at the next updateStatus; the state is not changed here.
        lostRequested = true;
    }

    void addPoseTrail(const std::vector<Output::PoseTrailPose> &trail, double trailDuration,
                      double frameRate, const tracker::FrameSet &frameSet) override {
        if (trail.empty()) return;
        const ParametersOdometry &o = settings();
        const double newestTime = trail[0].time;
        if (!trailTimeSet) {
            lastTrailTime = newestTime;
            trailTimeSet = true;
        }
        // Time between the newest poses of successive trails, 0 for the first. Penalties are
        // charged by this time, so their growth does not depend on how often trails arrive.
        const double dt = std::max(0.0, newestTime - lastTrailTime);
        lastTrailTime = newestTime;
        if (o.trackingQualityTrailCheck) computePoseTrailMatchQuality(trail, dt, frameSet);
        if (o.trackingQualitySpanCheck && trailDuration > 0.0 && frameRate > 0.0) {
            maxTrailDuration = std::max(maxTrailDuration, trailDuration);
            // The trail is measured against the shorter of the longest duration seen and the
            // expected one. With 3 s seen, 20 frames expected at 10 per second and a fraction of
            // 0.5, the limit is 1 s. One trail above the limit clears the penalty at once.
            const double limit =
                std::min(maxTrailDuration, static_cast<double>(expectedTrailFrames) / frameRate) *
                o.trackingQualitySpanFraction;
            if (trailDuration <= limit) {
                addPenalty(poseTrailLengthPenalty, dt);
            } else {
                poseTrailLengthPenalty = 0.0;
            }
        }
        if (o.trackingQualityAngleCheck) gravityCheck(trail[0].orientation, dt);
    }

    void addImuSample(double imuRate, const SyncedSample &sample) override {
        const ParametersOdometry &o = settings();
        if (o.trackingQualityAngleCheck) {
            accelerationX.push(static_cast<float>(sample.imu.accelerometer.x()));
            accelerationY.push(static_cast<float>(sample.imu.accelerometer.y()));
            accelerationZ.push(static_cast<float>(sample.imu.accelerometer.z()));
            // Follows the rate passed with each sample: 200 Hz over 0.5 s gives the newest 100
            // samples.
            gravityWindow = countOf(imuRate * o.trackingQualityAngleWindowSeconds, 0);
        }
        if (o.trackingQualityInputGapCheck) dataGap(imuGap, frameGap, sample.imu.time);
    }

    // Also called from computePoseTrailMatchQuality when the remembered trail jumps. Clearing
    // `nextStoredTrail` as well matters there, because it is swapped into `storedTrail` right
    // afterwards.
    void resetPoseTrail() override {
        matches.clear();
        storedTrail.clear();
        nextStoredTrail.clear();
        poseTrailMatchPenalty = 0.0;
    }

    std::string statusText() const override {
        switch (state) {
        case Init:
            return "INIT";
        case Tracking:
            return "";
        case Degraded:
            return "DEGRADED";
        case Lost:
            return "LOST";
        }
        util::throwError("invalid state %d", static_cast<int>(state));
    }

    // Clearing the flags makes the next calls take new reference times, so the pause around a
    // reset is not charged as a gap or elapsed time.
    void reset() override {
        const ParametersOdometry &o = settings();
        state = Init;
        minTrackingTimeSet = firstFrameTimeSet = trailTimeSet = visuallyStationary = lostRequested =
            false;
        imuGap = GapRecord();
        frameGap = GapRecord();
        gravityWindow = 0;
        visualUpdateRejections.clear();
        accelerationX.clear();
        accelerationY.clear();
        accelerationZ.clear();
        storedTrail.clear();
        maxTrailDuration = -std::numeric_limits<double>::infinity();
        // Earlier trouble is softened, not forgotten. With a degraded threshold of 0.5, a maximum
        // of 10 and a margin of 0.1, a penalty of 9 drops to 5.1, a component of 0.49.
        const float cap = static_cast<float>((1.0 - o.trackingQualityDegradedThreshold) *
                                             o.trackingQualityMaxPenalty) +
                          o.trackingQualityResetMargin;
        for (double *penalty : {&visualUpdatePenalty, &poseTrailMatchPenalty,
                                &poseTrailLengthPenalty, &gravityPenalty}) {
            *penalty = std::min(*penalty, static_cast<double>(cap));
        }
        dataGapQuality = std::max(dataGapQuality, o.trackingQualityDegradedThreshold);
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    const ParametersOdometry &settings() const { return parameters->odometry; }

    // Keeps the penalty between 0 and the maximum, so long trouble cannot build up a debt beyond a
    // component of 0. Negative amounts are recovery.
    void addPenalty(double &penalty, double amount) const {
        penalty = std::min(settings().trackingQualityMaxPenalty, std::max(0.0, penalty + amount));
    }

    // A check that is switched off contributes 1. With a maximum of 10, penalties of 2 and 5 give
    // 0.8 * 0.5 = 0.4, so several mild problems add up to a poor quality.
    float computeQuality() {
        const ParametersOdometry &o = settings();
        const double maxPenalty = o.trackingQualityMaxPenalty;
        const auto component = [&](bool on, double penalty) {
            return static_cast<float>(on ? 1.0 - penalty / maxPenalty : 1.0);
        };
        components[0] = component(true, monitoringPenalty);
        components[1] = component(o.trackingQualityVisualUpdateCheck, visualUpdatePenalty);
        components[2] = component(o.trackingQualityTrailCheck, poseTrailMatchPenalty);
        components[3] = component(o.trackingQualitySpanCheck, poseTrailLengthPenalty);
        components[4] = component(o.trackingQualityAngleCheck, gravityPenalty);
        components[5] = o.trackingQualityInputGapCheck ? dataGapQuality : 1.0f;
        // Returned only after the components are filled in, so the debug output still shows their
        // values.
        if (visuallyStationary) return 1.0f;
        float q = 1.0f;
        for (float c : components) q *= c;
        return q;
    }

    // `record` is the stream with a sample at t; `other` the other stream.
    void dataGap(GapRecord &record, GapRecord &other, double t) {
        const ParametersOdometry &o = settings();
        if (!record.seen) record.lastTime = t;
        record.seen = true;
        const double gap = std::max(0.0, t - record.lastTime);
        record.lastTime = t;
        const float g = static_cast<float>(gap / o.trackingQualityInputGapSeconds);
        // From 30 % of the configured gap on, the gap lowers the score by its full ratio: 0.2 s
        // against 0.5 s takes 1.0 to 0.6. Shorter gaps count as normal sampling and raise it
        // slowly, by 0.5 per recovery time.
        if (g >= 0.3f) {
            dataGapQuality -= g;
            // The outage is charged once, not again when the other stream resumes.
            other.seen = true;
            other.lastTime = t;
        } else {
            dataGapQuality = static_cast<float>(
                dataGapQuality + gap * 0.5 / o.trackingQualityInputGapRecoverySeconds);
        }
        dataGapQuality = std::min(1.0f, std::max(0.0f, dataGapQuality));
    }

    // Rotates the mean accelerometer reading by the estimated orientation and measures its angle
    // from the z axis, where gravity's reaction should point if the orientation is right.
    void gravityCheck(const Eigen::Vector4d &orientation, double dt) {
        if (accelerationX.empty()) return;
        const Eigen::Vector3d mean(accelerationX.meanOfNewest(gravityWindow),
                                   accelerationY.meanOfNewest(gravityWindow),
                                   accelerationZ.meanOfNewest(gravityWindow));
        Eigen::Vector3d v = util::quaternionRotationMatrix(orientation).transpose() * mean;
        if (v.norm() > 0.0) v.normalize();
        // Signed, so tilt within the allowance reduces the penalty. With 12 degrees measured, 10
        // allowed, a rate of 0.5 and 0.1 s, the penalty grows by 0.1.
        const double angle =
            std::acos(v.z()) * DEGREES_PER_RADIAN - settings().trackingQualityMaxAngleDegrees;
        // Rounding can push the z component just past 1, where acos gives no number; such a sample
        // is skipped instead of spoiling the penalty.
        if (std::isfinite(angle)) {
            addPenalty(gravityPenalty, angle * settings().trackingQualityAnglePenaltyRate * dt);
        }
    }

    // Compares where recent frames lie now with where they lay when newest. Both trails are walked
    // from oldest to newest in one pass, which relies on frame numbers rising in that direction.
    void computePoseTrailMatchQuality(const std::vector<Output::PoseTrailPose> &trail, double dt,
                                      const tracker::FrameSet &frameSet) {
        if (trail.size() < 2) return;
        const ParametersOdometry &o = settings();
        matches.clear();
        nextStoredTrail.clear();
        std::size_t j = 0;
        for (std::size_t i = trail.size(); i-- > 0;) {
            const Output::PoseTrailPose &pose = trail[i];
            if (trail[0].time - pose.time > o.trackingQualityTrailWindowSeconds) continue;
            while (j < storedTrail.size() && storedTrail[j].frameNumber < pose.frameNumber) ++j;
            if (j == storedTrail.size()) break;
            if (storedTrail[j].frameNumber == pose.frameNumber) {
                PoseTrailMatch match;
                match.position = pose.position;
                match.previousPosition = storedTrail[j].position;
                match.orientation = pose.orientation;
                match.previousOrientation = storedTrail[j].orientation;
                matches.push_back(match);
                // Keeps the remembered pose, not the new estimate; otherwise slow drift would be
                // absorbed frame by frame and never show.
                nextStoredTrail.push_back(storedTrail[j]);
            }
        }
        nextStoredTrail.push_back({trail[0].frameNumber, trail[0].position, trail[0].orientation});

        std::size_t n = matches.size();
        double length = 0.0;
        for (std::size_t k = 1; k < n; ++k) {
            length += (matches[k].position - matches[k - 1].position).norm();
        }
        // Errors are judged relative to the distance travelled; the configured minimum keeps a
        // short path from inflating them.
        const double norm = std::max(o.trackingQualityTrailMinDistance, length);
        if (n >= 2 &&
            (matches[n - 1].previousPosition - matches[n - 2].previousPosition).norm() / norm >=
                o.trackingQualityTrailResetRatio) {
            // The remembered trail jumped: start the comparison again.
            resetPoseTrail();
            // The reset emptied both trails, so the swap below stores nothing and the next trail
            // starts the memory afresh.
            n = 0;
        }
        if (n < 2 || norm < 0.001 || dt <= 0.0) {
            std::swap(storedTrail, nextStoredTrail);
            return;
        }

        const PoseTrailMatch &newest = matches[n - 1];
        const Eigen::Matrix3d p = util::quaternionRotationMatrix(newest.orientation).transpose() *
                                  util::quaternionRotationMatrix(newest.previousOrientation);
        // Heading change between the remembered and current estimate of the newest frame. For a
        // pure turn of 90 degrees about z this is atan2(2, 0). Its inverse turns the current trail
        // into the remembered heading, so a mere change of heading is not counted as deformation.
        const double psi = std::atan2(p(1, 0) - p(0, 1), p(1, 1) + p(0, 0));
        const Eigen::Matrix3d c =
            Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix().transpose();
        const Eigen::Vector3d newPosition = newest.position;
        const Eigen::Vector3d oldPosition = newest.previousPosition;
        Eigen::Vector3d accumulated = Eigen::Vector3d::Zero();
        double maxError = 0.0;
        // Walks back from the newest frame, whose error is 0 by construction. Since `accumulated`
        // carries the offset so far, each error is only what one step adds: offsets of 0, 0.1 and
        // 0.15 m give errors of 0, 0.1 and 0.05, and the largest counts.
        for (std::size_t k = n; k-- > 0;) {
            const Eigen::Vector3d t = matches[k].position - newPosition;
            const Eigen::Vector3d previous = matches[k].previousPosition - oldPosition;
            matches[k].previousPosition = previous;
            const Eigen::Vector3d w = c * t + accumulated;
            matches[k].position = w;
            const Eigen::Vector3d r = previous - w;
            accumulated += r;
            maxError = std::max(maxError, r.norm() / norm);
        }

        if (debugPublisher) publishMatches(newPosition, frameSet);
        // A deformed trail is charged in full, while recovery takes ten times as long.
        addPenalty(poseTrailMatchPenalty,
                   maxError > o.trackingQualityTrailMaxDeviation ? dt : -0.1 * dt);
        std::swap(storedTrail, nextStoredTrail);
    }

    // Expects positions relative to the newest frame, as the comparison leaves them, and moves
    // them back in place before building camera poses. The caller checks that a publisher is set.
    void publishMatches(const Eigen::Vector3d &newPosition, const tracker::FrameSet &frameSet) {
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
        frameSet.getVioFrames(vioFrames);
        if (!vioFrames.empty() && vioFrames[0]) imuToCamera = vioFrames[0]->getExtrinsics();
        for (PoseTrailMatch &match : matches) {
            match.position += newPosition;
            match.previousPosition += newPosition;
            match.cameraPose =
                composePoseMatrix(match.position, match.orientation, imuToCamera).cast<float>();
        }
        debugPublisher->publish(
            [&](DebugPublisher::Output &out) { out.poseTrailMatches = matches; });
    }

    const Parameters *parameters;
    DebugPublisher *debugPublisher = nullptr;
    std::uint64_t expectedTrailFrames = 0;
    util::RingBuffer visualUpdateRejections;
    util::RingBuffer accelerationX;
    util::RingBuffer accelerationY;
    util::RingBuffer accelerationZ;
    TrackingQualityState state = Init;
    // Oldest first, with frame numbers rising; the matching pass depends on this order.
    std::vector<StoredTrailPose> storedTrail;
    GapRecord imuGap;
    GapRecord frameGap;
    std::uint64_t gravityWindow = 0;
    bool minTrackingTimeSet = false;
    double minTrackingTime = 0.0;
    bool visuallyStationary = false;
    float dataGapQuality = 1.0f;
    bool lostRequested = false;
    double globalGateSquared = 0.0;
    double maxTrailDuration = -std::numeric_limits<double>::infinity();
    bool firstFrameTimeSet = false;
    double firstFrameTime = 0.0;
    bool trailTimeSet = false;
    double lastTrailTime = 0.0;
    double visualUpdatePenalty = 0.0;
    double poseTrailMatchPenalty = 0.0;
    double poseTrailLengthPenalty = 0.0;
    double gravityPenalty = 0.0;
    double monitoringPenalty = 0.0;
    std::vector<PoseTrailMatch> matches;
    // Built beside `storedTrail`, which is still being read, and then swapped in.
    std::vector<StoredTrailPose> nextStoredTrail;
    std::vector<const tracker::Frame *> vioFrames;
    std::array<float, 6> components{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

} // namespace

std::unique_ptr<TrackingQualityEstimator>
TrackingQualityEstimator::create(const Parameters &parameters) {
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

} // namespace odometry
