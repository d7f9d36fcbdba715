// The EKF session's outputs: the output record at a time, its point cloud and
// the status line.

#include <sstream>
#include <tuple>

#include "config/parameters.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/session_implementation.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/slam_point_cloud.hpp"
#include "odometry/tracking_quality_estimator.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {
namespace {

// The internal check of an output with a pose trail from a filter without a time.
constexpr int NO_FILTER_TIME_LINE = 1263;

} // namespace

void SessionImplementation::buildOutput(double t, Output &output, bool interpolate) {
    output.time = t;
    // With SLAM the outputs are in map coordinates: the transformer's filter
    // holds the session state re-posed there. While the map coincides with
    // the odometry the outputs are the filter's own (a re-posing by the
    // identity would still round them differently).
    const CoordinateTransformer *toMap =
        coordinateTransformer && !coordinateTransformer->isIdentity() ? coordinateTransformer.get() : nullptr;
    if (toMap) {
        coordinateTransformer->syncFromEkf(*ekf);
        output.setFromEkf(coordinateTransformer->mapEkf(), store,
                          coordinateTransformer->poseTrailPool.acquire());
    } else {
        output.setFromEkf(*ekf, store, poseTrailPool.acquire());
    }

    // The trail poses that have a frame.
    const std::size_t count = store.frameCount() - 1;
    if (output.poseTrailSize() < count) {
        for (std::size_t e = 0; e < count; ++e) {
            const int index = static_cast<int>(e);
            Eigen::Vector3d position = ekf->getTrailPosition(index);
            Eigen::Vector4d orientation = ekf->getTrailOrientation(index);
            if (toMap) std::tie(position, orientation) = toMap->toMapImuPose(position, orientation);
            if (orientation.squaredNorm() > 0.0) orientation.normalize();
            output.setPoseTrailPose(e, store.secondTimeAt(index + 1),
                                    store.frameNumberAt(index + 1), position, orientation);
        }
    }

    if (output.poseTrailSize() > 0) {
        double now = 0.0;
        if (!ekf->getTime(now)) util::throwInternalError(NO_FILTER_TIME_LINE);
        const Output::PoseTrail &trail = *output.poseTrail;
        // The trail entries carry their frames' stamps, but each pose is the
        // filter's at the frame's processing time (the stamp less the camera
        // time shift): rates and interpolation use those IMU-clock times, the
        // clock of the filter time and of trigger times.
        const auto imuTime = [this](std::size_t entry) {
            return store.timeAt(static_cast<int>(entry) + 1);
        };
        if (interpolate && t < now) {
            Eigen::Vector3d newerPosition = output.pose.position;
            Eigen::Vector4d newerOrientation = output.pose.orientation;
            double newerTime = now;
            for (std::size_t e = 0; e < trail.size(); ++e) {
                const Output::PoseTrailPose &older = trail[e];
                const double olderTime = imuTime(e);
                if (olderTime >= t) {
                    newerPosition = older.position;
                    newerOrientation = older.orientation;
                    newerTime = olderTime;
                    continue;
                }
                double f = t - olderTime;
                if (newerTime > olderTime) f /= newerTime - olderTime;
                output.pose.position = older.position + (newerPosition - older.position) * f;
                output.pose.orientation = slerpPose(older.orientation, newerOrientation, f);
                // Orientations map world vectors into the IMU frame: this
                // order gives the world-frame rate.
                output.angularVelocity = util::angularVelocityBetween(
                                             older.orientation, newerOrientation,
                                             newerTime - olderTime)
                                             .cast<float>();
                break;
            }
        } else if (trail.size() >= 2) {
            output.angularVelocity =
                util::angularVelocityBetween(trail[1].orientation, output.pose.orientation,
                                             now - imuTime(1))
                    .cast<float>();
        }
    }

    const TrackingQualityEstimator &quality = *ctx->trackingQuality;
    output.status = quality.outputStatus();
    output.trackingQuality = ctx->trackingQuality->quality();
    // Outputs that wait for a global reference (SLAM's or a GNSS heading)
    // are not ready yet.
    const bool heldForSlam = slamHandler && slamHandler->holdsOutputsForReference();
    const bool waitsForReference = heldForSlam || parameters->odometry.gnssHeadingAlignment;
    if (output.status == Output::STATUS_TRACKING && !globallyAligned && waitsForReference) {
        output.status = Output::STATUS_TRACKING_NOT_READY;
        if (heldForSlam) ++outputsHeldForReference;
    }
    // IMU-only dead reckoning before any visual update is not tracking. Only
    // the label changes: the estimator's own state, which steers the filter,
    // stays as it is.
    if (output.status == Output::STATUS_TRACKING && visualSupportStale(t)) {
        output.status = Output::STATUS_TRACKING_NOT_READY;
    }
    output.stationaryVisual = false;
    output.stationaryImu = ekf->getStationary();
    output.visualUpdateTried = 0;
    output.visualUpdateUsed = 0;
    output.visualUpdateGateRejected = 0;
    output.globalPoseReady = globallyAligned;
}

void SessionImplementation::fillPointCloud(std::vector<PointFeature> &points) {
    if (slamHandler && coordinateTransformer) {
        fillSlamPointCloud(slamHandler->mapPoints(), slamHandler->mapPointTrackIndex(), store, frameFeatures,
                           coordinateTransformer->odometryToMap, points);
    } else {
        points = frameFeatures;
    }
}

std::string SessionImplementation::statusString() const {
    std::ostringstream text;
    text << ekf->getStateSummary() << ", trail len (s) "
         << store.timeAt(0) - store.timeAt(static_cast<int>(store.frameCount()) - 1);
    const std::string quality = ctx->trackingQuality->statusText();
    if (!quality.empty()) text << ", " << quality;
    return text.str();
}

} // namespace odometry
