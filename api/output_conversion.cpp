// The live session's output conversion: each odometry output becomes a
// pooled public VioOutput (with a pooled GnssVioOutput when the odometry has
// a global reference), expressed in the session's output frame, and goes to
// the recorder, the output processor and the debug publisher.

#include <cstdio>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "api/gnss_vio_output_impl.hpp"
#include "api/internal_api_implementation.hpp"
#include "recorder/json_encoding.hpp"
#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/visual_update/output.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// Eigen types stay inside the library; the toPublic overloads are where vectors and matrices leave
// it for the public output types.
tervalo::Vector3d toPublic(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Copied by index rather than as a block: Eigen stores matrices column by column by default, while
// the public type is read as [row][column].
tervalo::Matrix3d toPublic(const Eigen::Matrix3d &m) {
    tervalo::Matrix3d out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i][j] = m(i, j);
    }
    return out;
}

// Every element exactly as in the identity (a NaN makes it differ).
bool isIdentity(const Eigen::Matrix4d &m) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            if (!(m(i, j) == (i == j ? 1.0 : 0.0))) return false;
        }
    }
    return true;
}

// R(q) of a core quaternion (w, x, y, z): world axes into IMU axes.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    // Eigen's four-number constructor takes w first, which matches the core order, although Eigen
    // itself stores x, y, z, w. The quaternion is not normalised here, so it must already have
    // unit length for the result to be a pure rotation.
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

// The pose of the output frame in the world frame, for a core pose.
tervalo::Pose outputPose(const Eigen::Matrix4d &imuToOutput, double time,
                         const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    tervalo::Pose pose;
    // With an identity transform the general path would only rebuild p and the conjugate of q
    // through a matrix inverse. The shortcut returns them without that rounding.
    if (isIdentity(imuToOutput)) {
        pose.time = time;
        pose.position = toPublic(p);
        // The conjugate turns world-to-IMU into local-to-world.
        pose.orientation = {-q(1), -q(2), -q(3), q(0)};
    } else {
        // The world-to-IMU transform maps x to R(q)(x - p), hence the translation -R(q) p. An
        // all-zero quaternion holds no rotation, so the matrix then stays the identity and p is
        // not used either.
        Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
        if (!(q.array() == 0.0).all()) {
            const Eigen::Matrix3d r = rotationOf(q);
            worldToImu.topLeftCorner<3, 3>() = r;
            worldToImu.topRightCorner<3, 1>() = -r * p;
        }
        // The product takes world to IMU and then IMU to output. Its inverse therefore has the
        // output frame's axes and origin in world coordinates, which is what a pose needs.
        const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToImu).inverse();
        tervalo::Matrix4d m{};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) m[i][j] = outputToWorld(i, j);
        }
        pose = tervalo::Pose::fromMatrix(time, m);
    }
    const tervalo::Vector3d &a = pose.position;
    const tervalo::Quaternion &b = pose.orientation;
    // Runs after both branches, so neither path can return a NaN position or orientation
    // unnoticed. Infinite values and the time are not covered by this test.
    TERVALO_CHECK(!std::isnan(a.x) && !std::isnan(a.y) && !std::isnan(a.z) && !std::isnan(b.x) &&
                  !std::isnan(b.y) && !std::isnan(b.z) && !std::isnan(b.w));
    return pose;
}

// Velocity and acceleration of the output frame, which sits on a lever arm
// from the IMU.
void outputMotion(const Eigen::Matrix4d &imuToOutput, const Eigen::Vector4d &q,
                  const Eigen::Vector3d &velocity, const Eigen::Vector3d &angularVelocity,
                  const Eigen::Vector3d &acceleration, Eigen::Vector3d &velocityOut,
                  Eigen::Vector3d &accelerationOut) {
    // t is the IMU origin seen from the output frame. Below a length of 1e-6 the two origins count
    // as one point and the core values pass unchanged, which also keeps the division by the arm's
    // squared length away from zero.
    const Eigen::Vector3d t = imuToOutput.topRightCorner<3, 1>();
    velocityOut = velocity;
    accelerationOut = acceleration;
    if (t.squaredNorm() < 1e-12) return;
    // The output origin in IMU axes: solving R x + t = 0 gives x = -R^T t. The next line turns
    // that arm into world axes, so the angular velocity has to be in world axes too.
    const Eigen::Vector3d r = -imuToOutput.topLeftCorner<3, 3>().transpose() * t;
    const Eigen::Vector3d l = rotationOf(q).transpose() * r;
    const Eigen::Vector3d w = angularVelocity.cross(l);
    velocityOut = velocity + w;
    // The added term points back along the arm. With angular velocity (0, 0, 2) and arm (0.5, 0,
    // 0), w is (0, 1, 0), so the velocity gains 1 along y; the ratio is 1 / 0.25 = 4 and the
    // acceleration changes by (-2, 0, 0).
    accelerationOut = acceleration - (w.squaredNorm() / l.squaredNorm()) * l;
}

nlohmann::json poseToJson(const tervalo::Pose &pose) {
    return {{"time", pose.time},
            {"position", vectorToJson(pose.position)},
            {"orientation", quaternionToJson(pose.orientation)}};
}

} // namespace

// The bulk of the work runs without outputMutex, because the acquired object belongs to this call
// alone until it is handed over. The lock is taken only for the pools, the running distance and
// the final hand-over. Running out of either pool ends the call early, and then nothing is
// recorded, delivered or counted.
void InternalAPIImplementation::fillOutputObjects(const odometry::Output &c) {
    std::shared_ptr<InternalAPI::Output> o;
    double travelledBefore = 0.0;
    double travelledXYBefore = 0.0;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        // Empty when every pooled object is still held somewhere, for instance by a user who keeps
        // old outputs.
        o = outputPool.tryAcquire();
        if (!o) {
            std::fprintf(stderr, "Tervalo ERROR: Out of output objects. Do not store VioOutput!\n");
            return;
        }
        // Read under the lock because countTravelledDistance changes both totals under it at the
        // end of this function, possibly for another output.
        travelledBefore = travelled.total;
        travelledXYBefore = travelled.horizontal;
    }

    const odometry::Parameters &parameters = debug.parameters;
    const Eigen::Matrix4d &imuToOutput = parameters.imuToOutput;
    o->auxiliary = c.mesh;
    o->tag = c.tag;
    {
        // The camera list and cameraToOutput are copied under one lock, so that they belong
        // together. The model cameras are used only while outputCameras is empty.
        std::lock_guard<std::mutex> lock(cameraListMutex);
        o->cameraToOutput = cameraToOutput;
        o->cameras.clear();
        for (const auto &camera : outputCameras.empty() ? modelCameras : outputCameras) {
            o->cameras.push_back(camera);
        }
    }
    // A pooled object still carries the contents of its previous use, so each container is emptied
    // before it is filled.
    o->poseTrail.clear();
    o->poseTrail.reserve(c.poseTrailSize());
    for (std::size_t i = 0; i < c.poseTrailSize(); ++i) {
        o->poseTrail.push_back(outputPose(imuToOutput, c.getPoseTrailTime(i),
                                          c.getPoseTrailPosition(i),
                                          c.getPoseTrailOrientation(i)));
    }
    o->pose = outputPose(imuToOutput, c.time, c.pose.position, c.pose.orientation);
    o->pointCloud.clear();
    // Without a point cloud the list stays empty, as cleared above.
    if (c.pointCloud) {
        for (const odometry::PointFeature &feature : *c.pointCloud) {
            tervalo::FeaturePoint point;
            point.id = feature.id;
            point.pixelCoordinates = {feature.pixel.x(), feature.pixel.y()};
            point.position = toPublic(feature.position);
            point.code = feature.status;
            o->pointCloud.push_back(point);
        }
    }
    o->status = odometry::toPublicTrackingStatus(c.status);
    const Eigen::Vector3d angularVelocity = c.angularVelocity.cast<double>();
    Eigen::Vector3d velocity;
    Eigen::Vector3d acceleration;
    // Only the linear quantities need the lever arm. Angular velocity is the same at every point
    // of a rigid body, so it is published as the core gives it.
    outputMotion(imuToOutput, c.pose.orientation, c.velocity, angularVelocity,
                 c.acceleration.cast<double>(), velocity, acceleration);
    o->velocity = toPublic(velocity);
    o->acceleration = toPublic(acceleration);
    o->angularVelocity = toPublic(angularVelocity);
    o->focalLength = c.focalLength;
    // The distance up to the previous output: this output's own step is added only at the end of
    // the function. The JSON extras are written after that and include it.
    o->travelledDistance = travelledBefore;
    o->travelledDistanceXY = travelledXYBefore;
    // From here on the values are copied as the core holds them; imuToOutput is applied to the
    // poses, the velocity and the acceleration only.
    o->positionCovariance = toPublic(c.positionCovariance);
    o->velocityCovariance = toPublic(c.velocityCovariance);
    o->biasMeanGyroscopeAdditive = toPublic(c.biasMeanGyroscopeAdditive);
    o->biasMeanAccelerometerAdditive = toPublic(c.biasMeanAccelerometerAdditive);
    o->biasMeanBma = toPublic(c.biasMeanBma);
    o->biasMeanAccelerometerTransform = toPublic(c.biasMeanAccelerometerTransform);
    o->biasVarianceGyroscopeAdditive = toPublic(c.biasVarianceGyroscopeAdditive);
    o->biasVarianceAccelerometerAdditive = toPublic(c.biasVarianceAccelerometerAdditive);
    o->biasVarianceBma = toPublic(c.biasVarianceBma);
    o->biasVarianceAccelerometerTransform = toPublic(c.biasVarianceAccelerometerTransform);
    o->stationaryVisual = c.stationaryVisual;
    o->stationaryImu = c.stationaryImu;
    o->timeShift = c.timeShift;
    o->visualUpdateTried = c.visualUpdateTried;
    o->visualUpdateUsed = c.visualUpdateUsed;
    o->visualUpdateGateRejected = c.visualUpdateGateRejected;
    o->trackingQuality = c.trackingQuality;
    o->hasAboveGroundLevel = c.aboveGroundLevelMeters.has_value();
    o->aboveGroundLevel = *c.aboveGroundLevelMeters;
    o->globalStatus = c.globalStatus;

    // Reset first, so that a reused object cannot show the global pose of an earlier output when
    // this one has none.
    o->globalPose.reset();
    if (c.gnssConverter && c.globalPoseReady) {
        const int status = static_cast<int>(odometry::toPublicGlobalStatus(c.globalStatus));
        std::shared_ptr<tervalo::GnssVioOutput> global;
        {
            // Outputs may be converted on two threads at once.
            std::lock_guard<std::mutex> lock(outputMutex);
            global = gnssOutputPool.tryAcquire();
        }
        // The whole output is given up here, including the part already filled, rather than
        // delivered without its global pose.
        if (!global) {
            std::fprintf(stderr,
                         "Tervalo ERROR: Out of output objects. Do not store GnssVioOutput!\n");
            return;
        }
        // Has to come after the local fields are filled, since the global output is derived from
        // *o as well as from the core orientation.
        fillGnssVioOutput(*global, *o, *c.gnssConverter, status, c.pose.orientation,
                          parameters.imuForward);
        o->globalPose = std::move(global);
    }

    // Held to the end of the function, so that counting, the shared JSON object and the hand-over
    // form one step and two converting threads cannot interleave there. Code reached from here
    // must not lock outputMutex again.
    std::lock_guard<std::mutex> lock(outputMutex);
    // Counts the core position, not the converted one, so the distance is that of the IMU and does
    // not depend on the output frame.
    countTravelledDistance(c.time, c.pose.position);
    if (parameters.odometry.outputJsonExtras) {
        // A member that lives on between outputs; assigning to a key replaces its earlier value.
        nlohmann::json &d = extendedOutput;
        d["positionCovariance"] = matrixToJson(o->positionCovariance);
        d["velocityCovariance"] = matrixToJson(o->velocityCovariance);
        d["focalLength"] = static_cast<double>(c.focalLength);
        d["travelledDistance"] = travelled.total;
        d["travelledDistanceXY"] = travelled.horizontal;
        d["biasMean"]["gyroscopeAdditive"] = vectorToJson(o->biasMeanGyroscopeAdditive);
        d["biasMean"]["accelerometerAdditive"] = vectorToJson(o->biasMeanAccelerometerAdditive);
        d["biasMean"]["accelerometerTransform"] =
            vectorToJson(o->biasMeanAccelerometerTransform);
        d["biasCovarianceDiagonal"]["gyroscopeAdditive"] =
            vectorToJson(o->biasVarianceGyroscopeAdditive);
        d["biasCovarianceDiagonal"]["accelerometerAdditive"] =
            vectorToJson(o->biasVarianceAccelerometerAdditive);
        d["biasCovarianceDiagonal"]["accelerometerTransform"] =
            vectorToJson(o->biasVarianceAccelerometerTransform);
        d["stationaryImu"] = c.stationaryImu;
        d["stationaryVisual"] = c.stationaryVisual;
        d["trackingQuality"] = static_cast<double>(c.trackingQuality);
        if (c.aboveGroundLevelMeters) d["aboveGroundLevelMeters"] = *c.aboveGroundLevelMeters;
        if (parameters.odometry.outputJsonPoseTrail) {
            nlohmann::json &trail = d["poseTrail"];
            // Without this the trail of each output would be appended to the one before, because
            // push_back adds to the array kept in the member.
            trail.clear();
            for (const tervalo::Pose &pose : o->poseTrail) trail.push_back(poseToJson(pose));
        }
        // An indent of -1 gives compact text on a single line. The strict handler throws on
        // invalid UTF-8 instead of replacing it.
        o->extrasJson = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } else {
        o->extrasJson.clear();
    }
    // The recorder, the processor and the debug sink share this one object, so it must not be
    // changed from here on.
    if (sessionRecorder) sessionRecorder->recordVioOutput(o);
    if (!parameters.odometry.suppressVioOutputs) outputProcessor->addVioOutput(o);
    // Loaded once into a local, so that the test and the call use the same pointer even if the
    // sink is exchanged meanwhile.
    if (odometry::DebugPublisher *sink = outputDebugSink.load()) sink->publishVioOutput(o);
}

} // namespace api
