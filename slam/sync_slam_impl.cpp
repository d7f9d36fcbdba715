// The classic synchronous SLAM: construction (with a prior map), one
// key-frame step, and the final work at shutdown.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/deduplicator.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/key_frame_decision.hpp"
#include "slam/landmark_localizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_files/map_binary.hpp"
#include "slam/map_files/map_text.hpp"
#include "slam/map_files/pose_trail.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/reconstruction_consumer.hpp"
#include "slam/sync_slam.hpp"
#include "slam/sync_slam_base.hpp"
#include "slam/sync_slam_debug.hpp"
#include "slam/sync_slam_result.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace slam {
namespace {

using Kind = SyncSlamBase::MapOptimizationArgs::Kind;

// The settings this SLAM runs with. Re-recognition keeps candidates and votes
// to key frames some seconds away from the new one, so that a loop is not
// closed onto the recent past; the key frames of a loaded map come from
// another session, whose clock says nothing about that, and a second replay
// of one place (its clock starting where the first one's did) would find
// every key frame it sees again too close in time to place it.
odometry::Parameters runSettings(const odometry::Parameters &parameters) {
    odometry::Parameters settings = parameters;
    // A load path without fixedMap is refused by the constructor, so only the valid combination
    // needs the change.
    if (!settings.slam.mapLoadPath.empty() && settings.slam.fixedMap) {
        settings.slam.proximityDetectionIntervalSeconds = 0;
    }
    return settings;
}

// With timing statistics (a replay asked for them), each SLAM step counts as a frame.
void countStep() {
    if (const std::shared_ptr<util::TimingStats> stats = util::TimingStats::get(util::TimingStats::Slot::Slam)) {
        stats->nextFrame();
    }
}

// One instance serves one session. process makes a key frame as the map's uncommitted latest one,
// tries to place it, then either commits it or removes it at the end of the step. The flag
// tracking decides between following the map and relocalising, and in landmark mode the
// localiser's own state does. finish does the closing work from the destructor, while the map and
// all parts still exist.
class SyncSlamImpl : public SyncSlam, private SyncSlamBase {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &first,
                 api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher,
                 SyncSlamComponents components)
        : SyncSlamBase("SLAM", runSettings(parameters), debugPublisher) {
        const odometry::ParametersSlam &s = *slamParameters;
        TERVALO_CHECK(first.frameSet);
        // this-> is needed here and below: the constructor's argument hides the member of the same
        // name and lacks the changes made by runSettings.
        poseOptimizer = PoseOptimizer::create(this->parameters);
        mapCulling = MapCulling::create(s);
        mapSearch = MapSearch::create();
        deduplicator = Deduplicator::create(s);
        loopClosureOptimizer = LoopClosureOptimizer::create(deduplicator.get(), this->parameters, debugPublisher);
        if (s.useLandmarks) landmarkLocalizer = LandmarkLocalizer::create(s, loopClosureOptimizer.get());
        if (components.builtIns) {
            SyncSlamContext context;
            context.parameters = &this->parameters;
            context.first = first.frameSet.get();
            context.nextMapPointId = &nextMapPointId;
            context.mapSearch = mapSearch.get();
            context.debugPublisher = debugPublisher;
            context.loopClosureOptimizer = loopClosureOptimizer.get();
            context.localMapTracking = [this](Map &m, KeyFrame &k) {
                return localMapTracking(m, k, true, *poseOptimizer, *slamParameters);
            };
            // Reads the member at each call instead of capturing its present value, because
            // process sets a new image in each step.
            context.debugImage = [this] { return debugImage; };
            // Asked only after the key frame creator has made the key frame.
            context.keyFramesFollowOdometry = [this] { return keyFrameCreator->placesByOdometry(); };
            fillBuiltInComponents(components, context);
        }
        placeRecognition = std::move(components.placeRecognition);
        registration = std::move(components.registration);
        landmarkDetection = std::move(components.landmarkDetection);
        // Comes after fillBuiltInComponents, which may have supplied the map-point creator handed
        // over here. Both creators take a pointer to the same nextMapPointId, so ids drawn from it
        // do not clash.
        keyFrameCreator = KeyFrameCreator::create(&nextMapPointId, *first.frameSet, this->parameters,
                                                  std::move(components.mapPointCreator));
        reconstruction = reconstruction::Reconstruction::build(s);
        if (components.mapperFactory) {
            // Stays empty without a reconstruction, which tells the factory that only the output
            // processor could consume mapper outputs.
            MapperFeed::Consumer internalConsumer;
            if (reconstruction) {
                // Texturing needs each key frame's image kept: delivered outputs release theirs.
                internalConsumer = makeReconstructionConsumer(*reconstruction, s.reconstructionTexture,
                                                              s.reconstructionMeshPath);
            }
            mapper = components.mapperFactory(outputProcessor, std::move(internalConsumer), *first.frameSet);
        }

        if (!s.mapLoadPath.empty()) {
            if (!s.fixedMap) util::throwError("mapLoadPath requires: -fixedMap");
            loadMap(*map, s.mapLoadPath, s.ignoreMapVersion);
            const bool hasKeyFrames = map->keyFrameCount() != 0;
            const bool hasMapPoints = map->mapPointCount() != 0;
            // A file with key frames but no map points, or the reverse, is refused. An empty map
            // passes and is later treated like a fresh start.
            TERVALO_CHECK(hasKeyFrames == hasMapPoints);
            // New ids continue after the highest loaded one: if the last map point is 4200, the
            // next is 4201. Stepping back from end() needs a non-empty container, hence the guards
            // here and on the next line.
            if (hasMapPoints) nextMapPointId = unsigned((--map->mapPoints().end())->first) + 1;
            if (hasKeyFrames) keyFrameCreator->setNextKeyFrameId((--map->keyFrames().end())->first + 1);
        }

        first.frameSet->getVioFrames(vioFrames);
        if (vioFrames.empty()) throw std::out_of_range("invalid vector subscript");
        TERVALO_CHECK(vioFrames[0]);
        // Kept because the pose trail is written at shutdown, long after the first input.
        firstCameraTransform = vioFrames[0]->getExtrinsics();
        outputTransform = this->parameters.imuToOutput;

        // Checked only now, since the built-in parts may have filled the registration slot above.
        if (!registration && s.icpEnabled) util::throwError("icpEnabled=true but SDK built without ICP support!");
        // A loaded map starts as lost, so the first key frame must be relocalised in it. With no
        // loaded key frames there is nothing to find, and tracking starts at once.
        mapLoaded = map->keyFrameCount() != 0;
        tracking = !mapLoaded;
    }

    ~SyncSlamImpl() override {
        // Final work must not throw out of a destructor: report and go on.
        try {
            // An exception ends finish at the point where it was thrown, so the work that would
            // have followed is skipped too.
            finish();
        } catch (const std::exception &e) {
            util::warn("SLAM shutdown failed: %s", e.what());
        }
    }

    bool process(const Slam::Input &input, Slam::Result &result) override {
        const odometry::ParametersSlam &s = *slamParameters;
        countStep();
        result.reset();
        bool numericalError = false;
        // Entry 0 is read just below and stands for the newest pose, as the trail is ordered
        // newest first.
        TERVALO_CHECK(!input.poseTrail.empty());
        {
            Slam::KeyFramePose entry;
            entry.time = input.poseTrail[0].time;
            entry.frameNumber = input.frameNumber;
            entry.pose = input.poseTrail[0].pose;
            result.keyFrames.push_back(std::move(entry));
        }
        if (input.externalPoseActive) bundleAdjuster->releaseGauge();

        // Until it is committed, the new key frame lives in the map's slot for the latest one.
        // previous is null when it has no predecessor, so each use below tests it.
        keyFrameCreator->addKeyFrame(*map, input, !tracking);
        KeyFrame *keyFrame = map->latestKeyFrame();
        TERVALO_CHECK(keyFrame);
        KeyFrame *previous = keyFrame->previous;

        // Must come before the ICP conditions, which look at frameData.
        attachPointCloud(input, *keyFrame);
        // Only a debug sink looks at the image.
        debugImage = debugPublisher ? trackingImageOf(*input.frameSet, 0, scratchFrames) : nullptr;
        if (s.aprilTagsEnabled && landmarkDetection) landmarkDetection->process(*input.frameSet, *map);

        const bool icpUsable = registration && s.icpEnabled && keyFrame->frameData;
        // Refinement needs a cloud on both key frames, while relocalisation and loop closure by
        // ICP ask only for the new one.
        const bool icpTried = icpUsable && previous && previous->frameData && s.icpRefineVio;
        PointCloudRegistration::Refinement icp;
        if (icpTried) {
            icp = registration->refine(*map, *previous, *keyFrame);
            if (icp.success) {
                // Without an odometry link (the creator skipped it) only the pose moves.
                if (KeyFrameLink *link = map->findLink(previous->id, keyFrame->id)) {
                    // The link stores the opposite direction of the refinement. Without rotation,
                    // a predecessor at x = 2 and a relative step of 0.5 put the key frame at 2.5
                    // and store -0.5 in the link. Both must change together, or a later adjustment
                    // would pull the pose back towards the old odometry step.
                    link->relativePose = icp.relativePose.inverse();
                }
                keyFrame->pose = previous->pose * icp.relativePose;
                result.icpApplied = true;
            }
        }

        // In landmark mode the localiser decides; tracking alone would be true from the start for
        // a map built here.
        const bool localizedNow = landmarkLocalizer ? landmarkLocalizer->isLocalized() : tracking;
        // Guards loop closing and repeated landmark localisation. Neither runs against a loaded
        // map, which stays as it is, or while an external pose is active.
        const bool trackAgainstMap =
            !input.externalPoseActive && tracking && !(mapLoaded && s.fixedMap) && s.loopClosureEnabled;
        bool placed = false;
        // accepted and commit end up equal on each path below, so the removal near the end of the
        // step meets only an uncommitted key frame. placed is independent of them: a key frame
        // whose local tracking failed can still be kept.
        bool accepted = true;
        bool snap = false;
        // A loop closed by map-point matches or by ICP.
        bool loopClosed = false;
        bool icpLoopClosed = false;
        bool landmarkSuccess = false;
        bool placedByOdometry = false;
        bool commit = true;
        bool trackLocally = localizedNow;
        if (!localizedNow) {
            if (landmarkLocalizer) {
                placed = landmarkSuccess = landmarkLocalizer->localize(*map);
                // A map built here keeps its key frames, tracked as usual,
                // until the tags place it: the first localisation needs their
                // detections in the stored key frames.
                trackLocally = !placed && !mapLoaded;
                commit = placed || trackLocally;
                // Neither placed nor kept: dropped with its observations, as
                // the next step's key frame would otherwise take its place.
                accepted = commit;
            } else {
                PlaceRecognition::Outcome outcome;
                // Without place recognition the outcome keeps its default of not placed, so the
                // key frame is dropped and the SLAM stays lost.
                if (placeRecognition) outcome = placeRecognition->relocalize(*map, *keyFrame, icpUsable);
                placed = accepted = outcome.placed;
                snap = outcome.snap;
                commit = placed;
            }
        } else if (trackAgainstMap) {
            if (landmarkLocalizer) {
                landmarkSuccess = landmarkLocalizer->localize(*map);
                if (!landmarkSuccess && landmarkLocalizer->shouldReset(*map)) {
                    // Too many failures in a row: start a new map with this input.
                    map->clear();
                    // After clear, keyFrame and previous no longer point into the map, so the step
                    // must not go on. The nested call resets the result and builds everything
                    // again from the same input.
                    return process(input, result);
                }
            } else if (placeRecognition) {
                const PlaceRecognition::Outcome outcome = placeRecognition->closeLoop(*map, *keyFrame, icpUsable);
                snap = outcome.snap;
                loopClosed = outcome.placed;
                icpLoopClosed = outcome.icpLoopClosed;
            }
        }
        if (trackLocally) {
            // A closed loop, a landmark fix or the odometry has already settled the pose, so the
            // pose optimisation is skipped. Only the last of these is reported as placed by
            // odometry.
            if (loopClosed || icpLoopClosed || landmarkSuccess || keyFrameCreator->placesByOdometry()) {
                placed = true;
                placedByOdometry = !(loopClosed || icpLoopClosed || landmarkSuccess);
            } else {
                // After a successful ICP refinement the pose is optimised directly, without the
                // local-map tracking used otherwise.
                if (icpTried && icp.success) {
                    placed = poseOptimizer->optimize(*map, *keyFrame, true);
                } else {
                    placed = localMapTracking(*map, *keyFrame, false, *poseOptimizer, s);
                    publishImage(DebugPublisher::CHANNEL_POSE_OPTIMIZATION,
                                 [&](const cv::Mat &image) { return poseOptimizer->debugImage(nullptr, image); });
                }
                // The counter sits last in the condition, so it grows only on failures against a
                // loaded, fixed map. With relocalizationFailureCount 5, four failures in a row
                // still keep the key frame; the fifth declares the SLAM lost and drops both this
                // key frame and its predecessor.
                if (!placed && mapLoaded && s.fixedMap &&
                    ++trackingFailures >= int(s.relocalizationFailureCount)) {
                    tracking = false;
                    accepted = false;
                    if (previous) dropKeyFrame(*previous, keyFrame->id);
                    // The predecessor has just been removed from the map, so the pointer must not
                    // be used again.
                    previous = nullptr;
                    commit = false;
                }
            }
        }

        // However the key frame was placed (relocalisation, landmarks, a closed
        // loop, local-map tracking or trust in the odometry), the session is.
        if (placed) markPlaced();

        if (commit) {
            // From here on, keyFrame must be the reference returned by the commit and no longer
            // the slot for the latest key frame.
            keyFrame = &map->commitLatestKeyFrame();
            if (s.vioAbsolutePriorLatestOnly) keepOnlyNewestPosePrior(*keyFrame);
            if (!s.fixedMap) {
                if (registration && s.multiwayRegistrationAfterLoop && (loopClosed || icpLoopClosed)) {
                    registration->registerMap(*map);
                }
                Kind kind = Kind::LOCAL_BA;
                // A loop closed by ICP alone does not trigger a global adjustment here. The
                // interval counts kept predecessors and is read before this step adds its own:
                // with interval 10, no loops and every key frame kept, global runs fall on steps
                // 12, 22 and so on, as the first step has no predecessor.
                if ((s.globalBaOnLoopClosure && loopClosed) ||
                    (s.globalBaInterval != 0 && keyFramesSinceGlobalOptimisation >= s.globalBaInterval)) {
                    kind = Kind::GLOBAL_BA;
                    keyFramesSinceGlobalOptimisation = 0;
                }
                SyncSlamBase::MapOptimizationArgs args;
                args.kind = kind;
                // A numerical failure does not stop the step; it is logged and passed on in the
                // result.
                if (optimizeMap(args) == BundleAdjuster::FAILED) {
                    util::warn("SLAM back-end: numerical error");
                    numericalError = true;
                }
            }
        }

        // Filled before culling, dropping and gravity alignment, so the result shows the map as
        // the adjustment left it. It is also filled for a rejected key frame, which is still in
        // the map at this point.
        fillSlamResult(*map, *keyFrame, placed, *keyFrameCreator, s.outputAllMapPoints, result);
        result.localized = isLocalized(*keyFrame);
        result.numericalError = numericalError;
        result.loopClosed = loopClosed || icpLoopClosed;
        result.placedByOdometry = placedByOdometry;

        if (accepted) {
            // A key frame is judged one step late, when its successor is committed and
            // dropKeyFrame can join the odometry links on both sides of it. With fixedMap the
            // predecessor always goes.
            if (previous) {
                mapCulling->cullKeyFrame(*map, *previous);
                if (s.fixedMap || !keyFrameStays(*map, *previous, tracking, s)) {
                    dropKeyFrame(*previous, keyFrame->id);
                    snap = true;
                } else {
                    mapCulling->cullMap(*map);
                    ++keyFramesSinceGlobalOptimisation;
                }
            }
            if (!s.fixedMap && !s.useLandmarks && !s.useAbsolutePosePrior) {
                // Counts accepted steps from 0, and the bound is inclusive: with
                // headingAlignmentUpdates 5, the alignment is tried on counts 0 to 5, the first
                // six such steps.
                const std::uint64_t count = gravityAlignmentCount++;
                if (count <= s.headingAlignmentUpdates &&
                    alignMapToGravity(*map, false, double(s.headingAlignmentMinAngleDegrees))) {
                    snap = true;
                }
            }
            // Must follow the alignment, which can move the key frame's pose. snap has by now
            // gathered the jumps from place recognition, from a dropped predecessor and from the
            // alignment.
            if (!input.externalPoseActive) keyFrameCreator->updateCorrection(keyFrame->pose, snap);
            if (mapper) mapper->addKeyFrame(*map, *keyFrame, input.frameSet);
        }
        // Runs for rejected key frames too, so the next one starts a fresh accumulation.
        keyFrameCreator->resetAccumulation();

        if (map->hasKeyFrameMotion(keyFrame->id)) {
            publishImage(DebugPublisher::CHANNEL_KEY_FRAME_MOTION, [](const cv::Mat &image) { return image; });
        }
        if (debugPublisher) {
            input.frameSet->getVioFrames(vioFrames);
            publishDebugMap(*debugPublisher, *map, *keyFrame, *bundleAdjuster, *mapSearch, vioFrames,
                            debugObservations);
        }
        // Waits until the result, the mapper and the debug map have finished with the key frame;
        // keyFrame must not be used after this.
        if (!accepted) map->removeLatestKeyFrame();

        if (reconstruction) result.mesh = reconstruction->getLatestMesh();
        if (mapper) {
            mapper->updateFromMap(*map);
            mapper->setMesh(result.mesh);
            mapper->triggerCallback(false);
        }
        result.valid = true;
        // The image belongs to this step's input, so the pointer must not outlive the step.
        debugImage = nullptr;
        return true;
    }

private:
    // The new key frame's image, as `make` turns it, on `channel` when the sink wants it.
    template <class Make> void publishImage(int channel, const Make &make) {
        // The sink is asked before make runs, so drawing an image costs nothing when nobody wants
        // the channel.
        if (!debugPublisher || !debugImage || debugImage->empty() || !debugPublisher->wants(channel)) return;
        debugPublisher->publish(channel, make(*debugImage));
    }

    // The pose prior that marks a new key frame pulls only the newest key
    // frame towards its odometry pose: its predecessor's goes.
    void keepOnlyNewestPosePrior(const KeyFrame &keyFrame) {
        // When the new key frame has no prior of its own, the predecessor keeps its prior.
        if (!keyFrame.previous || !map->findVioConstraint(keyFrame.id, VioConstraint::KIND_POSE_PRIOR)) return;
        map->removeVioConstraintsOfKind(keyFrame.previous->id, VioConstraint::KIND_POSE_PRIOR);
    }

    // localizedOnce is never cleared again, so isLocalized stays true after a later loss of
    // tracking. Resetting the counter means that only failures in a row add up to a loss.
    void markPlaced() {
        tracking = true;
        localizedOnce = true;
        trackingFailures = 0;
    }

    // Has a side effect in absolute-pose mode, so process calls it once per step. The first sample
    // sets the origin (state 1), and a later one farther away than absolutePoseMinDistance gives
    // state 2, which is final. With a distance of 5 and an origin of (10, 0, 0), a sample at (13,
    // 4, 0) is exactly 5 away and not enough, while (14, 4, 0), at about 5.66, is.
    bool isLocalized(const KeyFrame &keyFrame) {
        const odometry::ParametersSlam &s = *slamParameters;
        if (landmarkLocalizer) return landmarkLocalizer->isLocalized();
        if (!s.useAbsolutePosePrior) return localizedOnce;
        if (const VioConstraint *c = map->findVioConstraint(keyFrame.id, VioConstraint::KIND_ABSOLUTE_POSE)) {
            if (absolutePoseState == 0) {
                absolutePoseOrigin = c->sample.position;
                absolutePoseState = 1;
            } else if (absolutePoseState == 1 &&
                       (c->sample.position - absolutePoseOrigin).norm() > s.absolutePoseMinDistance) {
                absolutePoseState = 2;
            }
        }
        return absolutePoseState == 2;
    }

    // The two sources do not mix: with useInputPointCloud an empty input cloud leaves the key
    // frame without one, even if the frame set has depth. The cloud is copied in both cases, so
    // the key frame owns its points independently of the input.
    void attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) {
        if (parameters.slam.useInputPointCloud) {
            if (!input.pointCloud.empty()) keyFrame.frameData = std::make_shared<util::PointCloud>(input.pointCloud);
            return;
        }
        if (!input.frameSet || !hasDepth(*input.frameSet, scratchFrames)) return;
        const std::shared_ptr<tracker::DepthFrame> depth = depthSourceOf(*input.frameSet, scratchFrames);
        if (!depth) return;
        const std::shared_ptr<util::PointCloud> cloud = depth->getPointCloud();
        if (cloud) keyFrame.frameData = std::make_shared<util::PointCloud>(*cloud);
    }

    // Drops `keyFrame`, whose successor is `successorId`, merging its two
    // odometry links into one when both exist.
    void dropKeyFrame(const KeyFrame &keyFrame, int successorId) {
        // Read first, because the reference is dead once the key frame is removed.
        const int id = keyFrame.id;
        // Dropping 8 from the chain 7, 8, 9 leaves one link from 7 to 9. If either link is missing
        // there is nothing to merge, and the key frame is simply removed.
        if (keyFrame.previous && map->hasLink(keyFrame.previous->id, id) && map->hasLink(id, successorId)) {
            mergeLinksAndRemoveKeyFrame(keyFrame.previous->id, id, successorId, *map);
        } else {
            map->removeKeyFrame(id, false);
        }
    }

    void finish() {
        const odometry::ParametersSlam &s = *slamParameters;
        // The costly passes run only when a saved map or a mapper will use their outcome; a pose
        // trail alone does not start them.
        const bool finalWork = !s.mapSavePath.empty() || mapper;
        const bool globalPass = s.finalBa && finalWork;
        const bool multiwayPass = registration && s.multiwayRegistrationAtEnd && finalWork;
        for (int pass = 0; pass < s.finalBaRounds; ++pass) {
            if (multiwayPass) registration->registerMap(*map);
            if (globalPass) {
                SyncSlamBase::MapOptimizationArgs args;
                args.kind = Kind::GLOBAL_BA;
                optimizeMap(args);
            }
        }
        // The count test protects the step back from end(): asked to remove 3 of 2 key frames, the
        // loop stops after two. This comes after the passes and before saving, so the removed key
        // frames still shape the adjustment but are absent from the saved map, the final output
        // and the pose trail.
        for (unsigned i = 0; i < s.finalRemovedKeyFrames && map->keyFrameCount() > 0; ++i) {
            map->removeKeyFrame((--map->keyFrames().end())->first, false);
        }
        if (!s.mapSavePath.empty()) saveMap(*map, s.mapSavePath);
        if (mapper) {
            mapper->updateFromMap(*map);
            mapper->triggerCallback(true);
            // Blocks so that the final output is consumed before the destructor goes on to destroy
            // the mapper and the reconstruction.
            mapper->waitForFinalOutput();
        }
        if (!s.poseTrailPath.empty()) {
            savePoseTrailJson(*map, outputTransform, firstCameraTransform, s.poseTrailPath);
        }
    }

    // Members are destroyed in reverse order, so declaration order matters here: the place
    // recognition and registration go before the optimiser, deduplicator, map search and id
    // counter they were given pointers to, and the mapper goes before the reconstruction its
    // consumer was built from.
    unsigned nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Deduplicator> deduplicator;
    // Shared by place recognition and landmark localisation.
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    // Only in landmark-localisation mode.
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<PlaceRecognition> placeRecognition;
    std::unique_ptr<PointCloudRegistration> registration;
    std::unique_ptr<LandmarkDetection> landmarkDetection;
    std::unique_ptr<MapperFeed> mapper;

    bool mapLoaded = false;
    bool tracking = false;
    bool localizedOnce = false;
    // Failures in a row against a loaded, fixed map.
    int trackingFailures = 0;
    Eigen::Vector3d absolutePoseOrigin = Eigen::Vector3d::Zero();
    int absolutePoseState = 0;
    std::uint64_t gravityAlignmentCount = 0;
    std::uint64_t keyFramesSinceGlobalOptimisation = 0;
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d firstCameraTransform = Eigen::Matrix4d::Identity();
    // Refilled from the current frame set before each use; the pointers are not valid beyond that
    // input.
    std::vector<const tracker::Frame *> vioFrames;
    TrackingFrames scratchFrames;
    // The first camera's image of the key frame of the running step, for a
    // debug sink; null otherwise.
    const cv::Mat *debugImage = nullptr;
};

} // namespace

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters, const Slam::Input &first,
                                         api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher,
                                         SyncSlamComponents components) {
    return std::make_unique<SyncSlamImpl>(parameters, first, outputProcessor, debugPublisher,
                                          std::move(components));
}

std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor) {
    // Calls the overload that takes a factory. The factory receives the first input, as the
    // synchronous SLAM cannot be built without a frame set, and makes a fresh component set for
    // each SLAM.
    return createAsyncSlam(parameters, outputProcessor,
                           [](const odometry::Parameters &p, const Slam::Input &first, api::OutputProcessor *output,
                              DebugPublisher *publisher) {
                               return createSyncSlam(p, first, output, publisher, defaultSyncSlamComponents(p));
                           });
}

} // namespace slam
