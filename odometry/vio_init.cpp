/*
 * Chooses the first filter state from whichever inputs have arrived. The add methods store the
 * latest accepted sample of each kind and pass poses, headings and magnetometer readings on to the
 * take-off initialiser when there is one. tryInitialize then takes one of three routes: the
 * take-off result, a full pose used directly, or gravity from the smoothed accelerometer combined
 * with a heading source. An attempt reads only what is stored, so inputs must be added before the
 * attempt that should use them.
 */
#include "odometry/vio_init.hpp"

#include <cmath>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/accelerometer_smoother.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/initial_orientation.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/take_off_init.hpp"
#include "slam/pose_sample.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// An initial velocity list (one element: not set); the record has no such setting.
const std::vector<double> INITIAL_VELOCITY = {0.0};
// Heading from the velocity waits for this speed (m/s).
constexpr double MIN_HEADING_SPEED = 1.0;

// For a unit quaternion this is the inverse rotation. Pose samples map the opposite way to this
// class's world-to-IMU results, so their orientation is converted here.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// A list of any other length counts as a setting that is not given; vector3 relies on this test
// having passed.
bool isVector3(const std::vector<double> &values) { return values.size() == 3; }

Eigen::Vector3d vector3(const std::vector<double> &values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

class VioInitImplementation : public VioInit {
public:
    VioInitImplementation(const Parameters &parameters, const Eigen::Vector3d *givenPositionIn,
                          const Eigen::Vector4d *givenOrientationIn, bool createTakeOff,
                          bool givenAlignedIn, const TakeOffFactory &takeOffFactory)
        : parameters(parameters), smoother(AccelerometerSmoother::create(parameters)) {
        const ParametersOdometry &o = parameters.odometry;
        // The level chosen here decides what the gravity route waits for. The velocity variant is
        // tested first, so it wins when both global-frame settings are on.
        if (o.initInGlobalFrameWithVelocity) {
            anchoring = 2;
        } else if (o.initInGlobalFrame || (o.useVps && !o.gnssHeadingAlignment)) {
            anchoring = 1;
        }
        if (givenPositionIn && givenOrientationIn) {
            // With take-off initialisation or GNSS heading alignment the given pose itself is not
            // stored; its presence only raises the level to 2. At level 1 without either setting
            // it has no effect.
            if (o.useTakeOffInit || o.gnssHeadingAlignment) {
                anchoring = 2;
            } else if (anchoring == 0) {
                givenPositionSet = givenOrientationSet = true;
                givenPosition = *givenPositionIn;
                givenOrientation = *givenOrientationIn;
                givenAligned = givenAlignedIn;
            }
        }
        // Must follow the block above, which can still raise the level from 0 to 2 and so change
        // the flag the factory receives.
        if (o.useTakeOffInit && createTakeOff) takeOff = takeOffFactory(parameters, anchoring != 0);
        // An all-zero forward axis has no direction to align with the velocity, so construction
        // fails here instead of leaving an arbitrary heading for later.
        if (o.headingFromVelocity && (parameters.imuForward.array().abs() <= 1e-12).all()) {
            util::throwError("`headingFromVelocity: true` requires `imuForward` in "
                             "`calibration.json`.\nSee the user manual on how to set it.");
        }
    }

    void reset() override {
        // Without this object, later attempts take the pose or gravity route.
        takeOff.reset();
        velocityReceived = false;
        smoother->clear();
        initialized = false;
    }

    bool isInitialized() const override { return initialized; }

    void addPose(const slam::PoseSample &sample) override {
        const bool noOrientation = lacksOrientation(sample);
        // A position without orientation is accepted in any configuration; a full pose is dropped
        // whole, position included, unless global pose orientations are enabled.
        if (!noOrientation && !parameters.odometry.useGlobalPoseOrientation) return;
        poseReceived = true;
        pose = sample;
        if (!takeOff) return;
        if (noOrientation) {
            takeOff->addPosition(sample.time, sample.position, sample.positionCovariance);
        } else {
            takeOff->addPose(sample.time, sample.position, conjugate(sample.orientation),
                             sample.positionCovariance);
        }
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field,
                         double declinationDegrees) override {
        const ParametersOdometry &o = parameters.odometry;
        if (!o.useMagnetometer || !o.initHeadingFromMagnetometer) return;
        magnetometerReceived = true;
        magnetometer.field = field;
        magnetometer.declinationDegrees = declinationDegrees;
        if (takeOff) takeOff->addMagnetometer(time, field, declinationDegrees);
    }

    void addHeading(const HeadingSample &sample) override {
        if (!parameters.odometry.useHeading) return;
        headingReceived = true;
        heading = sample;
        if (takeOff) takeOff->addHeading(sample);
    }

    void addVelocity(const VelocitySample &sample) override {
        if (!parameters.odometry.useVelocity) return;
        velocityReceived = true;
        velocity = sample;
    }

    void setExplicitStart(bool value) override { explicitStart = value; }

    int tryInitialize(const SyncedSample &sample, Result &result) override {
        const ParametersOdometry &o = parameters.odometry;
        result = Result();
        // Stored first, so that this same attempt can already use the sample's velocity.
        if (sample.velocity.present) addVelocity(sample.velocity.value);
        const double t = sample.imu.time;
        bool positionKnown = false;
        if (takeOff) {
            takeOff->addImu(t, sample.imu.accelerometer, sample.imu.gyroscope);
            if (sample.frameSet) takeOff->addFrame(sample.frameSet->time, sample.frameSet);
            TakeOffInit::Result takeOffResult;
            takeOff->result(takeOffResult);
            if (!takeOffResult.valid) return NOT_INITIALIZED;
            result.valid = true;
            result.position = takeOffResult.position;
            result.orientation = takeOffResult.orientation;
            result.velocity = takeOffResult.velocity;
            result.hasVelocity = true;
            result.headingKnown = takeOffResult.orientationKnown;
            positionKnown = takeOffResult.positionKnown;
        } else {
            // Samples between frame sets still feed the smoother, but only a sample with a frame
            // set can complete initialisation here.
            smoother->add(sample);
            if (!sample.frameSet) return NOT_INITIALIZED;
            // A velocity too far in time from this sample is dropped until a new one arrives. With
            // a tolerance of 0.1 s, one from 5.0 s is dropped at 5.2 s.
            if (velocityReceived && std::abs(velocity.time - t) > o.auxiliaryMaxTimeDifference) {
                velocityReceived = false;
            }
            // At level 2 with velocity input enabled, even a full pose has to wait for a velocity.
            // Control then falls to initializeFromGravity, which refuses for the same reason, so
            // the attempt ends as not initialised.
            if (poseReceived && !lacksOrientation(pose) &&
                !(anchoring == 2 && o.useVelocity && !velocityReceived)) {
                // A full pose initialises directly, without waiting for the IMU.
                result.valid = true;
                result.position = pose.position;
                result.orientation = conjugate(pose.orientation);
                result.headingKnown = true;
                positionKnown = true;
            } else if (!initializeFromGravity(t, result, positionKnown)) {
                return NOT_INITIALIZED;
            }
        }

        // A world-frame velocity makes sense only once the yaw relative to the world is known;
        // with unknown heading it is left out. The take-off route has already set its own velocity
        // and skips this.
        if (!result.hasVelocity && result.headingKnown) {
            if (velocityReceived) {
                result.velocity = velocity.velocity;
                result.hasVelocity = true;
            } else if (isVector3(INITIAL_VELOCITY)) {
                result.velocity = vector3(INITIAL_VELOCITY);
                result.hasVelocity = true;
            }
        }
        result.explicitStart = explicitStart;
        if (explicitStart) result.velocityStd = o.externalInitUncertainty;
        initialized = true;
        smoother->clear();
        // Take-off results carry a velocity, so that route returns either INITIALIZED or
        // INITIALIZED_ALIGNED_WITH_VELOCITY.
        if (!(result.headingKnown && positionKnown)) return INITIALIZED;
        return result.hasVelocity ? INITIALIZED_ALIGNED_WITH_VELOCITY : INITIALIZED_ALIGNED;
    }

    bool takeOffPreview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                        Eigen::Matrix3d &positionCovariance) override {
        return takeOff && takeOff->preview(position, orientation, positionCovariance);
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        // A publisher set while there is no take-off initialiser is not remembered.
        if (takeOff) takeOff->setDebugPublisher(publisher);
    }

private:
    // The gravity path: false while a readiness condition fails.
    bool initializeFromGravity(double t, Result &result, bool &positionKnown) {
        const ParametersOdometry &o = parameters.odometry;
        // Gravity fixes roll and pitch but says nothing about yaw; the rest of the method finds a
        // yaw or leaves it marked unknown.
        const Eigen::Vector4d gravity = gravityOrientation(smoother->sum(t, true));
        const bool forwardValid = headingReceived && forwardProjection(gravity, parameters).valid;

        if (!smoother->isReady(t)) return false;
        // The speed floor is needed because the direction of a slow velocity is mostly noise: an
        // error of 0.1 m/s across the motion turns it by about 6 degrees at 1 m/s, but by 45
        // degrees at 0.1 m/s.
        if (o.headingFromVelocity &&
            !(poseReceived && velocityReceived && velocity.velocity.norm() >= MIN_HEADING_SPEED)) {
            return false;
        }
        if (anchoring != 0 && o.useGnss && !poseReceived) return false;
        if (anchoring == 2 && o.useVelocity && !velocityReceived) return false;
        if (anchoring != 0) {
            // A NaN offset counts as given.
            const bool offsetGiven = !(o.initialHeadingDegrees == 0.0f);
            const bool headingSource =
                (o.useHeading && headingReceived && forwardValid) ||
                (o.useMagnetometer && o.initHeadingFromMagnetometer && magnetometerReceived) ||
                (o.useVelocity && o.headingFromVelocity && velocityReceived) ||
                givenOrientationSet || offsetGiven;
            // Anchored starts wait here until a heading source exists; unanchored ones skip this
            // test and may finish with an unknown heading.
            if (!headingSource) return false;
        }

        result.valid = true;
        if (o.headingFromVelocity) {
            // The gravity orientation maps world to IMU, so its transpose brings the forward axis
            // into the world, where its horizontal part gives the heading under the still
            // arbitrary yaw.
            const Eigen::Vector3d u =
                util::quaternionFromWxyz(gravity).toRotationMatrix().transpose() *
                parameters.imuForward;
            const Eigen::Vector3d &v = velocity.velocity;
            // The yaw that turns the direction of motion onto the forward axis, which takes the
            // device to be moving forwards. With u along x and v along y the angle is 0 - 90 = -90
            // degrees, and rotating v by it gives x.
            const double angle = std::atan2(u.y(), u.x()) - std::atan2(v.y(), v.x());
            const Eigen::Vector4d yaw(std::cos(angle / 2.0), 0.0, 0.0, std::sin(angle / 2.0));
            result.orientation = util::replaceYaw(yaw, gravity);
            result.headingKnown = true;
        } else {
            // Null stands for a source that has delivered no sample.
            const InitialOrientation initial =
                headingFromSources(gravity, magnetometerReceived ? &magnetometer : nullptr,
                                   headingReceived ? &heading : nullptr, parameters);
            result.orientation = initial.orientation;
            result.headingKnown = initial.headingKnown;
        }

        // Later sources override earlier ones: zero, then the received pose or, failing that, the
        // given position, then the configured position. The given position counts as known only
        // when aligned, the other two whenever present.
        result.position = Eigen::Vector3d::Zero();
        positionKnown = false;
        if (poseReceived) {
            result.position = pose.position;
            positionKnown = true;
        } else if (givenPositionSet) {
            result.position = givenPosition;
            positionKnown = givenAligned;
        }
        if (isVector3(o.initialPosition)) {
            result.position = vector3(o.initialPosition);
            positionKnown = true;
        }
        // Applied last, so the given yaw replaces the one found above while the tilt stays with
        // gravity. The flag is only raised here: with an unaligned orientation it keeps the value
        // from the heading sources.
        if (givenOrientationSet) {
            result.orientation = util::replaceYaw(givenOrientation, result.orientation);
            if (givenAligned) result.headingKnown = true;
        }
        return true;
    }

    const Parameters &parameters;
    std::unique_ptr<AccelerometerSmoother> smoother;
    std::unique_ptr<TakeOffInit> takeOff;
    bool poseReceived = false;
    slam::PoseSample pose;
    bool velocityReceived = false;
    VelocitySample velocity;
    bool magnetometerReceived = false;
    MagnetometerReading magnetometer;
    bool headingReceived = false;
    HeadingSample heading;
    bool initialized = false;
    bool givenPositionSet = false;
    Eigen::Vector3d givenPosition = Eigen::Vector3d::Zero();
    bool givenOrientationSet = false;
    Eigen::Vector4d givenOrientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    bool givenAligned = false;
    // 0: no global frame is required. 1: the gravity route waits for a heading source, and for a
    // pose when GNSS is used. 2: it also waits for a velocity when velocity input is enabled.
    // Fixed after construction, so it survives reset.
    int anchoring = 0;
    bool explicitStart = false;
};

} // namespace

std::unique_ptr<VioInit> VioInit::create(const Parameters &parameters,
                                         const Eigen::Vector3d *givenPosition,
                                         const Eigen::Vector4d *givenOrientation,
                                         bool createTakeOff, bool givenAligned) {
    // The lambda adapts TakeOffInit::create to the factory type, so both overloads build the
    // object the same way.
    return create(
        parameters, givenPosition, givenOrientation, createTakeOff, givenAligned,
        [](const Parameters &p, bool anchored) { return TakeOffInit::create(p, anchored); });
}

std::unique_ptr<VioInit> VioInit::create(const Parameters &parameters,
                                         const Eigen::Vector3d *givenPosition,
                                         const Eigen::Vector4d *givenOrientation,
                                         bool createTakeOff, bool givenAligned,
                                         const TakeOffFactory &takeOff) {
    return std::make_unique<VioInitImplementation>(parameters, givenPosition, givenOrientation,
                                                   createTakeOff, givenAligned, takeOff);
}

void fillTakeOffPreviewOutput(Output &output, const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation,
                              const Eigen::Matrix3d &positionCovariance) {
    // Only the fields below are written; the others keep what the caller had in them.
    output.pose.position = position;
    output.pose.orientation = orientation;
    output.positionCovariance = positionCovariance;
    // A variance of 0.01 is a standard deviation of 0.1 per axis, without correlation between
    // axes.
    output.velocityCovariance = Eigen::Vector3d::Constant(0.01).asDiagonal();
    output.status = Output::STATUS_TRACKING_NOT_READY;
    output.trackingQuality = 1.0f;
}

} // namespace odometry
