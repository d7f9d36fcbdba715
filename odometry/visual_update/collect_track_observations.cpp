#include "odometry/visual_update/collect_track_observations.hpp"

#include <algorithm>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/pixel_scale.hpp"
#include "tracker/triangulate_two_views.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_pair_point.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {

namespace {

const tracker::Frame &cameraFrame(const std::vector<const tracker::Frame *> &frames, int index) {
    const tracker::Frame *frame = frames.at(static_cast<std::size_t>(index));
    TERVALO_CHECK(frame && frame->camera);
    return *frame;
}

double shutterRollTime(const tracker::Frame &frame) { return frame.getRollingShutter().first; }

Eigen::Vector3d inverseDepthOf(const Eigen::Vector3d &point) {
    Eigen::Matrix3d unused;
    return util::inverseDepthCoordinates(point, unused);
}

// The focal length the visual update scales its pixel noise by: the first
// camera present's; 0 when none is.
double noiseFocalLength(const std::vector<const tracker::Frame *> &frames) {
    for (const tracker::Frame *frame : frames) {
        if (frame && frame->camera) return frame->camera->getFocalLength();
    }
    return 0.0;
}

// Per frame of the set, whether its camera's pixel scale is the identity
// everywhere (then no measurement needs its own).
std::vector<char> identityScales(const std::vector<const tracker::Frame *> &frames,
                                 double focalLength) {
    std::vector<char> identity(frames.size(), 1);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (frames[k] && frames[k]->camera) {
            identity[k] = hasIdentityPixelScale(*frames[k]->camera, focalLength);
        }
    }
    return identity;
}

// Fills the measurement of one camera; false when the pixel does not unproject.
bool measure(const tracker::Frame &frame, const tracker::Feature::Point &point,
             double focalLength, bool identityScale, CameraMeasurement &m) {
    m.pixel = Eigen::Vector2d(point.x, point.y);
    if (!frame.camera->normalizePixel(m.pixel, m.coordinates)) return false;
    m.measuredCoordinates = m.coordinates;
    if (!identityScale) m.pixelScale = pixelScaleAt(*frame.camera, m.coordinates, focalLength);
    const tracker::Frame::RollingShutter readout = frame.getRollingShutter();
    m.readoutFraction = readout.second ? m.pixel.x() / frame.getWidth()
                                       : m.pixel.y() / frame.getHeight();
    return true;
}

// Depth pairs: standard deviation of the depth image's depth, per square
// metre of depth (a structured-light or stereo depth camera: about 3 mm at
// 1 m, 27 mm at 3 m), and of the tracked pixel. The inverse depth then has
// the constant standard deviation DEPTH_NOISE.
constexpr double DEPTH_NOISE = 0.003;
constexpr double DEPTH_PAIR_PIXEL_NOISE = 1.0;

// A depth pair's observation from the first camera's normalized coordinates
// and the depth image's depth: the depth point (those coordinates with the
// inverse depth) and the depth camera's coordinates of that point. The
// covariance is for unit noise of the coordinates, as a triangulated point's,
// with the depth image's inverse-depth noise expressed in those units; the
// Jacobian by the coordinates (first camera x, y; second camera x, y) takes
// only the first camera's. The depth camera's coordinates repeat the first
// camera's (the same coordinates twice would count one measurement as two):
// its update rows carry the inverse depth instead, scaled so that its noise
// (depthErrorScale times the depth camera's) weighs as a tracked pixel's.
void setDepthPairObservation(FrameObservation &o, double depth, const Eigen::Matrix4d &secondToFirst,
                             double focalLength, float depthErrorScale) {
    const Eigen::Vector2d &c = o.measurements[0].coordinates;
    const Eigen::Vector4d second = secondToFirst.inverse() * (depth * c.homogeneous()).homogeneous();
    CameraMeasurement &depthSide = o.measurements[1];
    depthSide.coordinates = second.head<2>() / second.z();
    depthSide.inverseDepth = 1.0 / second.z();
    // A scale of zero or below claims no noise to weigh by: no depth row.
    const double scale = static_cast<double>(depthErrorScale);
    depthSide.depthRowScale =
        scale > 0.0 ? DEPTH_PAIR_PIXEL_NOISE / (focalLength * DEPTH_NOISE * scale) : 0.0;
    o.depthPoint = Eigen::Vector3d(c.x(), c.y(), 1.0 / depth);
    const double inverseDepthNoise = DEPTH_NOISE * focalLength / DEPTH_PAIR_PIXEL_NOISE;
    o.depthPointCovariance =
        Eigen::Vector3d(1.0, 1.0, inverseDepthNoise * inverseDepthNoise).asDiagonal();
    o.depthPointJacobian.setZero();
    o.depthPointJacobian(0, 0) = 1.0;
    o.depthPointJacobian(1, 1) = 1.0;
    // The depth camera's coordinates are computed, not measured in its image.
    o.measurements[1].pixelScale.setIdentity();
}

// A stereo point's covariance for the pixel noise of both cameras.
void scalePairCovariance(FrameObservation &o) {
    o.depthPointCovariance = scaledPairCovariance(o.depthPointJacobian, o.measurements[0].pixelScale,
                                                  o.measurements[1].pixelScale);
}

// Scales the variance of a depth point along the first camera's viewing ray
// `ray` (unit) by k^2, leaving the variance across the ray unchanged.
void scaleDepthVariance(FrameObservation &o, const Eigen::Vector3d &ray, float k) {
    Eigen::Matrix3d fromInverseDepth;
    const Eigen::Vector3d X = util::inverseDepthCoordinates(o.depthPoint, fromInverseDepth);
    const Eigen::Matrix3d pointCovariance =
        fromInverseDepth * o.depthPointCovariance * fromInverseDepth.transpose();
    const double alongRay = static_cast<float>(ray.dot(pointCovariance * ray));
    const double scale = static_cast<double>(k) * static_cast<double>(k) - 1.0;
    const Eigen::Matrix3d scaled = pointCovariance + scale * alongRay * ray * ray.transpose();
    Eigen::Matrix3d toInverseDepth;
    util::inverseDepthCoordinates(X, toInverseDepth);
    o.depthPointCovariance = toInverseDepth * scaled * toInverseDepth.transpose();
}

} // namespace

void collectTrackObservations(EKFStateIndex &stateIndex, std::vector<tracker::Feature> &features,
                              Output &output, std::vector<std::size_t> &candidates,
                              const std::vector<const tracker::Frame *> &frames,
                              const Parameters &parameters, FrameVisualization *visualization) {
    const ParametersOdometry &settings = parameters.odometry;
    const bool stereoDepth = settings.useStereoObservations;
    if (!frames.empty() && frames[0]) {
        TERVALO_CHECK(frames[0]->camera);
        output.focalLength = static_cast<float>(frames[0]->camera->getFocalLength());
    }

    const double noiseFocal = noiseFocalLength(frames);
    const std::vector<char> identityScale = identityScales(frames, noiseFocal);
    candidates.clear();
    ObservationMap &newest = stateIndex.frameEntries().at(0).observations;
    for (std::size_t i = 0; i < features.size(); ++i) {
        tracker::Feature &feature = features[i];
        FrameObservation local;
        local.cameraIndices[0] = feature.cameraIndex;
        if (tracker::Feature::isUsable(feature.stereoStatus)) {
            local.cameraIndices[1] = feature.stereoCameraIndex;
        }

        bool usable = true;
        for (int c = 0; c < 2 && usable; ++c) {
            const int k = local.cameraIndices[c];
            if (k < 0) continue;
            // A stereo partner without a frame cannot be triangulated: the
            // feature is left out like any failed pair.
            if (c == 1 && !frames.at(static_cast<std::size_t>(k))) {
                usable = false;
                break;
            }
            usable = measure(cameraFrame(frames, k), c == 0 ? feature.pixel : feature.stereoPixel,
                             noiseFocal, identityScale.at(static_cast<std::size_t>(k)) != 0,
                             local.measurements[c]);
        }
        if (!usable) continue;

        const bool stereoPair = local.cameraIndices[0] >= 0 && local.cameraIndices[1] >= 0;
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Zero();
        // A depth pair (no baseline to triangulate with) takes the depth from
        // its depth image.
        const bool depthPair =
            stereoDepth && stereoPair &&
            tracker::isDepthPairFrame(frames.at(static_cast<std::size_t>(local.cameraIndices[1])));
        double pairDepth = 0.0;
        if (depthPair) {
            const tracker::Frame &first = cameraFrame(frames, local.cameraIndices[0]);
            const tracker::Frame &second = cameraFrame(frames, local.cameraIndices[1]);
            secondToFirst = first.getExtrinsics() * second.getExtrinsics().inverse();
            if (tracker::depthPairDepth(first, second, local.measurements[0].pixel, pairDepth)) {
                setDepthPairObservation(local, pairDepth, secondToFirst,
                                        first.camera->getFocalLength(), settings.depthErrorScale);
                local.measurements[1].measuredCoordinates = local.measurements[1].coordinates;
            } else {
                // No depth at the pixel: a single-camera observation.
                local.cameraIndices[1] = -1;
            }
        } else if (stereoDepth && stereoPair) {
            secondToFirst = cameraFrame(frames, local.cameraIndices[0]).getExtrinsics() *
                            cameraFrame(frames, local.cameraIndices[1]).getExtrinsics().inverse();
            if (!triangulateTwoViews(local.measurements[0].coordinates,
                                     local.measurements[1].coordinates, secondToFirst,
                                     local.depthPoint, &local.depthPointCovariance,
                                     &local.depthPointJacobian)) {
                continue;
            }
            scalePairCovariance(local);
        }
        if (stereoDepth && local.cameraIndices[0] >= 0 && local.cameraIndices[1] >= 0) {
            if (feature.depth < 0.0f) {
                feature.depth = static_cast<float>(inverseDepthOf(local.depthPoint).norm());
            }
            local.hasStereoDepth = true;
            if (settings.stereoMaxDistanceEnabled && feature.depth > settings.stereoMaxDistance) {
                // Too far for the stereo baseline: keep the depth point, use
                // the feature as a single-camera one.
                local.hasStereoDepth = false;
                local.cameraIndices[1] = -1;
                feature.stereoCameraIndex = -1;
                feature.depth = -1.0f;
                feature.stereoStatus = tracker::Feature::STATUS_NONE;
            }
        }

        // One observation and one candidate per track id and frame.
        if (!newest.try_emplace(feature.id, local).second) continue;

        const double firstRoll = shutterRollTime(cameraFrame(frames, local.cameraIndices[0]));
        stateIndex.updateTrackVelocities(feature.id, firstRoll, visualization);
        local = newest.at(feature.id);

        if (stereoDepth && local.cameraIndices[0] >= 0 && local.cameraIndices[1] >= 0) {
            const Eigen::Vector3d ray =
                Eigen::Vector3d(local.measurements[0].coordinates.x(),
                                local.measurements[0].coordinates.y(), 1.0)
                    .normalized();
            const double depth = feature.depth;
            const double secondRoll = shutterRollTime(cameraFrame(frames, local.cameraIndices[1]));
            if (settings.dropSecondCameraWithDepth) {
                local.cameraIndices[1] = -1;
                local.depthPoint = inverseDepthOf(depth * ray);
            } else if (depthPair) {
                // The depth stays; the rest follows the first camera's
                // coordinates as the rolling-shutter correction left them.
                setDepthPairObservation(
                    local, pairDepth, secondToFirst,
                    cameraFrame(frames, local.cameraIndices[0]).camera->getFocalLength(),
                    settings.depthErrorScale);
            } else if (settings.rollingShutterCorrection && firstRoll > 0.0) {
                if (secondRoll <= 0.0) {
                    // The second camera has no readout to correct: move its
                    // measurement consistently with the corrected first one.
                    local.depthPoint = inverseDepthOf(depth * ray);
                    const Eigen::Vector4d second =
                        secondToFirst.inverse() * (depth * ray).homogeneous();
                    local.measurements[1].coordinates = second.head<2>() / second.z();
                }
                Eigen::Vector3d point;
                Eigen::Matrix3d covariance;
                Eigen::Matrix<double, 3, 4> jacobian;
                if (triangulateTwoViews(local.measurements[0].coordinates,
                                        local.measurements[1].coordinates, secondToFirst, point,
                                        &covariance, &jacobian)) {
                    local.depthPoint = point;
                    local.depthPointCovariance = covariance;
                    local.depthPointJacobian = jacobian;
                    scalePairCovariance(local);
                } else {
                    local.hasStereoDepth = false;
                }
            }
            const float k = settings.depthErrorScale;
            if (!(k == 1.0f)) scaleDepthVariance(local, ray, k);
        }

        candidates.push_back(i);
        newest.at(feature.id) = local;
    }

    stateIndex.pruneTracks(true);

    if (!visualization) return;
    stateIndex.exportTrackTrails(visualization->trackTrails);
    if (frames.empty() || !frames[0]) return;
    const tracker::Camera &camera = *frames[0]->camera;
    const double focalLength = camera.getFocalLength();
    std::vector<RollingShutterVisualization> &records = visualization->rollingShutter;
    std::size_t kept = 0;
    for (const RollingShutterVisualization &record : records) {
        RollingShutterVisualization pixels;
        if (!camera.rayToPixel(record.measured.homogeneous(), pixels.measured) ||
            !camera.rayToPixel(record.corrected.homogeneous(), pixels.corrected)) {
            continue;
        }
        pixels.velocity = record.velocity * focalLength;
        records[kept++] = pixels;
    }
    records.resize(kept);
}

} // namespace odometry
