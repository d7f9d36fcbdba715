// The live session's inputs that are not camera frames: IMU, magnetometer,
// barometer, altitude, heading, speed, velocity, absolute and global poses,
// camera rays and triggers. Each is checked, recorded, then (unless the
// session is recording-only or the input is switched off) handed to the core.

#include <cmath>

#include <nlohmann/json.hpp>

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/session_settings.hpp"
#include "config/parameters.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"
#include "util/error.hpp"

namespace api {
namespace {

Eigen::Vector3d toInternal(const tervalo::Vector3d &v) { return {v.x, v.y, v.z}; }

// Reorders from the public x, y, z, w to the core's w, x, y, z: the identity {0, 0, 0, 1} becomes
// (1, 0, 0, 0).
Eigen::Vector4d toInternal(const tervalo::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

// An exact comparison, because all zeros is a marker for "no orientation" and not a measured
// value; addGnss passes it. Negative zero counts as zero, a NaN does not.
bool isAllZero(const tervalo::Quaternion &q) {
    return q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 0.0;
}

// The checks every pose-like input makes of its covariance.
void checkCovarianceInput(const char *context, const tervalo::Matrix3d &covariance) {
    // Callers run this before checkCovariance, so the element values are examined before the
    // matrix as a whole.
    checkFiniteMatrix(context, covariance, INPUT_LIMIT);
}

// Turns a missing core into an error rather than a null access. Callers come here only after the
// recording-only test, so a session that just records never needs a core for these inputs.
odometry::Control &requireCore(const std::unique_ptr<odometry::Control> &control) {
    if (!control) util::throwError("input after GL cleanup");
    return *control;
}

} // namespace

void InternalAPIImplementation::addAcc(double time, const tervalo::Vector3d &acceleration) {
    // Recording comes before the recording-only return; in the opposite order such a session would
    // record nothing.
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordAcc(time, acceleration);
    if (debug.recordingOnly) return;
    // This local reference hides the core(...) function that the later inputs call.
    odometry::Control &core = requireCore(control);
    core.addAcc(time, toInternal(acceleration));
    // Called once the sample is in, so that what is delivered can already take it into account. Of
    // the inputs here, the accelerometer, the gyroscope and the trigger do this.
    core.deliverOutputs();
}

// Takes the same steps in the same order as addAcc, and ends with a delivery too.
void InternalAPIImplementation::addGyro(double time, const tervalo::Vector3d &angularRate) {
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordGyro(time, angularRate);
    if (debug.recordingOnly) return;
    odometry::Control &core = requireCore(control);
    core.addGyro(time, toInternal(angularRate));
    core.deliverOutputs();
}

void InternalAPIImplementation::addBarometer(double time, double pressureHectopascals,
                                             double temperatureKelvins) {
    Optional<double> temperature;
    // The configured constant, when positive, wins over the caller's value. Otherwise a positive
    // argument such as 285.0 is kept, while 0, a negative number or a NaN leaves the temperature
    // empty.
    if (BAROMETER_TEMPERATURE_KELVINS > 0.0) {
        temperature = BAROMETER_TEMPERATURE_KELVINS;
    } else if (temperatureKelvins > 0.0) {
        temperature = temperatureKelvins;
    }
    if (sessionRecorder && debug.recordInputs) {
        // Records the temperature chosen above, not the raw argument, so the recording holds the
        // same value that the core gets.
        sessionRecorder->recordBarometer(time, pressureHectopascals, temperature);
    }
    // The switch is tested after recording, so a recording also contains inputs that the session
    // itself does not use.
    if (debug.recordingOnly || !debug.parameters.odometry.useBarometer) return;
    requireCore(control).addBarometer(time, pressureHectopascals, temperature);
}

void InternalAPIImplementation::addMagnetometer(double time, const tervalo::Vector3d &field) {
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordMagnetometer(time, field);
    // The field's switch affects the core only; the sample has been recorded by now.
    if (debug.recordingOnly || !debug.parameters.odometry.useMagnetometer) return;
    requireCore(control).addMagnetometer(time, toInternal(field));
}

void InternalAPIImplementation::addWorldMagneticField(double time,
                                                      const tervalo::Vector3d &field) {
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordWorldMagneticField(time, field);
    }
    // The reference field has no switch of its own and follows the magnetometer's, since it is of
    // use only together with those readings.
    if (debug.recordingOnly || !debug.parameters.odometry.useMagnetometer) return;
    requireCore(control).setWorldMagneticField(time, toInternal(field));
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    // The checks stand before the recorder call, so they see the values before either the recorder
    // or the core does. The inputs below keep this order: check, record, test the switches,
    // forward.
    checkFinite("addAltitude", time, INPUT_LIMIT);
    // The altitude is a float and has its own limit constant; the time is a double and uses the
    // general one.
    checkFinite("addAltitude", altitude, INPUT_LIMIT_FLOAT);
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordAltitude(time, altitude);
    if (debug.recordingOnly || !debug.parameters.odometry.useAltitude) return;
    core(__LINE__).addAltitude(time, altitude);
}

void InternalAPIImplementation::addHeading(double time, float heading) {
    checkFinite("addHeading", time, INPUT_LIMIT);
    checkFinite("addHeading", heading, INPUT_LIMIT_FLOAT);
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordHeading(time, heading);
    if (debug.recordingOnly || !debug.parameters.odometry.useHeading) return;
    const Eigen::Vector3d &forward = debug.parameters.imuForward;
    // A forward axis whose components are all within 1e-12 of zero counts as not configured: (0,
    // 0, 1) is accepted, (0, 0, 1e-13) is not. Without a direction in the IMU frame a heading
    // cannot be related to the orientation.
    if ((forward.array().abs() <= 1e-12).all()) {
        // The flag limits the warning to the first ignored heading, as headings may arrive at a
        // high rate. Later ones are dropped silently, but still recorded above.
        if (headingWarnOnce) {
            util::warn("addHeading() requires 'imuForward' in calibration. Heading inputs are "
                       "ignored!\n");
            headingWarnOnce = false;
        }
        return;
    }
    core(__LINE__).addHeading(time, heading);
}

void InternalAPIImplementation::addSpeed(double time, double speed, double variance) {
    checkFinite("addSpeed", time, INPUT_LIMIT);
    checkFinite("addSpeed", speed, INPUT_LIMIT);
    checkFinite("addSpeed", variance, INPUT_LIMIT);
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordSpeed(time, speed, variance);
    // As with the other switched inputs, turning speed off keeps it from the core and not from the
    // recording.
    if (debug.recordingOnly || !debug.parameters.odometry.useSpeed) return;
    core(__LINE__).addSpeed(time, speed, variance);
}

void InternalAPIImplementation::addVelocity(double time, const tervalo::Vector3d &velocity,
                                            const tervalo::Matrix3d &covariance) {
    checkFinite("addVelocity", time, INPUT_LIMIT);
    checkFiniteVector("addVelocity", velocity, INPUT_LIMIT);
    checkCovarianceInput("addVelocity", covariance);
    // Works on the whole matrix, after its elements were checked one by one on the line before.
    checkCovariance("addVelocity", toEigen(covariance));
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordVelocity(time, velocity, covariance);
    }
    if (debug.recordingOnly || !debug.parameters.odometry.useVelocity) return;
    core(__LINE__).addVelocity(time, toInternal(velocity), toEigen(covariance));
}

void InternalAPIImplementation::addAbsolutePose(const tervalo::Pose &pose,
                                                const tervalo::Matrix3d &positionCovariance,
                                                double orientationVariance) {
    checkFinitePose("addAbsolutePose", pose, INPUT_LIMIT);
    checkCovarianceInput("addAbsolutePose", positionCovariance);
    checkFinite("addAbsolutePose", orientationVariance, INPUT_LIMIT);
    checkCovariance("addAbsolutePose", toEigen(positionCovariance));
    // Recorded before the quaternion is tested, so a pose that is discarded below still appears in
    // the recording.
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    }
    double norm = 0.0;
    const tervalo::Quaternion &q = pose.orientation;
    // Also fills norm, which the warning prints. The test precedes the useExternalPose switch, so
    // a bad quaternion is reported even when external poses are off. An all-zero quaternion gets
    // no exemption here, unlike in addGlobalPose.
    if (!isUnitQuaternion(q, norm)) {
        util::warn("Discarding absolute pose with invalid quaternion [%.3f, %.3f %.3f %.3f], "
                   "norm %.3f (should be 1)\n",
                   q.x, q.y, q.z, q.w, norm);
        return;
    }
    const odometry::ParametersOdometry &p = debug.parameters.odometry;
    if (!p.useExternalPose || debug.recordingOnly) return;
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    sample.position = toInternal(pose.position);
    // All zeros tells the core that the sample has no orientation. The variance below is passed on
    // either way.
    sample.orientation = p.useGlobalPoseOrientation ? toInternal(q) : Eigen::Vector4d::Zero();
    sample.positionCovariance = toEigen(positionCovariance);
    sample.orientationVariance = orientationVariance;
    // The same kind that addGlobalPose gives to poses of type 1, which share the useExternalPose
    // switch with this input.
    sample.kind = 1;
    // The location is in position, in local coordinates, and wgs is left alone. addGlobalPose does
    // the reverse.
    sample.hasWgs = false;
    core(__LINE__).addPose(sample);
}

// The common path of every global position: addGnss and addGnssWithOrientation only build the pose
// and call this, so checks, recording and switches are kept in one place.
void InternalAPIImplementation::addGlobalPose(const tervalo::InputGlobalPose &pose) {
    const char *context = "addGlobalPose";
    checkFinite(context, pose.time, INPUT_LIMIT);
    checkFiniteVector(context, pose.coordinates, INPUT_LIMIT);
    checkFiniteQuaternion(context, pose.enuOrientation, INPUT_LIMIT);
    checkCovarianceInput(context, pose.enuPositionCovariance);
    checkFinite(context, pose.enuOrientationVariance, INPUT_LIMIT);
    checkCovariance(context, toEigen(pose.enuPositionCovariance));
    if (sessionRecorder && debug.recordInputs) sessionRecorder->recordGlobalPose(pose);
    if (debug.recordingOnly) return;
    const odometry::ParametersOdometry &p = debug.parameters.odometry;
    // Each type has its own switch: 0 needs useGnss and 1 needs useExternalPose. A pose of another
    // type, say 2, matches neither and goes no further than the recording.
    const bool forwarded = (pose.type == 0 && p.useGnss) || (pose.type == 1 && p.useExternalPose);
    if (!forwarded) return;
    const tervalo::Quaternion &q = pose.enuOrientation;
    // A pose without orientation is valid and would fail the unit test, so it skips that test. A
    // quaternion with a nonzero element must have unit length, or the whole pose is discarded, its
    // position included.
    if (!isAllZero(q)) {
        double norm = 0.0;
        if (!isUnitQuaternion(q, norm)) {
            util::warn("Discarding global pose with invalid quaternion [%.3f, %.3f %.3f %.3f], "
                       "norm %.3f (should be 1)\n",
                       q.x, q.y, q.z, q.w, norm);
            return;
        }
    }
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    // Both switches are needed whatever the type. A type 0 pose therefore loses its orientation
    // when useExternalPose is off, even with useGlobalPoseOrientation on, while its position is
    // still used.
    const bool keepOrientation = p.useExternalPose && p.useGlobalPoseOrientation;
    sample.orientation = keepOrientation ? toInternal(q) : Eigen::Vector4d::Zero();
    sample.positionCovariance = toEigen(pose.enuPositionCovariance);
    sample.orientationVariance = pose.enuOrientationVariance;
    // Only types 0 and 1 get this far, so the type carries over unchanged.
    sample.kind = pose.type == 0 ? 0 : 1;
    // Tells the core to read wgs; position is not set for these samples.
    sample.hasWgs = true;
    sample.wgs = {pose.coordinates.latitude, pose.coordinates.longitude, pose.coordinates.altitude};
    core(__LINE__).addPose(sample);
}

// Errors and warnings for these inputs carry the name addGlobalPose, because the checks are made
// there. An all-zero orientation is accepted and means the same as calling addGnss.
void InternalAPIImplementation::addGnssWithOrientation(double time,
                                                       const tervalo::WgsCoordinates &coordinates,
                                                       const tervalo::Quaternion &orientation,
                                                       const tervalo::Matrix3d &positionCovariance,
                                                       double orientationVariance) {
    tervalo::InputGlobalPose pose;
    pose.time = time;
    pose.coordinates = coordinates;
    pose.enuPositionCovariance = positionCovariance;
    pose.enuOrientation = orientation;
    pose.enuOrientationVariance = orientationVariance;
    pose.type = 0;
    addGlobalPose(pose);
}

void InternalAPIImplementation::addGnss(double time, const tervalo::WgsCoordinates &coordinates,
                                        const tervalo::Matrix3d &positionCovariance) {
    tervalo::InputGlobalPose pose;
    pose.time = time;
    pose.coordinates = coordinates;
    pose.enuPositionCovariance = positionCovariance;
    // The all-zero marker, which passes the quaternion test in addGlobalPose. The variance that
    // goes with it is negative, which no real variance can be.
    pose.enuOrientation = {0.0, 0.0, 0.0, 0.0};
    pose.enuOrientationVariance = -1.0;
    pose.type = 0;
    addGlobalPose(pose);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    double time, const std::vector<tervalo::CameraRayTo3DMatch> &matches, int cameraIndex) {
    // Goes through the whole batch before anything is recorded or forwarded, since the matches are
    // passed on as one list. An empty list has nothing to check and is passed on as well.
    for (const tervalo::CameraRayTo3DMatch &match : matches) {
        checkFiniteVector("addFrameCameraRaysTo3D", match.ray, INPUT_LIMIT);
        checkFiniteVector("addFrameCameraRaysTo3D", match.point, INPUT_LIMIT);
    }
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordVps(time, matches, cameraIndex);
    }
    if (debug.recordingOnly || !debug.parameters.odometry.useVps) return;
    // One core call serves both kinds of match: the 3D matches go in the second argument and the
    // geographic ones in the third, with the other list left empty.
    core(__LINE__).addFrameCameraRays(time, matches, {}, cameraIndex);
}

// Differs from addFrameCameraRaysTo3D in the target, which is a geographic coordinate. The useVps
// switch and the recorder call are shared.
void InternalAPIImplementation::addFrameCameraRaysToWgs(
    double time, const std::vector<tervalo::CameraRayToWgsMatch> &matches, int cameraIndex) {
    for (const tervalo::CameraRayToWgsMatch &match : matches) {
        checkFiniteVector("addFrameCameraRaysToWgs", match.ray, INPUT_LIMIT);
        checkFiniteVector("addFrameCameraRaysToWgs", match.coordinates, INPUT_LIMIT);
    }
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordVps(time, matches, cameraIndex);
    }
    if (debug.recordingOnly || !debug.parameters.odometry.useVps) return;
    core(__LINE__).addFrameCameraRays(time, {}, matches, cameraIndex);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
    checkFinite("addTrigger", time, INPUT_LIMIT);
    if (sessionRecorder && debug.recordInputs) {
        // Built by hand as a JSON line: time 1.5 and tag 7 are recorded as
        // {"time":1.5,"trigger":{"tag":7}}.
        nlohmann::json line;
        line["time"] = time;
        line["trigger"] = {{"tag", tag}};
        sessionRecorder->recordJson(line);
    }
    // Triggers have no switch; only a recording-only session keeps them from the core.
    if (debug.recordingOnly) return;
    odometry::Control &c = core(__LINE__);
    c.addTrigger(time, tag);
    // Follows the trigger directly, so that outputs that are ready go out in this call and need
    // not wait for the next IMU sample.
    c.deliverOutputs();
}

} // namespace api
