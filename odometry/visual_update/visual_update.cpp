#include "odometry/visual_update/visual_update.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/visual_update/track_measurement_model.hpp"
#include "odometry/visual_update/visual_update_implementation.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

using namespace visual_update_values;

// The rejected-track memory is emptied when it grows past this.
constexpr std::size_t MAX_REJECTED_TRACKS = 1000;

// Statistics categories.
constexpr int CATEGORY_ACCEPTED = 0;
constexpr int CATEGORY_TOO_SHORT = 1;
constexpr int CATEGORY_PREVIOUSLY_REJECTED = 2;
constexpr int CATEGORY_ESTIMATE_FAILED = 3;
constexpr int CATEGORY_RESIDUAL_FAILED = 4;
constexpr int CATEGORY_RMS_GATE = 5;
constexpr int CATEGORY_CHI_SQUARED_GATE = 6;
constexpr int CATEGORY_UNCLASSIFIED = 8;

bool isStereoFeature(const tracker::Feature &feature) {
    return tracker::Feature::isUsable(feature.status) &&
           tracker::Feature::isUsable(feature.stereoStatus);
}

} // namespace

// --- Statistics.

VisualUpdateStatistics::VisualUpdateStatistics(bool enabled) : enabled(enabled) {
    if (!enabled) return;
    for (int c = 0; c < CATEGORY_COUNT; ++c) {
        frameCounts[c] = 0;
        totalCounts[c] = 0;
    }
}

void VisualUpdateStatistics::considered() {
    if (enabled) ++consideredThisFrame;
}

void VisualUpdateStatistics::count(int category) {
    if (enabled) ++frameCounts.at(category);
}

void VisualUpdateStatistics::classify(unsigned char estimateStatus, int residualStatus,
                                      int gateResult, bool gated) {
    if (!enabled) return;
    if (estimateStatus >= TRACK_ESTIMATE_INITIALIZATION_FAILED &&
        estimateStatus <= TRACK_ESTIMATE_AT_CAMERA_CENTRE) {
        count(CATEGORY_ESTIMATE_FAILED);
        if (gated) util::warn("Visual update stats logic bug? 1");
    } else if (residualStatus == TrackMeasurementModel::ZERO_DEPTH ||
               residualStatus == TrackMeasurementModel::NEGATIVE_DEPTH) {
        count(CATEGORY_RESIDUAL_FAILED);
        if (gated) util::warn("Visual update stats logic bug? 2");
    } else if (gateResult == EKF::GATE_REJECTED_RMS) {
        count(CATEGORY_RMS_GATE);
    } else if (gateResult == EKF::GATE_REJECTED_CHI_SQUARED) {
        count(CATEGORY_CHI_SQUARED_GATE);
    } else if (gated) {
        count(CATEGORY_ACCEPTED);
    } else {
        util::warn("Visual update stats logic bug? 3");
        count(CATEGORY_UNCLASSIFIED);
    }
}

void VisualUpdateStatistics::endFrame() {
    if (!enabled) return;
    consideredTotal += consideredThisFrame;
    int classified = 0;
    for (int c = 0; c < CATEGORY_COUNT; ++c) {
        totalCounts.at(c) += frameCounts.at(c);
        classified += frameCounts.at(c);
    }
    totalCounts.at(CATEGORY_UNCLASSIFIED) += std::max(0, consideredThisFrame - classified);
    consideredThisFrame = 0;
    for (auto &entry : frameCounts) entry.second = 0;
}

// --- Construction.

bool visualScale(const std::vector<const tracker::Frame *> &frames, double &scale) {
    for (const tracker::Frame *frame : frames) {
        if (!frame) continue;
        TERVALO_CHECK(frame->camera);
        scale = 1.0 / frame->camera->getFocalLength();
        return true;
    }
    return false;
}

VisualUpdate::~VisualUpdate() = default;

VisualUpdateImplementation::VisualUpdateImplementation(const Parameters &parameters)
    : parameters(&parameters), estimator(parameters), sampler(TrackSampler::create(parameters)),
      rng(static_cast<std::uint32_t>(parameters.odometry.rngSeed)),
      statistics(parameters.odometry.visualUpdateStats) {
    if (parameters.odometry.dynamicVisualNoise) {
        dynamicThreshold = tracker::DynamicThreshold::createForOdometry(parameters.odometry);
    }
}

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters &parameters) {
    const int maxMapUpdates = parameters.slam.vioMapUpdateIterations;
    if (maxMapUpdates < 1) {
        throw std::invalid_argument(util::formatMessage(
            "vioMapUpdateIterations must be at least 1, got %d", maxMapUpdates));
    }
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

// --- The track update.

bool VisualUpdateImplementation::isFarStereoTrack(const EKF &ekf, EKFStateIndex &stateIndex,
                                                  const std::vector<const tracker::Frame *> &frames,
                                                  const tracker::Feature &feature) {
    const ParametersOdometry &o = parameters->odometry;
    std::size_t count = 0;
    const int layout = stateIndex.selectTrackObservations(feature.id, observations,
                                                          o.trackObservationMode, rng, true, count);
    if (layout != EKFStateIndex::LAYOUT_STEREO ||
        count < static_cast<std::size_t>(std::max(0, o.minTrackObservations))) {
        return false;
    }
    stateIndex.gatherTrackCoordinates(feature.id, observations, coordinates, coordinateVelocities,
                                      stackedMeasured);
    computeTrailCameraPoses(ekf, frames, observations, cameraPoses);
    TrackObservationSet set;
    set.observations = observations;
    set.coordinates = &coordinates;
    set.coordinateVelocities = &coordinateVelocities;
    set.cameraPoses = &cameraPoses;
    set.layout = EKFStateIndex::LAYOUT_STEREO;
    set.hasDepthPoints = stateIndex.copyTrackDepthPoints(feature.id, observations, cameraPoses);
    set.computeJacobians = false;
    set.computeTimeShiftDerivative = false;
    // A failed estimate leaves a stale or meaningless point: not evidence of
    // a far track.
    if (estimator.estimate(set, point) != TRACK_ESTIMATE_OK) return false;
    return (point.point - cameraPoses.at(0).position).norm() >
           static_cast<double>(o.stereoMaxDistance);
}

void VisualUpdateImplementation::flushBatch(EKF &ekf, Eigen::Index rows, double sigma) {
    const Eigen::MatrixXd H = stackedJacobian.topRows(rows);
    const Eigen::VectorXd predicted = stackedPredicted.head(rows);
    const Eigen::VectorXd measured = stackedMeasured.head(rows);
    ekf.updateWithPrediction(H, predicted, measured, sigma);
}

void VisualUpdateImplementation::visualizeTrack(const std::vector<const tracker::Frame *> &frames,
                                                const tracker::Feature &feature,
                                                const Eigen::VectorXd &predicted,
                                                const Eigen::VectorXd &measured,
                                                VisualUpdateTrackVisualization &out) const {
    int lastFrame = 0;
    for (const ObservationReference &o : observations) {
        lastFrame = std::max(lastFrame, o.frameIndex);
    }
    const Eigen::Index size = 2 * (static_cast<Eigen::Index>(lastFrame) + 1);
    out.predictedPixels.setZero(size);
    out.measuredPixels.setZero(size);
    out.otherCameraPredictedPixels.setZero(size);
    out.otherCameraMeasuredPixels.setZero(size);
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const ObservationReference &o = observations[i];
        const tracker::Frame *frame = frames.at(o.cameraIndex);
        TERVALO_CHECK(frame && frame->camera);
        const bool own = static_cast<int>(o.cameraIndex) == feature.cameraIndex;
        Eigen::VectorXd &predictedPixels =
            own ? out.predictedPixels : out.otherCameraPredictedPixels;
        Eigen::VectorXd &measuredPixels = own ? out.measuredPixels : out.otherCameraMeasuredPixels;
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(i);
        const Eigen::Index entry = 2 * static_cast<Eigen::Index>(o.frameIndex);
        Eigen::Vector2d pixel;
        if (frame->camera->rayToPixel(Eigen::Vector3d(predicted(row), predicted(row + 1), 1.0),
                                      pixel)) {
            predictedPixels.segment<2>(entry) = pixel;
        }
        if (frame->camera->rayToPixel(Eigen::Vector3d(measured(row), measured(row + 1), 1.0),
                                      pixel)) {
            measuredPixels.segment<2>(entry) = pixel;
        }
    }
}

void VisualUpdateImplementation::update(
    EKF &ekf, EKFStateIndex &stateIndex, const std::vector<const tracker::Frame *> &frames,
    const std::vector<tracker::Feature> &features, const std::vector<SlamMapPoint> &mapPoints,
    const std::unordered_map<int, int> &mapPointIndexByTrackId,
    std::vector<VisualUpdateTrackResult> &results, bool isUpdateFrame, bool tracking,
    const Optional<double> &samplerHint, const std::vector<std::size_t> &candidates,
    VisualUpdateCounts &counts, FrameVisualization *visualization) {
    const ParametersOdometry &o = parameters->odometry;
    const ParametersTracker &t = parameters->tracker;
    const ParametersSlam &slam = parameters->slam;

    results.clear();
    pointSlotByTrackId.clear();
    const std::vector<int> &slotTracks = stateIndex.getPointSlotTracks();
    for (std::size_t i = 0; i < slotTracks.size(); ++i) {
        pointSlotByTrackId[slotTracks[i]] = static_cast<int>(i);
    }
    candidateOrder = candidates;
    sampler->computeVisualUpdateTrackOrder(ekf, stateIndex, features, mapPointIndexByTrackId,
                                           pointSlotByTrackId, samplerHint, rng, candidateOrder);

    double s = 0.0;
    if (!visualScale(frames, s)) util::throwError("No frames to compute visual scaling factor.");
    double gateSigma = s * (dynamicThreshold ? static_cast<double>(dynamicThreshold->value())
                                             : o.visualNoisePixels);
    double rmsLimit = s * o.visualUpdateMaxRmsPixels;
    const double updateSigma = s * o.stackedVisualNoisePixels;
    // A point of the state keeps what its observations tell it for as long as
    // it is tracked, so they count at the noise of a measurement: at the small
    // noise of a track's single update the point would claim a fraction of a
    // millimetre and pin every later pose to its error.
    const double pointSigma = gateSigma;
    const double minDistance = o.minTriangulationDistance;
    const double maxDistance = o.maxTriangulationDistance;
    const std::size_t minLength = static_cast<std::size_t>(std::max(0, o.minTrackObservations));

    const int n = ekf.getStateSize();
    const Eigen::Index capacity =
        static_cast<int>(static_cast<double>(n) * o.visualUpdateRowBudgetFactor + 0.5);
    const bool batched = o.batchVisualUpdate || !isUpdateFrame;
    Eigen::Index stackedRows = 0;
    if (batched) {
        stackedJacobian.setZero(capacity, n);
        stackedMeasured.setZero(capacity);
        stackedPredicted.setZero(capacity);
    }

    int estimatedCount = 0;
    // Successful updates that count against the limit: those of the filter's
    // own points are a few rows each and do not, or the points would take the
    // place of every track.
    int limitedUpdates = 0;
    for (std::size_t k : candidateOrder) {
        statistics.considered();
        const tracker::Feature &feature = checkedAt(features, k);
        const int trackId = feature.id;

        const auto slot = pointSlotByTrackId.find(trackId);
        const bool isStatePoint = slot != pointSlotByTrackId.end();
        int mapIndex = -1;
        if (slam.fixedMap && slam.vioMapUpdate == MAP_MODE_TRACK_UPDATE) {
            const auto found = mapPointIndexByTrackId.find(trackId);
            if (found != mapPointIndexByTrackId.end()) mapIndex = found->second;
        }
        const bool known = isStatePoint || mapIndex != -1;

        bool stereo = t.useStereo;
        if (o.stereoMaxDistanceEnabled && stereo && isStereoFeature(feature) &&
            isFarStereoTrack(ekf, stateIndex, frames, feature)) {
            stereo = false;
        }
        std::size_t count = 0;
        const int layout = stateIndex.selectTrackObservations(
            trackId, observations, o.trackObservationMode, rng, stereo, count);
        // A point of the state keeps what its observations told it: each is
        // applied once (an anchor repeated every frame would count again).
        if (isStatePoint && stateIndex.dropUsedObservations(trackId, observations) == 0) continue;
        if (!known && o.trackSamplingMethod != METHOD_VALUE_SCORE && count < minLength) {
            statistics.count(CATEGORY_TOO_SHORT);
            continue;
        }
        if (!known && !isUpdateFrame) continue;
        if (o.skipRejectedTracks && rejectedTrackIds.contains(trackId)) {
            statistics.count(CATEGORY_PREVIOUSLY_REJECTED);
            continue;
        }

        Eigen::VectorXd &measured = batched ? trackMeasured : stackedMeasured;
        stateIndex.gatherTrackCoordinates(trackId, observations, coordinates, coordinateVelocities,
                                          measured);
        computeTrailCameraPoses(ekf, frames, observations, cameraPoses);
        bool hasDepthPoints = false;
        if (stereo && o.useStereoObservations) {
            // The copy runs in any case: it puts the depth points on the poses.
            const bool allHaveDepth =
                stateIndex.copyTrackDepthPoints(trackId, observations, cameraPoses);
            hasDepthPoints = allHaveDepth || t.monoToStereoTracks;
        }

        VisualUpdateTrackResult result;
        result.trackId = trackId;
        result.pixel = {feature.pixel.x, feature.pixel.y};

        unsigned char estimateStatus = 0;
        int pointSlot = -1;
        if (known) {
            estimateStatus = 1;
            if (isStatePoint) {
                pointSlot = slot->second;
                point.point = ekf.getPoint(pointSlot);
                result.status = VisualUpdateTrackResult::FILTER_POINT;
            } else {
                point.point = checkedAt(mapPoints, static_cast<std::size_t>(mapIndex)).position;
                result.status = VisualUpdateTrackResult::MAP_POINT;
            }
            point.dPointdPosition.clear();
            point.dPointdOrientation.clear();
        } else {
            TrackObservationSet set;
            set.observations = observations;
            set.coordinates = &coordinates;
            set.coordinateVelocities = &coordinateVelocities;
            set.cameraPoses = &cameraPoses;
            set.layout = layout;
            set.hasDepthPoints = hasDepthPoints;
            set.computeJacobians = true;
            set.computeTimeShiftDerivative = o.estimateTimeShift;
            estimateStatus = estimator.estimate(set, point);
            const double distance = (point.point - cameraPoses.at(0).position).norm();
            if (distance < minDistance || distance > maxDistance) {
                estimateStatus = TRACK_ESTIMATE_DISTANCE;
            }
            if (estimateStatus != TRACK_ESTIMATE_OK) {
                point.dPointdPosition.clear();
                point.dPointdOrientation.clear();
            }
            result.status = VisualUpdateTrackResult::ESTIMATED;
            ++estimatedCount;
        }
        ++counts.tried;
        result.point = point.point;

        Eigen::MatrixXd &H = batched ? trackJacobian : stackedJacobian;
        Eigen::VectorXd &predicted = batched ? trackPredicted : stackedPredicted;
        TrackMeasurementModel model;
        model.point = &point;
        model.coordinateVelocities = &coordinateVelocities;
        model.cameraPoses = &cameraPoses;
        model.observations = &observations;
        model.stateSize = n;
        model.layout = layout;
        model.compactColumns = !batched;
        model.pointStateIndex = ekf.getPointIndex(pointSlot);
        model.withTimeShift = o.estimateTimeShift;
        // A track applied on its own hands the filter its Jacobian in factors
        // (own-pose blocks and the chain through the point): far fewer products.
        const int residualStatus =
            batched ? model.linearize(H, predicted, ekf.getStateLayout())
                    : model.linearize(H, predicted, ekf.getStateLayout(), &chainLeft, &chainRight);
        const EkfFactoredJacobian factors{H, chainLeft, chainRight};

        bool gated = false;
        int gateResult = 1;
        bool failed = true;
        if (residualStatus == TrackMeasurementModel::OK &&
            (known || estimateStatus == TRACK_ESTIMATE_OK)) {
            gated = true;
            gateResult = batched ? ekf.testUpdate(H, predicted, measured, gateSigma, rmsLimit)
                                 : ekf.testUpdate(factors, predicted, measured, gateSigma, rmsLimit);
            if (gateResult != EKF::GATE_ACCEPTED) {
                result.status = VisualUpdateTrackResult::GATE_REJECTED;
                gateSigma *= o.visualNoiseInflation;
                rmsLimit *= o.visualNoiseInflation;
            } else {
                if (!known && tracking && count >= minLength &&
                    slam.vioMapUpdate != MAP_MODE_STATE_OVERWRITE && feature.cameraIndex == 0) {
                    const int newSlot = stateIndex.allocatePointSlot(trackId);
                    if (newSlot >= 0) {
                        // The new point's block starts wide; the track's
                        // observations, applied to it, give it its estimate
                        // and its correlation with the trail (not applying
                        // them would lose what triangulated it).
                        ekf.resetPoint(newSlot, point.point);
                        point.dPointdPosition.clear();
                        point.dPointdOrientation.clear();
                        model.pointStateIndex = ekf.getPointIndex(newSlot);
                        if (batched) {
                            model.linearize(H, predicted, ekf.getStateLayout());
                        } else {
                            model.linearize(H, predicted, ekf.getStateLayout(), &chainLeft,
                                            &chainRight);
                        }
                    }
                }
                const bool pointRows = model.pointStateIndex >= 0;
                if (pointRows) {
                    if (batched) {
                        ekf.updateWithPrediction(H, predicted, measured, pointSigma);
                    } else {
                        ekf.updateWithPrediction(factors, predicted, measured, pointSigma);
                    }
                } else if (batched) {
                    const Eigen::Index rows = H.rows();
                    if (rows > capacity) {
                        // Too large for the batch: applied on its own.
                        if (stackedRows > 0) flushBatch(ekf, stackedRows, updateSigma);
                        stackedRows = 0;
                        ekf.updateWithPrediction(H, predicted, measured, updateSigma);
                    } else {
                        if (stackedRows + rows > capacity) {
                            flushBatch(ekf, stackedRows, updateSigma);
                            stackedRows = 0;
                        }
                        stackedJacobian.middleRows(stackedRows, rows) = H;
                        stackedMeasured.segment(stackedRows, rows) = measured;
                        stackedPredicted.segment(stackedRows, rows) = predicted;
                        stackedRows += rows;
                    }
                } else {
                    ekf.updateWithPrediction(factors, predicted, measured, updateSigma);
                }
                ++counts.used;
                if (!isStatePoint) ++limitedUpdates;
                stateIndex.markObservationsUsed(trackId, observations, o.trackObservationMode);
                if (!known) counts.estimatedFeatureIndices.push_back(k);

                // A single-camera observation of the newest frame keeps the
                // point as its depth hint.
                FrameObservation &newest = stateIndex.frameEntries().at(0).observations.at(trackId);
                if (newest.cameraIndices[0] < 0 || newest.cameraIndices[1] < 0) {
                    Eigen::Vector3d centre;
                    Eigen::Matrix3d worldToCamera;
                    computeCameraPose(ekf, frames, observations.at(0), centre, worldToCamera);
                    const Eigen::Vector3d p = worldToCamera * (point.point - centre);
                    const double squared = p.squaredNorm();
                    if (minDistance * minDistance < squared &&
                        squared < maxDistance * maxDistance) {
                        newest.depthPoint =
                            Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
                    }
                }
                failed = false;
            }
        }

        bool rejectedNow = false;
        if (o.skipRejectedTracks && failed) {
            rejectedTrackIds.insert(trackId);
            counts.rejectedTrackIds.push_back(trackId);
            rejectedNow = true;
        }

        if (visualization) {
            VisualUpdateTrackVisualization record;
            record.residualStatus = residualStatus;
            record.estimateStatus = estimateStatus;
            record.layout = layout;
            record.gatePassed = gateResult == EKF::GATE_ACCEPTED;
            record.rejected = rejectedNow;
            record.cameraIndex = feature.cameraIndex;
            record.secondCameraIndex = feature.stereoCameraIndex;
            visualizeTrack(frames, feature, predicted, measured, record);
            visualization->visualUpdateTracks.push_back(std::move(record));
        }

        statistics.classify(estimateStatus, residualStatus, gateResult, gated);

        // Reported before the limits are checked, so that the track that
        // reaches a limit is reported like the others.
        if (feature.cameraIndex == 0 && (estimateStatus == TRACK_ESTIMATE_OK || known)) {
            results.push_back(result);
        }
        if ((o.maxSuccessfulVisualUpdates > 0 && limitedUpdates >= o.maxSuccessfulVisualUpdates) ||
            (o.maxVisualUpdateTracks > 0 && estimatedCount >= o.maxVisualUpdateTracks)) {
            break;
        }
    }

    if (batched && stackedRows > 0) flushBatch(ekf, stackedRows, updateSigma);
    if (dynamicThreshold && counts.tried >= 1) {
        dynamicThreshold->update(static_cast<float>(counts.tried - counts.used));
    }
    if (rejectedTrackIds.size() > MAX_REJECTED_TRACKS) rejectedTrackIds.clear();
    ekf.symmetrizeCovariance();
    statistics.endFrame();
}

} // namespace odometry
