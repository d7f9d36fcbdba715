/*
 * Turns each global pose or position input into instructions for the filter, returned as a Result;
 * the filter itself is not touched here. Inputs for which the trail has no pose are ignored. Until
 * the state is both initialised and aligned, inputs yield starting values, a heading correction or
 * altitude updates; afterwards they yield weighted position and orientation updates. Inputs also
 * enter a short queue that takeSamplesUntil drains, and computeSlamGlobalPose can carry an input
 * along the interpolated trail to the current camera pose.
 */
#include "odometry/sensors/external_pose_state.hpp"

#include <cmath>
#include <deque>
#include <limits>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "slam/pose_sample.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// Inputs kept for the SLAM hand-off.
constexpr std::size_t MAX_KEPT_INPUTS = 30;
// hasRecentUpdate looks back this far (seconds).
constexpr double RECENT_UPDATE_SECONDS = 5.0;
// The update-rate rule of every update here.
constexpr double UPDATE_INTERVAL = 1.0;

// For a unit quaternion the conjugate is the inverse, so this turns an IMU-to-world orientation
// into the world-to-IMU form that the results use.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// The two alignment flags are separate because a position can place the filter but not turn it:
// addPosition sets `initialized` at once, while `aligned` waits for enough travel, a full pose or
// setAligned.
class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    ExternalPoseStateImplementation(const Parameters &parameters, bool aligned)
        : parameters(parameters), initialized(aligned), aligned(aligned),
          altitudeUncertainty(EkfUpdateUncertainty::create(
              UPDATE_INTERVAL, squared(parameters.odometry.globalAltitudeVarianceScale))) {
        for (int kind = 0; kind < 2; ++kind) {
            positionUncertainties.push_back(EkfUpdateUncertainty::create(
                UPDATE_INTERVAL, squared(parameters.positionCovarianceScale(kind))));
            orientationUncertainties.push_back(EkfUpdateUncertainty::create(
                UPDATE_INTERVAL, squared(parameters.orientationVarianceScale(kind))));
        }
    }

    Result addPosition(const slam::PoseSample &s, const VioAdapter &trail) override {
        const ParametersOdometry &o = parameters.odometry;
        Result result;
        result.time = s.time;
        // An input that fails here is not kept for the SLAM hand-off either.
        if (!o.globalPoseUpdates || !trail.findNearestPose(s.time, 0.0).first) return result;
        if (!initialized) {
            setInitialPosition(result, s);
            initialized = true;
        }
        // This has to run before the test below: the call that completes the alignment sets
        // `aligned`, so the same input also yields a position update.
        if (o.gnssHeadingAlignment && !headingDone) alignHeading(result, s, trail);
        if (initialized && aligned) {
            const double u = positionUncertainty(s.kind).computeVariance(s.time);
            result.positionUpdate = PositionUpdate{s.position, u * s.positionCovariance, true};
            markUpdate(s.time);
        }
        keep(s);
        return result;
    }

    Result addPose(const slam::PoseSample &s, const VioAdapter &trail) override {
        const ParametersOdometry &o = parameters.odometry;
        Result result;
        result.time = s.time;
        const auto [found, nearest] = trail.findNearestPose(s.time, 0.0);
        if (!found) return result;
        // Kept before the switch is tested, so poses still reach takeSamplesUntil when global
        // updates are off; addPosition drops its inputs in that case.
        keep(s);
        if (!o.globalPoseUpdates) return result;
        const Eigen::Vector4d inverse = conjugate(s.orientation);
        // With globalPoseAlwaysRealign this branch is never taken: each pose goes through the
        // alignment below, which records no update time for hasRecentUpdate.
        if (initialized && aligned && !o.globalPoseAlwaysRealign) {
            const double u = positionUncertainty(s.kind).computeVariance(s.time);
            result.positionUpdate = PositionUpdate{s.position, u * s.positionCovariance, false};
            markUpdate(s.time);
            if (o.useGlobalPoseOrientation) {
                double w = orientationUncertainty(s.kind).computeVariance(s.time);
                // A variance of zero or below leaves the estimator's value unscaled.
                if (s.orientationVariance > 0.0) w *= s.orientationVariance;
                result.orientationUpdate = OrientationUpdate{inverse, w};
            }
            return result;
        }
        // Alignment: the filter's tilt at that pose with the input's heading.
        result.initialPosition = s.position;
        if (o.globalPositionHorizontalOnly) {
            result.initialHorizontalPosition = Eigen::Vector2d(s.position.head<2>());
        }
        result.initialOrientation = util::replaceYaw(inverse, trail.orientation(nearest));
        initialized = aligned = true;
        return result;
    }

    bool isAligned() const override { return initialized && aligned; }
    void setAligned() override { initialized = aligned = true; }

    void reset() override {
        // The uncertainty estimators are not recreated, so they carry on across a reset. The
        // anchor vectors may keep old values because the cleared flag forces new ones to be taken.
        initialized = aligned = headingDone = hasUpdate = false;
        anchorInputSet = anchorOdometrySet = false;
        kept.clear();
    }

    Optional<slam::PoseSample> takeSamplesUntil(double t) override {
        Optional<slam::PoseSample> answer;
        // The queue is in arrival order and the loop stops at the first input later than t. The
        // negated `<` also removes an input whose time is NaN, which would otherwise block those
        // behind it. With inputs at 1.0, 1.5 and 2.0 and t = 1.7, the first two go and the one at
        // 1.5 is returned.
        while (!kept.empty() && !(static_cast<float>(t - kept.front().time) < 0.0f)) {
            answer = kept.front();
            kept.pop_front();
        }
        return answer;
    }

    bool hasRecentUpdate(double t) const override {
        // A t before the last update gives a negative difference and counts as recent.
        return hasUpdate && t - lastUpdateTime < RECENT_UPDATE_SECONDS;
    }

private:
    static double squared(double x) { return x * x; }

    EkfUpdateUncertainty &positionUncertainty(int kind) {
        return *positionUncertainties.at(static_cast<std::size_t>(kind));
    }
    EkfUpdateUncertainty &orientationUncertainty(int kind) {
        return *orientationUncertainties.at(static_cast<std::size_t>(kind));
    }

    void setInitialPosition(Result &result, const slam::PoseSample &s) const {
        if (parameters.odometry.globalPositionHorizontalOnly) {
            result.initialHorizontalPosition = Eigen::Vector2d(s.position.head<2>());
        } else {
            result.initialPosition = s.position;
        }
    }

    // Heading from the travelled direction: the input track against the odometry's.
    void alignHeading(Result &result, const slam::PoseSample &s, const VioAdapter &trail) {
        const ParametersOdometry &o = parameters.odometry;
        const Eigen::Vector3d odometryPosition = trail.imuToWorld().topRightCorner<3, 1>();
        // The first input only sets the two start points, so both tracks are measured from the
        // same call. They stay put until the input has moved headingAlignmentMinDistance
        // horizontally, because the direction of a short step is mostly noise.
        if (!anchorInputSet) {
            anchorInput = s.position;
            anchorOdometry = odometryPosition;
            anchorInputSet = anchorOdometrySet = true;
        } else {
            const Eigen::Vector2d d = (s.position - anchorInput).head<2>();
            if (d.norm() >= o.headingAlignmentMinDistance) {
                const Eigen::Vector2d travelled = (odometryPosition - anchorOdometry).head<2>();
                // The odometry's direction minus the input's, not wrapped: odometry moving along
                // +x (0) and input along +y (pi/2) give -pi/2.
                result.headingCorrection =
                    std::atan2(travelled.y(), travelled.x()) - std::atan2(d.y(), d.x());
                setInitialPosition(result, s);
                aligned = headingDone = true;
                anchorInputSet = anchorOdometrySet = false;
            }
        }
        // Altitude does not depend on the heading, so it can be corrected while the alignment is
        // pending. On the call that completes it, `aligned` is already true and the position
        // update covers the height instead.
        if (!o.globalPositionHorizontalOnly && !aligned) {
            const double variance = altitudeUncertainty->computeVariance(s.time);
            result.altitudeUpdate =
                AltitudeUpdate{s.position.z(), std::sqrt(variance * s.positionCovariance(2, 2))};
        }
    }

    void markUpdate(double t) {
        hasUpdate = true;
        lastUpdateTime = t;
    }

    void keep(const slam::PoseSample &s) {
        kept.push_back(s);
        while (kept.size() > MAX_KEPT_INPUTS) kept.pop_front();
    }

    const Parameters &parameters;
    std::deque<slam::PoseSample> kept;
    bool initialized;
    bool aligned;
    bool headingDone = false;
    bool hasUpdate = false;
    double lastUpdateTime = 0.0;
    std::vector<std::unique_ptr<EkfUpdateUncertainty>> orientationUncertainties;
    std::vector<std::unique_ptr<EkfUpdateUncertainty>> positionUncertainties;
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty;
    bool anchorInputSet = false;
    Eigen::Vector3d anchorInput = Eigen::Vector3d::Zero();
    bool anchorOdometrySet = false;
    Eigen::Vector3d anchorOdometry = Eigen::Vector3d::Zero();
};

} // namespace

bool lacksOrientation(const slam::PoseSample &pose) {
    // A NaN component compares unequal, so it counts as an orientation.
    return pose.orientation(0) == 0.0 && pose.orientation(1) == 0.0 && pose.orientation(2) == 0.0 &&
           pose.orientation(3) == 0.0;
}

std::unique_ptr<ExternalPoseState> ExternalPoseState::create(const Parameters &parameters,
                                                             bool aligned) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters, aligned);
}

Optional<InterpolatedTrailPose> interpolateTrailPose(const VioAdapter &trail, double t,
                                                     bool withTransform) {
    const int count = trail.poseCount();
    const double currentTime = trail.poseTime(-1);
    if (count <= 0 || t > currentTime) return std::nullopt;
    int older = -1;
    // Index -1 is the current pose and stored poses run from newest to oldest, so the first one
    // strictly before t is the closest older one. A t equal to the oldest stored time finds none,
    // and the result is absent.
    for (int i = 0; i < count; ++i) {
        if (trail.poseTime(i) < t) {
            older = i;
            break;
        }
    }
    if (older < 0) return std::nullopt;
    InterpolatedTrailPose answer;
    answer.time = currentTime;
    if (!withTransform) return answer;

    // Between the bracketing poses by their own times; the result is referred
    // to the current pose, whose time the answer reports.
    const int newer = older - 1;
    const double olderTime = trail.poseTime(older);
    const double span = trail.poseTime(newer) - olderTime;
    // With the older pose at 9.0 and the newer at 10.0, t = 9.25 gives 0.25, a quarter of the way
    // to the newer one. Equal times give 0 instead of a division by zero.
    const double lambda = span > 0.0 ? (t - olderTime) / span : 0.0;
    const Eigen::Vector3d position =
        trail.position(older) + lambda * (trail.position(newer) - trail.position(older));
    const Eigen::Vector4d orientation =
        slerpPose(trail.orientation(older), trail.orientation(newer), lambda);
    const Eigen::Matrix4d interpolated = poseToMatrix(position, orientation);
    const Eigen::Matrix4d current = poseToMatrix(trail.position(-1), trail.orientation(-1));
    answer.relative = util::SE3::fromMatrix(current.inverse() * interpolated);
    return answer;
}

SlamGlobalPose computeSlamGlobalPose(const slam::PoseSample &pose, const VioAdapter &trail,
                                     const std::vector<const tracker::Frame *> &frames,
                                     const Parameters &parameters) {
    SlamGlobalPose global;
    const bool useOrientation =
        !lacksOrientation(pose) && parameters.slam.absolutePosePriorUseOrientation;
    // Called even when no transform is needed, because it also checks that the trail spans the
    // input's time and supplies the current time.
    const Optional<InterpolatedTrailPose> interpolated =
        interpolateTrailPose(trail, pose.time, useOrientation);
    if (!interpolated.present) return global;
    global.present = true;
    global.time = interpolated->time;
    global.hasOrientation = useOrientation;
    const double positionScale = parameters.positionCovarianceScale(pose.kind);
    global.positionCovariance = positionScale * positionScale * pose.positionCovariance;

    const tracker::Frame *first = frames.at(0);
    TERVALO_CHECK(first);
    const util::SE3 cameraToImu = util::SE3::fromMatrix(first->getExtrinsics()).inverse();
    if (useOrientation) {
        const util::SE3 input = util::SE3::fromTranslationRotation(
            pose.position, util::quaternionFromWxyz(pose.orientation));
        // Read from the right: current camera to current IMU, then to the IMU at the input's time,
        // then to the global frame by the input itself. `relative` is T_current^-1 T_t, hence its
        // inverse.
        const util::SE3 g = input * interpolated->relative.inverse() * cameraToImu;
        global.position = g.translation();
        global.orientation = g.rotation();
        const double orientationScale = parameters.orientationVarianceScale(pose.kind);
        global.orientationCovariance =
            Eigen::Vector3d::Constant(orientationScale * orientationScale *
                                      pose.orientationVariance)
                .asDiagonal();
    } else {
        // Without an orientation the trail motion cannot be turned into the global frame, so the
        // input's position is used unmoved. The infinite variance marks the identity orientation
        // as carrying no information.
        global.position = pose.position;
        global.orientation = Eigen::Quaterniond::Identity();
        global.orientationCovariance =
            Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
    }
    return global;
}

} // namespace odometry
