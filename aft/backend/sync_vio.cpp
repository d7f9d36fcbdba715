#include "aft/backend/sync_vio.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "aft/backend/absolute_pose_aligner.hpp"
#include "aft/backend/debug_map_publishing.hpp"
#include "aft/backend/key_frame_creator.hpp"
#include "aft/backend/output_converter.hpp"
#include "aft/backend/slam_back_end.hpp"
#include "aft/backend/sync_slam_base.hpp"
#include "aft/backend/vio_time_shift.hpp"
#include "aft/backend/vio_window_check.hpp"
#include "aft/culling/vio_map_culling.hpp"
#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/slam_input_builder.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_pair_point.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

namespace aft {
namespace {

// The least the VIO bundle adjustment takes per frame: the mapped one
// almost-Gauss-Newton step (iterations 1, damping 1e-6) is refused whenever
// a new point or an early bias overshoots, and the window then follows the
// IMU alone until it is lost.
constexpr unsigned MIN_VIO_ITERATIONS = 3;
constexpr float MIN_VIO_DAMPING = 1e-4f;
// The map-point limit of the EKF's visual update (10 by default) is no
// budget for a bundle adjustment; a limit below 1 means none. The EKF takes
// its 10 tracks on every frame of its 20-frame trail, some 200 over the span
// of the window: with 100 points (a third of the window's, half of what the
// newest key frame sees) one camera's scale and heading follow the visual
// noise (mono walk about 2x the EKF's error).
constexpr int MIN_VIO_MAP_POINTS = 200;
// The accelerometer-bias prior, as the AFT noise record reads it: the
// filter's default variance (0.01) makes its standard deviation 1100 m/s^2,
// no prior at all, and a camera at rest then leaves the direction between
// tilt and bias free. This is 0.1 m/s^2, a consumer IMU's bias.
constexpr double MAX_VIO_ACC_BIAS_PRIOR = 9.1e-7;
// The damping of the window's folds (the marginalisation multiplies the
// diagonal of the kept key frames' blocks by 1 + this). That diagonal carries
// their IMU factors' and points' information, so every fold adds an
// absolute hold on each kept key frame's pose, velocity and biases at its
// estimate of the moment, and a window that keeps all it learns in its
// prior (no back end) sums these holds over the run. At the default 1e-8
// tilt and the horizontal accelerometer bias stay at their first estimates
// (plain walls: the bias at 0.02 against 0.06 m/s^2 for the whole minute).
// At 1e-10 the holds still keep the poses from the rotation the points
// measure between key frames: on the plain walls, which turn steadily (450
// degrees in the minute), the yaw-axis gyroscope bias settles 2.5e-4 rad/s
// off (the filter's 1e-4) and the heading drifts 1.3 degrees over the run
// (ATE 1.4-1.6x the filter's, about a third less at 1e-12). The holds also
// hid bad tracks (VIO_TRACK_BOUND).
constexpr float MAX_VIO_FOLD_DAMPING = 1e-12f;
// The track test of a window without a back end: a map point whose
// observations fit, on average, this many times worse than all the
// window's (the mean of 2 cost / dimension) leaves the window. Where
// texture is weak the tracker lets a few tracks slide off their points by
// a few pixels over the window, so that no single observation fails the
// outlier test (2 noise, 9 px here) while the track as a whole fits no
// point: on the low-texture walk, 27.2-28.3 s, ten of ~195 points carry
// 60-70 % of the window's cost (which rises from 3 to 20-26), mostly
// first-camera views after the stereo match ended, in residuals that grow
// towards both ends of the track; the truth has a sixth of the tracks
// there more than 3 px off. Held poses (MAX_VIO_FOLD_DAMPING) hid these
// tracks; free poses follow them (the heading turns 0.3 degrees in that
// second). Sound tracks there fit at 0.001-0.01, the window at about 0.001
// (0.006 in that second), the sliding ones at 0.25-0.35. A fixed bound
// (0.1, some 1.5 px) lost a fast fisheye walk, whose sound tracks fit more
// loosely.
constexpr float VIO_TRACK_BOUND = 30.0f;
// The track test starts this long after the window's first frame. It judges
// a track against the window's present fit, and that fit says little while
// the state settles: at rest the window fits at 0.0002-0.0003, so the bound
// falls to 0.006-0.008 and sound tracks at 0.01-0.04 leave; once the rig
// moves, the camera time shift jumps from 2 to 16 ms within half a second
// and the accelerometer bias takes seconds more (time-offset walk: 0.093
// m/s^2 at 3 s, 0.066 at 7 s, its 0.050 from 10-11 s), and the tracks that
// fit worst meanwhile are the long near ones that carry the settling (there
// some ten of 27-29 observations at 2.5-5 m, fitting at 0.03-0.07, then
// more at 5-6.5 s). Removed then, the start goes wrong for the whole run:
// ATE 1.5x on that walk (six seeds) whether the test starts at once or at
// 5 s; the error at rest after the whole-run alignment doubles (0.030 to
// 0.058 m). Sliding tracks are a weak-texture stretch's fault, not a
// start-up's.
constexpr double VIO_TRACK_TEST_DELAY_SECONDS = 10.0;
// Most key frames in the window of a VIO without a back end. The camera
// trail (20 by default) sizes the filter's state; here every frame is a key
// frame, a map point is seen in most of the window's key frames, and the
// linearisation, elimination and folds grow with the key frames each point
// sees. 18 key frames cost about a tenth less per frame at the same
// accuracy. 16 lose the heading where texture is weak (low-texture walk
// 1.2x the error: the yaw slips a degree in a stretch of few tracks), and
// 10-12 lose scale and heading everywhere (2-9x).
constexpr int MAX_ALONE_VIO_WINDOW = 18;
// A single camera leaves the scale to the IMU, and any camera leaves the
// tilt and the accelerometer bias apart only once the rig has turned: both
// settle after seconds of motion. A back end started before maps the
// unsettled values and keeps them: the key frames outside its local
// adjustment are held fixed, with their biases, which the bias random walk
// ties to the window's, and the key frames it hands back are held fixed
// here. (Stereo walk from the first frame: accelerometer bias 0.000-0.009
// against a true 0.05 / -0.04 / 0.06 m/s^2 and tilt 0.4-1.2 degrees off all
// run; the window alone has both by 5 s.) So the window runs alone this long
// first; its first update then carries the whole window. A stereo back
// end that adjusts no map between loop closures hands back nothing to hold
// and keeps nothing fixed, so it joins at once (joining late there lost
// 1.3-3.6x on four rows), as do the prior and shared-map modes.
constexpr double BACK_END_START_SECONDS = 5.0;

bool plainResponses(const odometry::Parameters &parameters) {
    return !parameters.slam.aftFullMarginalization && !parameters.slam.aftFixSharedKeyFrames;
}

double backEndStartDelayOf(const odometry::Parameters &parameters) {
    if (!parameters.tracker.useStereo) return BACK_END_START_SECONDS;
    return plainResponses(parameters) && parameters.slam.localBaEnabled ? BACK_END_START_SECONDS : 0.0;
}

// The VIO side's own settings: no descriptor features, the own solver, a
// bundle-adjustment window as long as the camera trail, and the VIO values
// of the map-point budget, iterations, precision, initial damping and lazy
// relinearisation.
odometry::Parameters vioParameters(const odometry::Parameters &given) {
    odometry::Parameters p = given;
    p.slam.slamMaxFeatures = 0;
    p.slam.useAftSolver = true;
    p.slam.localBaWindow = static_cast<unsigned>(std::max(0, given.odometry.cameraTrailLength));
    const int tracks = given.odometry.maxVisualUpdateTracks;
    p.slam.baMaxMapPoints = tracks < 1 ? std::numeric_limits<unsigned>::max()
                                       : static_cast<unsigned>(std::max(tracks, MIN_VIO_MAP_POINTS));
    p.slam.mapOptimizationIterations = std::max(given.slam.vioFactorRecoveryIterations, MIN_VIO_ITERATIONS);
    p.slam.aftSolverSinglePrecision = given.slam.slamFlagB;
    p.slam.mapOptimizationInitialLambda = std::max(given.slam.slamValueA, MIN_VIO_DAMPING);
    p.slam.aftRelinearizationThreshold = std::max(0.0f, given.slam.aftVioRelinearizationThreshold);
    p.odometry.initialAccBiasVariance = std::min(given.odometry.initialAccBiasVariance, MAX_VIO_ACC_BIAS_PRIOR);
    // Without a back end the window is all the VIO keeps: a key frame that
    // leaves it must hand on what its observations taught (biases, velocity,
    // heading), which only the full marginalisation does.
    if (!given.slam.useSlam) {
        // Never below what the culling needs (the refusals check the given trail).
        const int shortest = static_cast<int>(given.slam.keyframeCandidateInterval) + 2;
        p.odometry.cameraTrailLength =
            std::min(given.odometry.cameraTrailLength, std::max(MAX_ALONE_VIO_WINDOW, shortest));
        p.slam.localBaWindow = static_cast<unsigned>(std::max(0, p.odometry.cameraTrailLength));
        p.slam.aftFullMarginalization = true;
        p.slam.marginalizationTolerance = std::min(given.slam.marginalizationTolerance, MAX_VIO_FOLD_DAMPING);
    }
    return p;
}

Eigen::Vector3f biasOf(const std::vector<double> &values) {
    if (values.size() != 3) return Eigen::Vector3f::Zero();
    return Eigen::Vector3f(float(values[0]), float(values[1]), float(values[2]));
}

AbsolutePoseInput absolutePoseOf(const odometry::AftFrameInput &input) {
    AbsolutePoseInput pose;
    if (!input.externalPose.present) return pose;
    const slam::PoseSample &s = input.externalPose.value;
    pose.present = true;
    pose.time = s.time;
    pose.position = s.position;
    pose.orientationWxyz = s.orientation;
    pose.positionCovariance = s.positionCovariance;
    pose.orientationVariance = s.orientationVariance;
    pose.kind = s.kind;
    return pose;
}

// A depth pair's second view is its depth image, not a second camera: the
// depth gives the track the distance of its point, and the track keeps its
// first view only (the two views of an aligned pair coincide).
void takeDepthFromPair(const std::vector<const tracker::Frame *> &frames, slam::TrackObservation &track) {
    if (!track.observed(1)) return;
    const int first = track.cameraIndex[0], second = track.cameraIndex[1];
    if (first < 0 || second < 0 || std::size_t(std::max(first, second)) >= frames.size()) return;
    const tracker::Frame *image = frames[std::size_t(first)];
    const tracker::Frame *depthImage = frames[std::size_t(second)];
    if (!image || !image->camera || !tracker::isDepthPairFrame(depthImage)) return;
    track.status[1] = 0;
    const Eigen::Vector2d pixel = track.pixel[0].cast<double>();
    double z = 0.0;
    Eigen::Vector3d ray;
    if (!tracker::depthPairDepth(*image, *depthImage, pixel, z) || !image->camera->pixelToRay(pixel, ray) ||
        !(ray.z() > 0.0)) {
        return;
    }
    track.depth = float(z / ray.z());
    track.depthMeasured = true;
}

// Seconds of the frames' clock since the first time it was asked.
struct FrameClock {
    double start = NAN;
    double secondsSinceStart(double frameTime) {
        if (!(start <= frameTime)) start = frameTime;
        return frameTime - start;
    }
};

class SyncVioImpl final : public slam::SlamAft, private SyncSlamBase {
public:
    SyncVioImpl(const odometry::Parameters &given, odometry::DebugPublisher *hook, SyncSlamFactory backEndFactory)
        : SyncSlamBase(vioParameters(given), hook ? hook->createSlamDebugPublisher(0) : nullptr, true,
                       trackMapPointCreators()),
          gyroscopeBias(biasOf(given.odometry.initialGyroBias)),
          accelerometerBias(biasOf(given.odometry.initialAccBias)),
          backEndStartDelay(backEndStartDelayOf(given)),
          aloneParameters(parameters), learntShift(parameters) {
        if (slam::MapOptimizer *optimizer = bundleAdjuster->getMapOptimizer()) {
            optimizer->setTimeShift(learntShift.block());
        }
        if (given.slam.useSlam) {
            slam::DebugPublisher *backEndPublisher = hook ? hook->createSlamDebugPublisher(1) : nullptr;
            // A back end that joins a plain exchange late starts from the
            // window's estimates, which a zero-mean prior would pull back,
            // with one camera too. The back end holds its key frames fixed
            // with their biases, so the prior's pull stays for the whole run
            // (mono walk: accelerometer bias 0.014 / -0.025 / 0.057 m/s^2 at
            // 4.8 s, against a true 0.05 / -0.04 / 0.06; below 0.008 from the
            // join at 5 s to the end; scale 1.041, ATE 0.47 % of the path).
            const bool learntStart = backEndStartDelay > 0.0 && plainResponses(given);
            backEnd = backEndFactory
                          ? createSlamBackEnd(given, backEndFactory(given, backEndPublisher), learntStart)
                          : createSlamBackEnd(given, backEndPublisher, learntStart);
        }
        mapCulling = createVioMapCulling(parameters, backEnd ? &backEnd->sharedVariables() : nullptr);
        if (backEnd && backEndStartDelay > 0.0) {
            // Until the back end joins, the window is all the VIO keeps.
            aloneParameters.slam.aftFullMarginalization = true;
            aloneCulling = createVioMapCulling(aloneParameters, nullptr);
        }
        outputConverter = createOutputConverter(parameters, keyFrameCreator.get());
    }

    ~SyncVioImpl() override {
        // With a back end, the back end validates the calibration at its end.
        const odometry::ParametersSlam &s = *slamParameters;
        if (!backEnd && calibrationValidator && !s.calibrationOutputPath.empty() &&
            (s.optimizeCameraTranslation || s.optimizeCameraRotation)) {
            calibrationValidator->validate();
        }
        absolutePoseSamples.clear();
        fixedKeyFrames.clear();
        outputConverter.reset();
        aloneCulling.reset();
        mapCulling.reset();
        backEnd.reset();
    }

    bool addVioSample(const odometry::AftImuSample &sample, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) override {
        keyFrameBegun = sample.hasFrame;
        lastSample = sample;
        lastSample.gyroscope -= gyroscopeBias;
        lastSample.accelerometer -= accelerometerBias;
        if (!keyFrameCreator->addVioSample(*map, lastSample)) {
            keyFrameBegun = false;
            return false;
        }
        outputConverter->keyFramePose(*map->latestKeyFrame(), position, orientation);
        return true;
    }

    double timeShift() const override { return learntShift.estimate(); }

    void moveToImages(odometry::Output &output) override {
        if (map->keyFrameCount() == 0) return;
        const slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
        outputConverter->moveToImages(*map, newest, lastSample, learntShift.estimate(), output);
    }

    bool processFrame(odometry::AftFrameInput &input, odometry::Output &output) override {
        outputConverter->reset(output);
        if (!keyFrameBegun) return false;
        keyFrameBegun = false;
        const bool ok = mainStep(input);
        // A reset answered by the back end may leave nothing to report.
        if (map->keyFrameCount() == 0) return true;
        const slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
        outputConverter->fill(*map, newest, lastSample, initialised, !ok, output);
        if (debugPublisher) publishDebug(newest, input.frameSet.get());
        return true;
    }

private:
    KeyFrameMapPointCreators trackMapPointCreators() {
        KeyFrameMapPointCreators creators;
        creators.fromTracks = [this](slam::Map &m, slam::KeyFrame &kf, TrackMapPointMap &trackToMapPoint,
                                     TrackMapPointMap &mapPointToTrack, slam::FrameDescriptors::SecondStore &,
                                     const std::vector<const tracker::Frame *> &frames, const KeyFrameInput &in) {
            if (!in.tracks) return;
            if (!vioMapPoints) vioMapPoints = slam::VioMapPointCreator::create(&nextMapPointId, parameters, 1);
            newLinks.clear();
            vioMapPoints->processTracks(m, kf, trackToMapPoint, mapPointToTrack, newLinks, frames, *in.tracks,
                                        in.trackDescriptors ? *in.trackDescriptors : noDescriptors);
        };
        return creators;
    }

    bool mainStep(odometry::AftFrameInput &input) {
        ++frameCount;
        tracks.clear();
        for (const tracker::Feature &feature : input.trackerData.features) {
            slam::TrackObservation track = odometry::toTrackObservation(feature);
            if (feature.depth > 0.0f) track.depth = feature.depth;
            takeDepthFromPair(input.trackingFrames, track);
            tracks.push_back(track);
        }
        KeyFrameInput keyFrameInput;
        keyFrameInput.frameSet = input.frameSet;
        keyFrameInput.frameNumber = input.trackerData.sequenceIndex;
        keyFrameInput.tracks = &tracks;
        keyFrameInput.trackDescriptors = &input.trackerData.descriptors;
        keyFrameCreator->processVioFrame(*map, keyFrameInput);
        recordMotion(map->commitLatestKeyFrame());
        const tracker::FrameSet &frameSet = *input.frameSet;
        const bool stereoPair = map->hasCamera(1) && !frameSet.hasAlignedDepthPair() && !frameSet.hasUnalignedDepthPair();
        learntShift.refresh(*map, frameSet.time, stereoPair);

        const AbsolutePoseInput absolutePose = absolutePoseOf(input);
        bool sync = false;
        const bool linked = backEndLinked(input.frameSet->time);
        if (linked) {
            sync = frameCount % parameters.slam.keyframeCandidateInterval == 0;
            bool reset = false;
            const bool applied = backEnd->fetchResponses(*map, sync, reset);
            if (reset) return false;
            if (applied) mapCulling->resetFromMap(*map);
        } else if (!backEnd) {
            recordAbsolutePoseSample(*map, absolutePose, absolutePoseSamples, parameters);
            for (const auto &[keyFrameId, sample] : absolutePoseSamples) {
                if (map->findKeyFrame(keyFrameId, false)) map->addVioConstraint(keyFrameId).setAbsolutePose(sample);
            }
            absolutePoseSamples.clear();
            if (absolutePoseAligner && absolutePoseAligner->update(*map) == 2) {
                util::SE3 transform;
                absolutePoseAligner->getTransform(transform);
                slam::applyMapTransform(*map, transform);
                map->setAlignmentState(1);
                absolutePoseAligner.reset();
            }
        }

        if (!linked && aloneCulling) {
            if (!aloneCulling->cull(*map)) return false;
        } else if (!mapCulling->cull(*map)) {
            return false;
        }

        bool ran = false;
        const int interval = parameters.odometry.visualUpdateEveryNthFrame;
        if (interval == 0 || (frameCount - 1) % static_cast<std::uint64_t>(std::max(1, interval)) == 0) {
            fixedKeyFrames.clear();
            if (backEnd) {
                for (const slam::VariableId &variable : backEnd->updatedKeyFrames()) {
                    if (map->findKeyFrame(variable.id, false)) fixedKeyFrames.push_back(variable.id);
                }
            }
            MapOptimizationArgs args;
            args.kind = MapOptimizationArgs::VIO_BA;
            args.fixedKeyFrames = &fixedKeyFrames;
            if (!backEnd && trackTestStarted(frameSet.time)) args.trackBound = VIO_TRACK_BOUND;
            const slam::BundleAdjuster::Status status = optimizeMap(args);
            learntShift.adjusted(status == slam::BundleAdjuster::FAILED);
            if (status == slam::BundleAdjuster::FAILED || !plausibleWindow()) return false;
            ran = status == slam::BundleAdjuster::IMPROVED;
        }

        if (backEnd) {
            // The samples travel with the next update.
            recordAbsolutePoseSample(*map, absolutePose, absolutePoseSamples, parameters);
            if (!linked) {
                initialised = initialised || ran;
            } else if (sync) {
                const bool sent = backEnd->sendUpdates(*map, input.frameSet, absolutePoseSamples);
                initialised = initialised || (sent && ran);
            }
        } else {
            initialised = initialised || ran;
        }
        return true;
    }

    // After an adjustment that did not fail: a window its observations no
    // longer fit, or a state that is not finite, is reported lost.
    bool plausibleWindow() const {
        const slam::BundleAdjuster::Summary &run = bundleAdjuster->lastRun();
        if (!plausibleVioWindowCost(run.cost, run.judgedObservations, parameters.slam.slamOutlierThreshold)) {
            return false;
        }
        return map->keyFrameCount() == 0 || finiteKeyFrameState(*map, map->keyFramesNewestFirst().begin()->second);
    }

    // The new key frame's motion for the time shift: the frame's gyroscope
    // less the key frame's bias estimate.
    void recordMotion(const slam::KeyFrame &newest) {
        if (!map->hasKeyFrameImuState(newest.id)) return;
        const Eigen::Vector3d bias = map->keyFrameImuState(newest.id).velocityAndBiases.segment<3>(3);
        learntShift.recordKeyFrame(*map, newest, lastSample.gyroscope.cast<double>() - bias);
    }

    // Whether the back end takes part from this frame on; it joins once and
    // stays.
    bool backEndLinked(double frameTime) {
        if (!backEnd) return false;
        if (!backEndJoined) {
            backEndJoined = backEndClock.secondsSinceStart(frameTime) >= backEndStartDelay;
        }
        return backEndJoined;
    }

    // Whether the window has run long enough for the track test
    // (VIO_TRACK_TEST_DELAY_SECONDS); its clock starts at the first call.
    bool trackTestStarted(double frameTime) {
        return trackTestClock.secondsSinceStart(frameTime) >= VIO_TRACK_TEST_DELAY_SECONDS;
    }

    void publishDebug(const slam::KeyFrame &newest, const tracker::FrameSet *frameSet) {
        DebugMapSources sources;
        sources.frameSet = frameSet;
        sources.observations = &debugObservations;
        sources.keyFrameCreator = keyFrameCreator.get();
        sources.bundleAdjuster = bundleAdjuster.get();
        sources.sharedVariables = backEnd ? &backEnd->sharedVariables() : nullptr;
        publishDebugMap(debugPublisher, *map, newest, sources);
    }

    std::uint64_t frameCount = 0;
    bool initialised = false;
    bool keyFrameBegun = false;
    VioSample lastSample;
    const Eigen::Vector3f gyroscopeBias;
    const Eigen::Vector3f accelerometerBias;
    // Seconds from the first frame before the back end joins.
    const double backEndStartDelay;
    FrameClock backEndClock;
    bool backEndJoined = false;
    FrameClock trackTestClock;
    odometry::Parameters aloneParameters;
    VioTimeShift learntShift;
    std::unique_ptr<VioMapCulling> aloneCulling;
    std::unique_ptr<SlamBackEnd> backEnd;
    std::unique_ptr<VioMapCulling> mapCulling;
    std::unique_ptr<OutputConverter> outputConverter;
    std::vector<int> fixedKeyFrames;
    AbsolutePoseTable absolutePoseSamples;
    // Made on the first frame with tracks; uses the base's map-point counter.
    std::unique_ptr<slam::VioMapPointCreator> vioMapPoints;
    std::vector<slam::TrackKeyPointLink> newLinks;
    std::vector<slam::TrackObservation> tracks;
    const slam::DescriptorObservationStore noDescriptors;
};

} // namespace

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters &parameters, api::OutputProcessor *,
                                             odometry::DebugPublisher *debugPublisher,
                                             SyncSlamFactory backEndFactory) {
    return std::make_unique<SyncVioImpl>(parameters, debugPublisher, std::move(backEndFactory));
}

slam::SlamAftFactory syncVioFactory(SyncSlamFactory backEndFactory) {
    return [backEndFactory](const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor,
                            odometry::DebugPublisher *debugPublisher) {
        return createSyncVio(parameters, outputProcessor, debugPublisher, backEndFactory);
    };
}

} // namespace aft
