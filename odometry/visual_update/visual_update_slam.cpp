// The SLAM map update of odometry::VisualUpdate: map points reprojected into
// matched key frames or observed by them, map points as filter point states,
// and key-frame poses as trail pose measurements.

#include <array>
#include <stdexcept>

#include <Eigen/LU>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/visual_update/pose_set_publisher.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/map_point_uncertainty.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/track_measurement_model.hpp"
#include "odometry/visual_update/visual_update_implementation.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

using namespace visual_update_values;

// Standard deviation (metres) of a map point along a direction none of its
// observations constrains: large, yet finite, so its noise stays well conditioned.
constexpr double FAR_POINT_SIGMA = 10.0;

const tracker::Frame &firstFrame(const std::vector<const tracker::Frame *> &frames) {
    TERVALO_CHECK(!frames.empty() && frames[0] && frames[0]->camera);
    return *frames[0];
}

// The IMU pose (position, (w, x, y, z) in the filter's convention) of a
// camera with the given world-to-camera matrix. transformPoseByInverse gives
// the rotation of the IMU-to-world block, the conjugate of the filter's
// world-to-IMU quaternion.
EkfPoseMeasurement imuPoseOf(const Eigen::Matrix4d &worldToCamera,
                             const Eigen::Matrix4d &imuToCamera, int trailIndex) {
    const auto [position, imuToWorld] = transformPoseByInverse(worldToCamera, imuToCamera);
    EkfPoseMeasurement pose;
    pose.position = position;
    pose.orientation =
        Eigen::Vector4d(imuToWorld(0), -imuToWorld(1), -imuToWorld(2), -imuToWorld(3));
    pose.trailIndex = trailIndex;
    return pose;
}

void publishInverse(PoseSetPublisher *publisher, const Eigen::Matrix4d &matrix) {
    if (!publisher) return;
    const Eigen::Matrix4f inverse = matrix.inverse().cast<float>();
    std::array<float, 16> values;
    for (int i = 0; i < 16; ++i) values[static_cast<std::size_t>(i)] = inverse.data()[i];
    publisher->publishPoseMatrix(values);
}

} // namespace

void VisualUpdateImplementation::slamMapUpdate(EKF &ekf, EKFStateIndex &stateIndex,
                                               const std::vector<const tracker::Frame *> &frames,
                                               const slam::Slam::Result &result,
                                               const std::vector<KeyFrameTrailMatch> &matches) {
    if (!result.valid) return;
    // A key frame SLAM could not place carries only the odometry's own pose:
    // fed back, it would move the filter by the map's offset from the
    // odometry and nothing else. One placed only by trusting the odometry
    // carries no more: its pose is the odometry's from when it was added and
    // its map points are the filter's own tracks, triangulated from such
    // poses. Fed back, they count those observations a second time and pin
    // the trail to the older poses, which the filter's later updates can no
    // longer correct.
    if (!result.placed || result.placedByOdometry) return;
    const ParametersSlam &slam = parameters->slam;
    const int mode = slam.vioMapUpdate;

    int appliedCount = -1;
    switch (mode) {
    case MAP_MODE_STATE_OVERWRITE:
        for (const SlamMapPoint &p : result.mapPoints) {
            if (p.trackId < 0) continue;
            const int slot = stateIndex.allocatePointSlot(p.trackId);
            if (slot == -1) break;
            ekf.resetPoint(slot, p.position);
        }
        break;
    case MAP_MODE_POINT_UPDATE_MATCHES:
    case MAP_MODE_POINT_UPDATE_OBSERVATIONS:
        appliedCount = updateFromMapPoints(ekf, frames, result, matches, mode);
        break;
    case MAP_MODE_POSE_UPDATE:
    case MAP_MODE_POSE_UPDATE_ON_REQUEST:
        updateFromKeyFramePoses(ekf, frames, result, matches, mode);
        break;
    default:
        break;
    }
    // Refused when the visual update is created.
    TERVALO_CHECK(slam.vioMapUpdateIterations >= 1);

    if (appliedCount == 0) {
        // No map point could be used: the first matched frame's key-frame
        // pose, with the filter's tilt, as a measurement of its trail pose.
        // A measurement, not a move of the whole trajectory: the filter's
        // covariance learns it, and velocity and biases follow their
        // correlations instead of keeping values of the old pose.
        const KeyFrameTrailMatch &m = matches.at(0);
        const int trailIndex = m.frameIndex - 1;
        EkfPoseMeasurement pose = imuPoseOf(checkedAt(result.keyFrames, m.keyFrameIndex).pose,
                                            firstFrame(frames).getExtrinsics(), trailIndex);
        pose.orientation = util::replaceYaw(pose.orientation, ekf.getTrailOrientation(trailIndex));
        poseMeasurements.assign(1, pose);
        ekf.updateTrailPoses(poseMeasurements, static_cast<double>(slam.vioMapPoseUpdateNoise), true);
    }
}

int VisualUpdateImplementation::updateFromMapPoints(
    EKF &ekf, const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
    const std::vector<KeyFrameTrailMatch> &matches, int mode) {
    const ParametersSlam &slam = parameters->slam;
    const double s = 1.0 / firstFrame(frames).camera->getFocalLength();
    const double gateSigma = s * static_cast<double>(slam.vioMapUpdateOutlierThreshold);
    const double updateSigma = s * static_cast<double>(slam.vioMapUpdateNoise);
    // The map's points come from the same tracker as the filter's own
    // tracks: each of their observations is one visual measurement.
    const double observationSigma = s * parameters->odometry.visualNoisePixels;
    coordinateVelocities.clear();

    if (mode == MAP_MODE_POINT_UPDATE_MATCHES) {
        observations.clear();
        matchedKeyFrames.clear();
        for (const KeyFrameTrailMatch &m : matches) {
            observations.push_back({m.frameIndex, 0});
            matchedKeyFrames.push_back(m.keyFrameIndex);
        }
        stackedMeasured.setZero(2 * static_cast<Eigen::Index>(matches.size()));
    } else {
        matchIndexByKeyFrame.clear();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            matchIndexByKeyFrame[matches[i].keyFrameIndex] = i;
        }
    }

    if (&mapPointCopy != &result.mapPoints) mapPointCopy = result.mapPoints;
    shuffleWithGenerator(mapPointCopy, rng);

    int appliedCount = 0;
    for (const SlamMapPoint &P : mapPointCopy) {
        if (mode == MAP_MODE_POINT_UPDATE_MATCHES) {
            bool behind = false;
            for (std::size_t i = 0; i < matchedKeyFrames.size(); ++i) {
                const Eigen::Vector4d X = checkedAt(result.keyFrames, matchedKeyFrames[i]).pose *
                                          P.position.homogeneous();
                if (i == 0 && !(X.z() / X.w() > 0.0)) {
                    util::warn("should not happen");
                    behind = true;
                    break;
                }
                const Eigen::Index row = 2 * static_cast<Eigen::Index>(i);
                stackedMeasured(row) = X.x() / X.z();
                stackedMeasured(row + 1) = X.y() / X.z();
            }
            // Without a measurement in the first key frame the point says nothing.
            if (behind) continue;
        } else {
            if (P.trackId >= 0) continue;
            observations.clear();
            stackedMeasured.resize(2 * static_cast<Eigen::Index>(P.keyFrameObservations.size()));
            for (const auto &[keyFrame, observation] : P.keyFrameObservations) {
                const auto match = matchIndexByKeyFrame.find(keyFrame);
                if (match == matchIndexByKeyFrame.end()) continue;
                const slam::Slam::KeyFrameObservation &o =
                    checkedAt(checkedAt(result.keyFrames, keyFrame).observations, observation);
                const Eigen::Index row = 2 * static_cast<Eigen::Index>(observations.size());
                stackedMeasured(row) = o.x;
                stackedMeasured(row + 1) = o.y;
                observations.push_back({matches.at(match->second).frameIndex, 0});
            }
            if (observations.empty()) continue;
            stackedMeasured.conservativeResize(2 * static_cast<Eigen::Index>(observations.size()));
        }
        // A constant point: no derivatives by the trail.
        point.dPointdPosition.clear();
        point.dPointdOrientation.clear();
        computeTrailCameraPoses(ekf, frames, observations, cameraPoses);
        point.point = P.position;

        const TrackMeasurementModel model = constantPointModel(ekf);
        if (model.linearize(stackedJacobian, stackedPredicted, ekf.getStateLayout()) !=
            TrackMeasurementModel::OK) {
            continue;
        }
        if (ekf.testUpdate(stackedJacobian, stackedPredicted, stackedMeasured, gateSigma, -1.0) !=
            EKF::GATE_ACCEPTED) {
            continue;
        }
        // The map's own uncertainty of the point joins the pixel noise.
        const Eigen::Matrix3d covariance =
            mapPointCovariance(P, result.keyFrames, observationSigma, FAR_POINT_SIGMA);
        if (!whitenByPointCovariance(cameraPoses, P.position, covariance, updateSigma, stackedJacobian,
                                     stackedPredicted, stackedMeasured)) {
            continue;
        }
        ekf.updateWithPrediction(stackedJacobian, stackedPredicted, stackedMeasured, updateSigma);
        if (++appliedCount >= slam.vioMapUpdateIterations) break;
    }
    return appliedCount;
}

TrackMeasurementModel VisualUpdateImplementation::constantPointModel(const EKF &ekf) const {
    TrackMeasurementModel model;
    model.point = &point;
    model.coordinateVelocities = &coordinateVelocities;
    model.cameraPoses = &cameraPoses;
    model.observations = &observations;
    model.stateSize = ekf.getStateSize();
    model.layout = EKFStateIndex::LAYOUT_SINGLE;
    model.compactColumns = true;
    model.pointStateIndex = -1;
    model.withTimeShift = false;
    return model;
}

void VisualUpdateImplementation::updateFromKeyFramePoses(
    EKF &ekf, const std::vector<const tracker::Frame *> &frames, const slam::Slam::Result &result,
    const std::vector<KeyFrameTrailMatch> &matches, int mode) {
    const ParametersSlam &slam = parameters->slam;
    const bool onRequest = mode == MAP_MODE_POSE_UPDATE_ON_REQUEST;
    if (onRequest && !(slam.icpEnabled && result.allowsPoseDifference)) return;

    keyFramePoses.clear();
    keyFrameTrailIndices.clear();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const KeyFrameTrailMatch &m = matches[i];
        // On request only the first two key frames, in their own order.
        if (onRequest && m.keyFrameIndex != i) return;
        keyFramePoses.push_back(&checkedAt(result.keyFrames, m.keyFrameIndex));
        keyFrameTrailIndices.push_back(m.frameIndex - 1);
        if (onRequest && keyFramePoses.size() == 2) break;
    }
    const std::size_t count = keyFramePoses.size();
    if (count < 2) return;

    const Eigen::Matrix4d imuToCamera = firstFrame(frames).getExtrinsics();
    poseMeasurements.clear();
    if (debugPublisher) debugPublisher->beginPoseSet();

    // The last match anchors the others.
    const Eigen::Matrix4d &anchorPose = keyFramePoses[count - 1]->pose;
    const int anchorIndex = keyFrameTrailIndices[count - 1];
    Eigen::Matrix4d anchorCamera;
    EkfPoseMeasurement anchor;
    const bool relative = slam.vioMapPoseUpdateOption2;
    if (relative) {
        anchor.position = ekf.getTrailPosition(anchorIndex);
        anchor.orientation = ekf.getTrailOrientation(anchorIndex);
        anchor.trailIndex = anchorIndex;
        anchorCamera = toWorldToCameraMatrix(anchor.position, anchor.orientation, imuToCamera);
    } else {
        anchorCamera = anchorPose;
        anchor = imuPoseOf(anchorPose, imuToCamera, anchorIndex);
    }
    publishInverse(debugPublisher, anchorCamera);
    poseMeasurements.insert(poseMeasurements.begin(), anchor);

    const Eigen::Matrix4d anchorPoseInverse = anchorPose.inverse();
    for (std::size_t j = count - 1; j-- > 0;) {
        const Eigen::Matrix4d &keyFrame = keyFramePoses[j]->pose;
        const Eigen::Matrix4d camera =
            relative ? Eigen::Matrix4d(keyFrame * anchorPoseInverse * anchorCamera) : keyFrame;
        poseMeasurements.insert(poseMeasurements.begin(),
                                imuPoseOf(camera, imuToCamera, keyFrameTrailIndices[j]));
        publishInverse(debugPublisher, camera);
    }

    const double variance = static_cast<double>(slam.vioMapPoseUpdateNoise);
    if (slam.vioMapPoseUpdateAbsolute) {
        ekf.updateTrailPoses(poseMeasurements, variance, slam.vioMapPoseUpdateUseOrientation);
    } else {
        ekf.updateTrailPoseDifferences(poseMeasurements, variance,
                                       slam.vioMapPoseUpdateUseOrientation);
    }
}

} // namespace odometry
