#include "odometry/visual_update/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/pixel_scale.hpp"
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

// A triangulated track whose RMS residual is more than this many times the
// applied tracks' typical one is refused: a feature that jumped or slid along
// an edge, which the chi-squared gate, at a noise far above the real spread of
// the residuals, lets through.
constexpr double TRACK_RESIDUAL_LEVEL_FACTOR = 3.0;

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

// The smaller of two RMS bounds; a negative bound is none.
double tighterLimit(double a, double b) {
    if (a < 0.0) return b;
    if (b < 0.0) return a;
    return std::min(a, b);
}

bool isStereoFeature(const tracker::Feature &feature) {
    return tracker::Feature::isUsable(feature.status) &&
           tracker::Feature::isUsable(feature.stereoStatus);
}

// Stereo or depth pairs: a second camera is used and has a frame.
bool hasCameraPair(const Parameters &parameters,
                   const std::vector<const tracker::Frame *> &frames) {
    return parameters.tracker.useStereo &&
           std::any_of(frames.begin() + std::min<std::ptrdiff_t>(1, std::ssize(frames)),
                       frames.end(), [](const tracker::Frame *frame) { return frame != nullptr; });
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
      statistics(parameters.odometry.visualUpdateStats),
      residualLevel(TRACK_RESIDUAL_LEVEL_FACTOR) {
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
                                      stackedMeasured, depthRowScales);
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
        // A depth row holds no image coordinates to show.
        if (depthRowScales.at(i) > 0.0) continue;
        const tracker::Frame *frame = frames.at(o.cameraIndex);
        TERVALO_CHECK(frame && frame->camera);
        const bool own = static_cast<int>(o.cameraIndex) == feature.cameraIndex;
        Eigen::VectorXd &predictedPixels =
            own ? out.predictedPixels : out.otherCameraPredictedPixels;
        Eigen::VectorXd &measuredPixels = own ? out.measuredPixels : out.otherCameraMeasuredPixels;
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(i);
        const Eigen::Index entry = 2 * static_cast<Eigen::Index>(o.frameIndex);
        // The rows hold scaled residual terms: back to coordinates first.
        const Eigen::Matrix2d toCoordinates =
            scaledRows ? Eigen::Matrix2d(pixelScales.at(i).inverse()) : Eigen::Matrix2d::Identity();
        const Eigen::Vector2d p = toCoordinates * predicted.segment<2>(row);
        const Eigen::Vector2d m = toCoordinates * measured.segment<2>(row);
        Eigen::Vector2d pixel;
        if (frame->camera->rayToPixel(Eigen::Vector3d(p.x(), p.y(), 1.0), pixel)) {
            predictedPixels.segment<2>(entry) = pixel;
        }
        if (frame->camera->rayToPixel(Eigen::Vector3d(m.x(), m.y(), 1.0), pixel)) {
            measuredPixels.segment<2>(entry) = pixel;
        }
    }
}

// What one frame's track update carries from track to track.
struct VisualUpdateImplementation::FrameUpdate {
    EKF &ekf;
    EKFStateIndex &stateIndex;
    const std::vector<const tracker::Frame *> &frames;
    const std::vector<SlamMapPoint> &mapPoints;
    const std::unordered_map<int, int> &mapPointIndexByTrackId;
    const bool isUpdateFrame;
    const bool tracking;
    VisualUpdateCounts &counts;
    FrameVisualization *visualization;

    // The gate widens after each rejected track.
    double gateSigma = 0.0;
    double rmsLimit = 0.0;
    // The bound from the applied tracks' residual level (negative: none);
    // only triangulated tracks, whose residual that level describes.
    double levelLimit = -1.0;
    double updateSigma = 0.0;
    double pointSigma = 0.0;
    double minDistance = 0.0;
    double maxDistance = 0.0;
    std::size_t minLength = 0;
    int stateSize = 0;
    Eigen::Index capacity = 0;
    bool batched = false;
    Eigen::Index stackedRows = 0;
    int estimatedCount = 0;
    // Successful updates that count against the limit: those of the filter's
    // own points are a few rows each and do not, or the points would take the
    // place of every track.
    int limitedUpdates = 0;
    // After the limits: tracks about to lose observations with the entry the
    // trail drops next get one more allowance of the same size.
    bool lastChance = false;
    struct {
        int limitedUpdates = 0;
        int estimatedCount = 0;
        int tried = 0;
        int used = 0;
    } lastChanceStart;
};

// One track's way through the update.
struct VisualUpdateImplementation::TrackUpdate {
    std::size_t featureIndex = 0;
    const tracker::Feature *feature = nullptr;
    int trackId = -1;
    // The filter point's slot, or -1.
    int stateSlot = -1;
    // The fixed map's point, or -1.
    int mapIndex = -1;
    bool known = false;
    std::size_t count = 0;
    int layout = 0;
    bool hasDepthPoints = false;
    unsigned char estimateStatus = 0;
    int pointSlot = -1;
    int residualStatus = 0;
    bool gated = false;
    int gateResult = 1;
    bool failed = true;
    VisualUpdateTrackResult result;
};

void VisualUpdateImplementation::orderCandidates(
    const EKF &ekf, const EKFStateIndex &stateIndex, const std::vector<tracker::Feature> &features,
    const std::unordered_map<int, int> &mapPointIndexByTrackId, const Optional<double> &samplerHint,
    const std::vector<std::size_t> &candidates) {
    pointSlotByTrackId.clear();
    const std::vector<int> &slotTracks = stateIndex.getPointSlotTracks();
    for (std::size_t i = 0; i < slotTracks.size(); ++i) {
        pointSlotByTrackId[slotTracks[i]] = static_cast<int>(i);
    }
    candidateOrder = candidates;
    sampler->computeVisualUpdateTrackOrder(ekf, stateIndex, features, mapPointIndexByTrackId,
                                           pointSlotByTrackId, samplerHint, rng, candidateOrder);
}

void VisualUpdateImplementation::startFrame(FrameUpdate &f) {
    const ParametersOdometry &o = parameters->odometry;
    double s = 0.0;
    if (!visualScale(f.frames, s)) util::throwError("No frames to compute visual scaling factor.");
    f.gateSigma = s * (dynamicThreshold ? static_cast<double>(dynamicThreshold->value())
                                        : o.visualNoisePixels);
    f.rmsLimit = s * o.visualUpdateMaxRmsPixels;
    // Only with stereo or depth pairs: a single camera's point rests on the
    // baseline of the track's own poses, and there the bound refused sound
    // tracks as often as slid ones (no gain over many runs).
    f.levelLimit = hasCameraPair(*parameters, f.frames) ? residualLevel.limit() : -1.0;
    f.updateSigma = s * o.stackedVisualNoisePixels;
    // A point of the state keeps what its observations tell it for as long as
    // it is tracked, so they count at the noise of a measurement: at the small
    // noise of a track's single update the point would claim a fraction of a
    // millimetre and pin every later pose to its error.
    f.pointSigma = f.gateSigma;
    f.minDistance = o.minTriangulationDistance;
    f.maxDistance = o.maxTriangulationDistance;
    f.minLength = static_cast<std::size_t>(std::max(0, o.minTrackObservations));

    f.stateSize = f.ekf.getStateSize();
    f.capacity =
        static_cast<int>(static_cast<double>(f.stateSize) * o.visualUpdateRowBudgetFactor + 0.5);
    f.batched = o.batchVisualUpdate || !f.isUpdateFrame;
    if (f.batched) {
        stackedJacobian.setZero(f.capacity, f.stateSize);
        stackedMeasured.setZero(f.capacity);
        stackedPredicted.setZero(f.capacity);
    }
}

bool VisualUpdateImplementation::selectTrack(FrameUpdate &f, TrackUpdate &t) {
    const ParametersOdometry &o = parameters->odometry;
    const ParametersSlam &slam = parameters->slam;
    const tracker::Feature &feature = *t.feature;
    const auto slot = pointSlotByTrackId.find(t.trackId);
    if (slot != pointSlotByTrackId.end()) t.stateSlot = slot->second;
    const bool isStatePoint = t.stateSlot >= 0;
    if (slam.fixedMap && slam.vioMapUpdate == MAP_MODE_TRACK_UPDATE) {
        const auto found = f.mapPointIndexByTrackId.find(t.trackId);
        if (found != f.mapPointIndexByTrackId.end()) t.mapIndex = found->second;
    }
    t.known = isStatePoint || t.mapIndex != -1;

    bool stereo = parameters->tracker.useStereo;
    if (o.stereoMaxDistanceEnabled && stereo && isStereoFeature(feature) &&
        isFarStereoTrack(f.ekf, f.stateIndex, f.frames, feature)) {
        stereo = false;
    }
    t.layout = f.stateIndex.selectTrackObservations(t.trackId, observations, o.trackObservationMode,
                                                    rng, stereo, t.count);
    // A point of the state keeps what its observations told it: each is
    // applied once (an anchor repeated every frame would count again).
    if (isStatePoint && f.stateIndex.dropUsedObservations(t.trackId, observations) == 0) {
        return false;
    }
    if (!t.known && o.trackSamplingMethod != METHOD_VALUE_SCORE && t.count < f.minLength) {
        statistics.count(CATEGORY_TOO_SHORT);
        return false;
    }
    if (!t.known && !f.isUpdateFrame) return false;
    if (o.skipRejectedTracks && rejectedTrackIds.contains(t.trackId)) {
        statistics.count(CATEGORY_PREVIOUSLY_REJECTED);
        return false;
    }

    // Residuals in pixels of each observation's camera, where the noise is alike.
    scaledRows = f.stateIndex.gatherTrackCoordinates(t.trackId, observations, coordinates,
                                                     coordinateVelocities, measuredRows(f.batched),
                                                     depthRowScales, &pixelScales);
    if (scaledRows) scaleObservationValues(measuredRows(f.batched), pixelScales);
    computeTrailCameraPoses(f.ekf, f.frames, observations, cameraPoses);
    if (stereo && o.useStereoObservations) {
        // The copy runs in any case: it puts the depth points on the poses.
        const bool allHaveDepth =
            f.stateIndex.copyTrackDepthPoints(t.trackId, observations, cameraPoses);
        t.hasDepthPoints = allHaveDepth || parameters->tracker.monoToStereoTracks;
    }
    return true;
}

void VisualUpdateImplementation::estimateTrackPoint(FrameUpdate &f, TrackUpdate &t) {
    const ParametersOdometry &o = parameters->odometry;
    t.result.trackId = t.trackId;
    t.result.pixel = {t.feature->pixel.x, t.feature->pixel.y};
    if (t.known) {
        t.estimateStatus = 1;
        if (t.stateSlot >= 0) {
            t.pointSlot = t.stateSlot;
            point.point = f.ekf.getPoint(t.pointSlot);
            t.result.status = VisualUpdateTrackResult::FILTER_POINT;
        } else {
            point.point = checkedAt(f.mapPoints, static_cast<std::size_t>(t.mapIndex)).position;
            t.result.status = VisualUpdateTrackResult::MAP_POINT;
        }
        point.dPointdPosition.clear();
        point.dPointdOrientation.clear();
    } else {
        TrackObservationSet set;
        set.observations = observations;
        set.coordinates = &coordinates;
        set.coordinateVelocities = &coordinateVelocities;
        set.cameraPoses = &cameraPoses;
        set.layout = t.layout;
        set.hasDepthPoints = t.hasDepthPoints;
        set.computeJacobians = true;
        set.computeTimeShiftDerivative = o.estimateTimeShift;
        t.estimateStatus = estimator.estimate(set, point);
        const double distance = (point.point - cameraPoses.at(0).position).norm();
        if (distance < f.minDistance || distance > f.maxDistance) {
            t.estimateStatus = TRACK_ESTIMATE_DISTANCE;
        }
        if (t.estimateStatus != TRACK_ESTIMATE_OK) {
            point.dPointdPosition.clear();
            point.dPointdOrientation.clear();
        }
        t.result.status = VisualUpdateTrackResult::ESTIMATED;
        ++f.estimatedCount;
    }
    ++f.counts.tried;
    t.result.point = point.point;
}

int VisualUpdateImplementation::linearizeTrack(const FrameUpdate &f,
                                               const TrackMeasurementModel &model) {
    // A track applied on its own hands the filter its Jacobian in factors
    // (own-pose blocks and the chain through the point): far fewer products.
    const int status =
        f.batched ? model.linearize(jacobianRows(f.batched), predictedRows(f.batched),
                                    f.ekf.getStateLayout())
                  : model.linearize(jacobianRows(f.batched), predictedRows(f.batched),
                                    f.ekf.getStateLayout(), &chainLeft, &chainRight);
    if (!scaledRows) return status;
    // The rows in the pixels the measured values were scaled to.
    scaleObservationRows(jacobianRows(f.batched), pixelScales);
    scaleObservationValues(predictedRows(f.batched), pixelScales);
    if (!f.batched) scaleObservationRows(chainLeft, pixelScales);
    return status;
}

void VisualUpdateImplementation::gateTrack(FrameUpdate &f, TrackUpdate &t,
                                           TrackMeasurementModel &model) {
    const ParametersOdometry &o = parameters->odometry;
    const Eigen::MatrixXd &H = jacobianRows(f.batched);
    const Eigen::VectorXd &predicted = predictedRows(f.batched);
    const Eigen::VectorXd &measured = measuredRows(f.batched);
    if (t.residualStatus != TrackMeasurementModel::OK ||
        (!t.known && t.estimateStatus != TRACK_ESTIMATE_OK)) {
        return;
    }
    t.gated = true;
    const EkfFactoredJacobian factors{H, chainLeft, chainRight};
    const double rmsLimit = t.known ? f.rmsLimit : tighterLimit(f.rmsLimit, f.levelLimit);
    t.gateResult = f.batched
                       ? f.ekf.testUpdate(H, predicted, measured, f.gateSigma, rmsLimit)
                       : f.ekf.testUpdate(factors, predicted, measured, f.gateSigma, rmsLimit);
    if (t.gateResult != EKF::GATE_ACCEPTED) {
        t.result.status = VisualUpdateTrackResult::GATE_REJECTED;
        ++f.counts.gateRejected;
        const bool byLevel = !t.known && t.gateResult == EKF::GATE_REJECTED_RMS &&
                             f.levelLimit >= 0.0 && rmsLimit == f.levelLimit;
        if (byLevel) {
            // A slid track does not take the place of a sound one: with a
            // small per-frame track limit every refusal would otherwise be
            // an update lost.
            --f.estimatedCount;
            residualLevel.refuse();
            // When the level starts again it no longer bounds this frame's
            // tracks either: they would all be refused and forgotten.
            if (residualLevel.limit() < 0.0) f.levelLimit = -1.0;
        }
        f.gateSigma *= o.visualNoiseInflation;
        f.rmsLimit *= o.visualNoiseInflation;
        f.levelLimit *= o.visualNoiseInflation;
        return;
    }
    if (!t.known && H.rows() > 0) {
        residualLevel.add(std::sqrt((measured - predicted).squaredNorm() /
                                    static_cast<double>(H.rows())));
    }
    addStatePoint(f, t, model);
    applyTrackRows(f, model);
    ++f.counts.used;
    if (t.stateSlot < 0) ++f.limitedUpdates;
    f.stateIndex.markObservationsUsed(t.trackId, observations, o.trackObservationMode);
    if (!t.known) f.counts.estimatedFeatureIndices.push_back(t.featureIndex);
    keepDepthHint(f, t.trackId);
    t.failed = false;
}

void VisualUpdateImplementation::addStatePoint(FrameUpdate &f, const TrackUpdate &t,
                                               TrackMeasurementModel &model) {
    if (t.known || !f.tracking || t.count < f.minLength ||
        parameters->slam.vioMapUpdate == MAP_MODE_STATE_OVERWRITE || t.feature->cameraIndex != 0) {
        return;
    }
    const int newSlot = f.stateIndex.allocatePointSlot(t.trackId);
    if (newSlot < 0) return;
    // The new point's block starts wide; the track's observations, applied
    // to it, give it its estimate and its correlation with the trail (not
    // applying them would lose what triangulated it).
    f.ekf.resetPoint(newSlot, point.point);
    point.dPointdPosition.clear();
    point.dPointdOrientation.clear();
    model.pointStateIndex = f.ekf.getPointIndex(newSlot);
    linearizeTrack(f, model);
}

void VisualUpdateImplementation::applyTrackRows(FrameUpdate &f,
                                                const TrackMeasurementModel &model) {
    const Eigen::MatrixXd &H = jacobianRows(f.batched);
    const Eigen::VectorXd &predicted = predictedRows(f.batched);
    const Eigen::VectorXd &measured = measuredRows(f.batched);
    const EkfFactoredJacobian factors{H, chainLeft, chainRight};
    if (model.pointStateIndex >= 0) {
        if (f.batched) {
            f.ekf.updateWithPrediction(H, predicted, measured, f.pointSigma);
        } else {
            f.ekf.updateWithPrediction(factors, predicted, measured, f.pointSigma);
        }
        return;
    }
    if (!f.batched) {
        f.ekf.updateWithPrediction(factors, predicted, measured, f.updateSigma);
        return;
    }
    const Eigen::Index rows = H.rows();
    if (rows > f.capacity) {
        // Too large for the batch: applied on its own.
        if (f.stackedRows > 0) flushBatch(f.ekf, f.stackedRows, f.updateSigma);
        f.stackedRows = 0;
        f.ekf.updateWithPrediction(H, predicted, measured, f.updateSigma);
        return;
    }
    if (f.stackedRows + rows > f.capacity) {
        flushBatch(f.ekf, f.stackedRows, f.updateSigma);
        f.stackedRows = 0;
    }
    stackedJacobian.middleRows(f.stackedRows, rows) = H;
    stackedMeasured.segment(f.stackedRows, rows) = measured;
    stackedPredicted.segment(f.stackedRows, rows) = predicted;
    f.stackedRows += rows;
}

void VisualUpdateImplementation::keepDepthHint(FrameUpdate &f, int trackId) {
    // A single-camera observation of the newest frame keeps the point as its
    // depth hint.
    FrameObservation &newest = f.stateIndex.frameEntries().at(0).observations.at(trackId);
    if (newest.cameraIndices[0] >= 0 && newest.cameraIndices[1] >= 0) return;
    // A measured depth (a pair whose second view was left out) is not
    // replaced by the estimate it helped make.
    if (newest.hasStereoDepth) return;
    Eigen::Vector3d centre;
    Eigen::Matrix3d worldToCamera;
    computeCameraPose(f.ekf, f.frames, observations.at(0), centre, worldToCamera);
    const Eigen::Vector3d p = worldToCamera * (point.point - centre);
    const double squared = p.squaredNorm();
    if (f.minDistance * f.minDistance < squared && squared < f.maxDistance * f.maxDistance) {
        newest.depthPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
    }
}

void VisualUpdateImplementation::finishTrack(FrameUpdate &f, const TrackUpdate &t,
                                             std::vector<VisualUpdateTrackResult> &results) {
    bool rejectedNow = false;
    if (parameters->odometry.skipRejectedTracks && t.failed) {
        rejectedTrackIds.insert(t.trackId);
        f.counts.rejectedTrackIds.push_back(t.trackId);
        rejectedNow = true;
    }
    if (f.visualization) {
        VisualUpdateTrackVisualization record;
        record.residualStatus = t.residualStatus;
        record.estimateStatus = t.estimateStatus;
        record.layout = t.layout;
        record.gatePassed = t.gateResult == EKF::GATE_ACCEPTED;
        record.rejected = rejectedNow;
        record.cameraIndex = t.feature->cameraIndex;
        record.secondCameraIndex = t.feature->stereoCameraIndex;
        visualizeTrack(f.frames, *t.feature, predictedRows(f.batched), measuredRows(f.batched),
                       record);
        f.visualization->visualUpdateTracks.push_back(std::move(record));
    }
    statistics.classify(t.estimateStatus, t.residualStatus, t.gateResult, t.gated);
    // Reported before the limits are checked, so that the track that reaches
    // a limit is reported like the others.
    if (t.feature->cameraIndex == 0 && (t.estimateStatus == TRACK_ESTIMATE_OK || t.known)) {
        results.push_back(t.result);
    }
}

bool VisualUpdateImplementation::limitReached(const FrameUpdate &f) const {
    const ParametersOdometry &o = parameters->odometry;
    const int updates = f.limitedUpdates - f.lastChanceStart.limitedUpdates;
    const int estimated = f.estimatedCount - f.lastChanceStart.estimatedCount;
    return (o.maxSuccessfulVisualUpdates > 0 && updates >= o.maxSuccessfulVisualUpdates) ||
           (o.maxVisualUpdateTracks > 0 && estimated >= o.maxVisualUpdateTracks);
}

bool VisualUpdateImplementation::beginLastChance(FrameUpdate &f,
                                                 const std::vector<tracker::Feature> &features,
                                                 std::size_t next) {
    // Only a single camera's tracks: without depth a point rests on the
    // baseline of the track's poses, and the leaving entry takes part of it.
    // With stereo or depth pairs, extra tracks cost accuracy.
    if (f.lastChance || !f.isUpdateFrame || hasCameraPair(*parameters, f.frames)) return false;
    const int leaving = f.stateIndex.nextDroppedFrame();
    if (leaving < 1) return false;
    // The rest of the walk: the tracks whose unused observations leave the
    // trail with that entry, in their drawn order. Points of the state keep
    // what they learnt and are not among them.
    const auto losesObservations = [&](std::size_t k) {
        const int trackId = checkedAt(features, k).id;
        return !pointSlotByTrackId.contains(trackId) &&
               f.stateIndex.hasUnusedObservation(static_cast<std::size_t>(leaving), trackId);
    };
    const auto kept = std::stable_partition(candidateOrder.begin() + static_cast<std::ptrdiff_t>(next),
                                            candidateOrder.end(), losesObservations);
    candidateOrder.erase(kept, candidateOrder.end());
    if (candidateOrder.size() <= next) return false;
    f.lastChance = true;
    f.lastChanceStart.limitedUpdates = f.limitedUpdates;
    f.lastChanceStart.estimatedCount = f.estimatedCount;
    f.lastChanceStart.tried = f.counts.tried;
    f.lastChanceStart.used = f.counts.used;
    return true;
}

void VisualUpdateImplementation::update(
    EKF &ekf, EKFStateIndex &stateIndex, const std::vector<const tracker::Frame *> &frames,
    const std::vector<tracker::Feature> &features, const std::vector<SlamMapPoint> &mapPoints,
    const std::unordered_map<int, int> &mapPointIndexByTrackId,
    std::vector<VisualUpdateTrackResult> &results, bool isUpdateFrame, bool tracking,
    const Optional<double> &samplerHint, const std::vector<std::size_t> &candidates,
    VisualUpdateCounts &counts, FrameVisualization *visualization) {
    const ParametersOdometry &o = parameters->odometry;
    results.clear();
    orderCandidates(ekf, stateIndex, features, mapPointIndexByTrackId, samplerHint, candidates);
    FrameUpdate f{ekf,           stateIndex, frames, mapPoints,    mapPointIndexByTrackId,
                  isUpdateFrame, tracking,   counts, visualization};
    startFrame(f);

    for (std::size_t position = 0; position < candidateOrder.size(); ++position) {
        const std::size_t k = candidateOrder[position];
        statistics.considered();
        TrackUpdate t;
        t.featureIndex = k;
        t.feature = &checkedAt(features, k);
        t.trackId = t.feature->id;
        if (!selectTrack(f, t)) continue;
        estimateTrackPoint(f, t);

        TrackMeasurementModel model;
        model.point = &point;
        model.coordinateVelocities = &coordinateVelocities;
        model.depthRowScales = &depthRowScales;
        model.cameraPoses = &cameraPoses;
        model.observations = &observations;
        model.stateSize = f.stateSize;
        model.layout = t.layout;
        model.compactColumns = !f.batched;
        model.pointStateIndex = ekf.getPointIndex(t.pointSlot);
        model.withTimeShift = o.estimateTimeShift;
        t.residualStatus = linearizeTrack(f, model);
        gateTrack(f, t, model);
        finishTrack(f, t, results);
        if (limitReached(f) && !beginLastChance(f, features, position + 1)) break;
    }
    if (f.lastChance) {
        // Beyond the limits only applied tracks count: the limits and the
        // tracking quality speak of the tracks within them.
        counts.tried = f.lastChanceStart.tried + (counts.used - f.lastChanceStart.used);
    }

    if (f.batched && f.stackedRows > 0) flushBatch(ekf, f.stackedRows, f.updateSigma);
    if (dynamicThreshold && counts.tried >= 1) {
        dynamicThreshold->update(static_cast<float>(counts.tried - counts.used));
    }
    if (rejectedTrackIds.size() > MAX_REJECTED_TRACKS) rejectedTrackIds.clear();
    ekf.symmetrizeCovariance();
    statistics.endFrame();
}

} // namespace odometry
