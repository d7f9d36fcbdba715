#include "odometry/slam_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <utility>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/slam_input_builder.hpp"
#include "odometry/slam_key_frame_poses.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "slam/map_files/map_binary.hpp"
#include "slam/pose_sample.hpp"
#include "slam/slam.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/optional.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
namespace {

// The lidar queue keeps at most this many scans, the newest ones.
constexpr std::size_t MAX_QUEUED_LIDAR_SCANS = 15;
// The kind of SLAM debug publisher the hand-off asks for.
constexpr int SLAM_DEBUG_PUBLISHER_KIND = 1;

// Settings SLAM could only refuse once it runs, after outputs were written.
void refuseUnusableSlamSettings(const Parameters &parameters) {
    const ParametersSlam &s = parameters.slam;
    if (!s.mapLoadPath.empty() && !s.fixedMap) util::throwError("mapLoadPath requires: -fixedMap");
    // SLAM loads the map only with its first key frame.
    if (!s.mapLoadPath.empty()) slam::checkMapFile(s.mapLoadPath, s.ignoreMapVersion);
    // Depth-frame clouds have normals only when asked for; ICP cannot make its own without icpComputeNormals.
    if (s.icpEnabled && !s.icpComputeNormals && !parameters.tracker.pointCloudNormalsEnabled) {
        if (s.icpPointToPlane) {
            util::throwError("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
        }
        if (s.icpMaxCorrespondenceAngle > 0.0f) {
            util::throwError("Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
        }
    }
}

// The SLAM map's record of a global pose input placed on the key frame.
slam::AbsolutePoseSample toAbsolutePose(const SlamGlobalPose &global) {
    slam::AbsolutePoseSample sample;
    sample.time = global.time;
    sample.position = global.position;
    sample.positionCovariance = global.positionCovariance;
    sample.hasOrientation = global.hasOrientation;
    const Eigen::Quaterniond q = global.orientation.normalized();
    sample.orientation = Eigen::Vector4d(q.x(), q.y(), q.z(), q.w());
    sample.orientationCovariance = global.orientationCovariance;
    return sample;
}

struct Candidate {
    int frameNumber = -1;
    float score = 0.0f;
    std::shared_ptr<slam::Slam::Input> input;
};

struct Pending {
    int frameNumber = -1;
    std::shared_ptr<slam::Slam::AsyncResult> result;
};

class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(BackEndContext &context, CoordinateTransformer &transformer, const SlamFactory &factory)
        : parameters(*context.parameters), context(context), transformer(transformer) {
        const ParametersSlam &s = parameters.slam;
        everyFrameMode = s.keyframeCandidateInterval == 0;
        // SLAM's key frames take the image of every camera of their frame set.
        TERVALO_CHECK(!parameters.tracker.allowMissingCameraFrames);
        if (s.keyframeCandidateWindow < 1) {
            util::throwError("Invalid SLAM config: keyframeCandidateWindow (%u) < 1", s.keyframeCandidateWindow);
        }
        const int trail = parameters.odometry.cameraTrailLength;
        if (long(trail) <= long(s.delayFrames) + long(s.waitForResultsFrames) + 1) {
            util::throwError("Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
                       "slam.waitForResultsFrames (%d) + 1",
                       trail, int(s.delayFrames), int(s.waitForResultsFrames));
        }
        refuseUnusableSlamSettings(parameters);
        mapTrusted = !s.mapLoadPath.empty() || s.useLandmarks || s.useAbsolutePosePrior || waitsForSlamReference();
        feedsFilter_ = s.slamPoseFeedback && s.vioMapUpdate != visual_update_values::MAP_MODE_OFF;
        slam = factory ? factory(parameters, context.outputProcessor)
                       : slam::createAsyncSlam(parameters, context.outputProcessor);
        TERVALO_CHECK(slam);
    }

    ~SlamHandlerImpl() override {
        // Wait for SLAM to finish what it was given; its errors no longer matter here.
        for (Pending &pending : pendingResults) {
            try {
                pending.result->future.get();
            } catch (...) {
            }
        }
        pendingResults.clear();
        slam.reset();
    }

    bool handleFrame(const Frame &frame, Outcome &outcome) override {
        const ParametersSlam &s = parameters.slam;
        const tracker::FrameSet &frameSet = *frame.frameSet;
        const int n = frameSet.sequenceNumber;
        frame.vio->updateCameraPoses(*frame.trackingFrames);
        queueLidarScans(frame);
        outcome.inputCreated = false;
        if (!feedsFilter_ && transformer.ready) {
            keyFramePoses.refresh(*frame.ekf, *frame.trackStore, transformer.imuToCamera);
        }

        bool isCandidateFrame = frameSet.hasVioCameraFrames() ||
                                (frameSet.legacyImages[0] && frameSet.legacyImages[0]->hasBitmap());
        if (!isCandidateFrame) {
            if (frameSet.hasCameraListMode()) {
                isCandidateFrame = true;
            } else {
                everyFrameMode = true;
            }
        }
        if (everyFrameMode && frameSet.hasCameraListMode()) std::fprintf(stderr, "Tervalo WARN: Switching SLAM mode.\n");

        std::size_t batch = 1;
        bool spacingPasses = true;
        if (!everyFrameMode) {
            batch = s.keyframeCandidateWindow;
            const int m = std::max(0, int(s.keyframeCandidateInterval) - int(batch / 2));
            spacingPasses = n >= (lastKeyFrameNumber == -1 ? 1 : lastKeyFrameNumber + m) && candidates.size() < batch;
        }
        const bool roomForResults =
            s.slamQueueSize == 0 || pendingResults.size() <= std::size_t(s.slamQueueSize);
        if (frame.visualFrame && spacingPasses && frame.trackingStatus == 2 && isCandidateFrame && roomForResults) {
            SlamCandidateSources sources;
            sources.parameters = &parameters;
            sources.ekf = frame.ekf;
            sources.vio = frame.vio;
            sources.externalPoseState = frame.externalPoseState;
            sources.trackingFrames = frame.trackingFrames;
            static const slam::DescriptorObservationStore noDescriptors;
            Candidate candidate;
            candidate.frameNumber = n;
            candidate.input = createSlamInput(context.slamInputPool, frame.frameSet, *frame.features,
                                              frame.descriptors ? *frame.descriptors : noDescriptors,
                                              frame.gyroscope, n, sources);
            holdForSlam(frame, n);
            candidate.score = batch > 1 ? candidateScore(*candidate.input) : 0.0f;
            candidates.push_back(std::move(candidate));
            outcome.inputCreated = true;
        }
        attachDepth(frame, outcome.inputCreated);

        if (!candidates.empty() && candidates.size() == batch) {
            std::size_t best = 0;
            for (std::size_t i = 1; i < candidates.size(); ++i) {
                if (candidates[i].score > candidates[best].score) best = i;
            }
            delayedInputs.push_back({candidates[best].frameNumber, candidates[best].input});
            lastKeyFrameNumber = candidates[best].frameNumber;
            candidates.clear();
        }

        while (!delayedInputs.empty()) {
            const int delayed = delayedInputs.front().first;
            if (n - delayed < int(s.delayFrames)) break;
            std::shared_ptr<slam::Slam::Input> input = std::move(delayedInputs.front().second);
            delayedInputs.pop_front();
            if (feedsFilter_) frame.trackStore->dropIdsBelow(delayed);
            if (frame.trackingStatus != 2) continue;
            completeSlamInput(*input, *frame.ekf, *frame.trackStore, transformer, frameSet, parameters);
            if (!feedsFilter_) keyFramePoses.completeTrail(input->poseTrail, delayed, lastSubmittedKeyFrame);
            if (input->poseTrail.empty()) break;
            attachLidarAndGlobalPose(frame, *input);
            pendingResults.push_back({delayed, slam->submit(std::move(input))});
            lastSubmittedKeyFrame = delayed;
        }

        bool applied = false;
        while (!pendingResults.empty()) {
            Pending &pending = pendingResults.front();
            if (s.asyncSlamResults) {
                if (!pending.result->future.valid()) throw std::future_error(std::future_errc::no_state);
                if (pending.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            } else if (n - pending.frameNumber < int(s.delayFrames) + int(s.waitForResultsFrames)) {
                break;
            }
            // One result per frame: a second ready one waits for the next frame.
            if (applied) break;
            applied = applyResult(frame, pending, outcome.numericalError);
            pendingResults.pop_front();
        }
        if (!feedsFilter_) forgetUnneededPoses();
        return applied;
    }

    const std::vector<SlamMapPoint> &mapPoints() const override { return mapPoints_; }
    const std::unordered_map<int, int> &mapPointTrackIndex() const override { return mapPointTrackIndex_; }
    std::shared_ptr<reconstruction::Mesh> latestMesh() const override { return latestMesh_; }

    bool waitsForSlamReference() const override {
        const ParametersSlam &s = parameters.slam;
        return s.slamPoseFeedback || s.slamOutputWaitsForReference || s.slamAbsolutePoseAlignment;
    }

    bool holdsOutputsForReference() const override {
        const ParametersSlam &s = parameters.slam;
        return (s.slamPoseFeedback && !s.mapLoadPath.empty()) || s.slamOutputWaitsForReference ||
               s.slamAbsolutePoseAlignment;
    }

    bool hasSlamReference() const override { return lastHasSlamReference; }

    bool feedsFilter() const override { return feedsFilter_; }

    void connectDebugAPI(DebugAPI *debugApi) override {
        DebugPublisher *publisher = connectedPublisher(debugApi);
        if (!slam || !publisher) return;
        slam->setDebugPublisher(publisher->createSlamDebugPublisher(SLAM_DEBUG_PUBLISHER_KIND));
    }

private:
    // With feedback the frame stays in the camera trail until a later key
    // frame is submitted, so that the result can be applied to its trail pose;
    // without it the hand-off remembers the frame's pose and leaves the trail
    // to the odometry.
    void holdForSlam(const Frame &frame, int frameNumber) {
        if (feedsFilter_) {
            frame.trackStore->addPendingFrame(frameNumber);
            return;
        }
        SlamKeyFramePoses::Pose pose;
        pose.worldToCamera = trailWorldToCamera(*frame.ekf, -1);
        TERVALO_CHECK(frame.ekf->getTime(pose.time));
        keyFramePoses.remember(frameNumber, pose);
    }

    // Kept: the candidates, the key frames waiting for submission or for
    // their result, and the last submitted one, the next one's predecessor.
    void forgetUnneededPoses() {
        int oldest = lastSubmittedKeyFrame;
        const auto older = [&oldest](int frameNumber) {
            if (oldest < 0 || frameNumber < oldest) oldest = frameNumber;
        };
        if (!pendingResults.empty()) older(pendingResults.front().frameNumber);
        if (!delayedInputs.empty()) older(delayedInputs.front().first);
        if (!candidates.empty()) older(candidates.front().frameNumber);
        if (oldest >= 0) keyFramePoses.forgetBefore(oldest);
    }

    // The odometry pose of a frame SLAM returned: its trail pose while it is
    // in the trail, else (without feedback) the remembered one.
    bool odometryPoseOf(const EKF &ekf, const EKFStateIndex &trackStore, int frameNumber,
                        Eigen::Matrix4d &worldToCamera) const {
        // Entry 0 is the current frame: trail index -1, the filter's pose.
        const int d = trackStore.findFrameIndex(frameNumber);
        if (d >= 0) {
            worldToCamera = trailWorldToCamera(ekf, d - 1);
            return true;
        }
        const SlamKeyFramePoses::Pose *pose = feedsFilter_ ? nullptr : keyFramePoses.find(frameNumber);
        if (!pose) return false;
        worldToCamera = pose->worldToCamera;
        return true;
    }

    // Scans older than the oldest trail pose can no longer be placed.
    void queueLidarScans(const Frame &frame) {
        // A negative index takes the scans of every lidar model.
        const int lidarIndex = parameters.odometry.lidarIndex;
        if (frame.lidarSamples) {
            for (const std::shared_ptr<util::LidarSample> &scan : *frame.lidarSamples) {
                if (scan && (lidarIndex < 0 || scan->model == lidarIndex)) lidarQueue.push_back(scan);
            }
        }
        if (lidarQueue.empty()) return;
        const int poses = frame.ekf->getCamPoseCount();
        double oldest = 0.0;
        try {
            oldest = frame.ekf->getTrailTime(poses - 1);
        } catch (const std::out_of_range &) {
            // Fewer stored times than poses at the start: keep the scans.
            oldest = -1e300;
        }
        std::size_t expired = 0;
        while (expired < lidarQueue.size() && lidarQueue[expired]->time < oldest) ++expired;
        if (lidarQueue.size() - expired > MAX_QUEUED_LIDAR_SCANS) {
            expired = lidarQueue.size() - MAX_QUEUED_LIDAR_SCANS;
        }
        lidarQueue.erase(lidarQueue.begin(), lidarQueue.begin() + long(expired));
    }

    // A key-frame candidate gets its depth frame (stereo depth with
    // `keyFrameStereoDepth`) and the coloured cloud of its depth frame; with
    // `everyFramePointClouds` every other frame gets the coloured cloud too.
    void attachDepth(const Frame &frame, bool candidateCreated) {
        if (!frame.pointCloudHandler) return;
        if (!candidateCreated && !parameters.tracker.everyFramePointClouds) return;
        if (candidateCreated && parameters.tracker.keyFrameStereoDepth) {
            frame.pointCloudHandler->createDepthFrame(*frame.frameSet);
        }
        frame.pointCloudHandler->colorDepthCloud(*frame.frameSet, *frame.trackingFrames);
    }

    // The lidar cloud of the key frame's time in its camera frame, and the
    // newest global pose input up to that time as its absolute pose.
    void attachLidarAndGlobalPose(const Frame &frame, slam::Slam::Input &input) {
        const slam::PoseTrailEntry &newest = input.poseTrail.front();
        if (!lidarQueue.empty() && frame.pointCloudHandler) {
            frame.vio->updateCameraPoses(*frame.trackingFrames);
            frame.pointCloudHandler->processLidar(*frame.vio, lidarQueue, input.pointCloud, newest.frameNumber,
                                                  newest.time, newest.pose);
        }
        input.hasAbsolutePose = false;
        if (!frame.externalPoseState) return;
        const Optional<slam::PoseSample> sample = frame.externalPoseState->takeSamplesUntil(newest.time);
        if (!sample.present) return;
        const SlamGlobalPose global =
            computeSlamGlobalPose(sample.value, *frame.vio, *frame.trackingFrames, parameters);
        if (!global.present) return;
        input.hasAbsolutePose = true;
        input.absolutePose = toAbsolutePose(global);
    }

    Eigen::Matrix4d trailWorldToCamera(const EKF &ekf, int trailIndex) const {
        TERVALO_CHECK(transformer.ready);
        if (trailIndex < 0) {
            return toWorldToCameraMatrix(ekf.getPosition(), ekf.getOrientation(), transformer.imuToCamera);
        }
        return toWorldToCameraMatrix(ekf.getTrailPosition(trailIndex), ekf.getTrailOrientation(trailIndex),
                                     transformer.imuToCamera);
    }

    void updateMapTrust(const slam::Slam::Result &result) {
        // A closed loop has just corrected the map: the outputs take all of it.
        if (result.loopClosed) mapTrusted = true;
        if (!result.placed) {
            unplacedSincePlaced = placedBefore;
            return;
        }
        if (unplacedSincePlaced && !result.placedByOdometry) mapTrusted = true;
        placedBefore = true;
        unplacedSincePlaced = false;
    }

    bool applyResult(const Frame &frame, Pending &pending, bool &numericalError) {
        const std::shared_ptr<slam::Slam::Result> result = pending.result->future.get();
        TERVALO_CHECK(result);
        numericalError = result->numericalError;
        matches.clear();
        matchedFrameNumbers.clear();
        // The first key frame of the result whose odometry pose is known.
        const slam::Slam::KeyFramePose *first = nullptr;
        for (std::size_t k = 0; k < result->keyFrames.size(); ++k) {
            const int frameNumber = result->keyFrames[k].frameNumber;
            const int d = frame.trackStore->findFrameIndex(frameNumber);
            if (!first && (d >= 0 || (!feedsFilter_ && keyFramePoses.find(frameNumber)))) {
                first = &result->keyFrames[k];
            }
            if (d < 0) continue;
            matches.push_back({d, k, frameNumber});
            matchedFrameNumbers.push_back(frameNumber);
        }
        if (!first || !result->valid) return false;
        lastHasSlamReference = result->localized;

        if (feedsFilter_ && frame.visualUpdate) {
            frame.visualUpdate->slamMapUpdate(*frame.ekf, *frame.trackStore, *frame.trackingFrames, *result,
                                             matches);
            frame.trackStore->setReferencedFrames(matchedFrameNumbers);
        }
        // Both sides of the transform update describe the same frame.
        Eigen::Matrix4d odometryPose;
        TERVALO_CHECK(odometryPoseOf(*frame.ekf, *frame.trackStore, first->frameNumber, odometryPose));
        updateMapTrust(*result);
        if (mapTrusted) transformer.updateFromSlam(odometryPose, first->pose, result->loopClosed);
        if (result->mesh) latestMesh_ = result->mesh;

        mapPointTrackIndex_.clear();
        mapPoints_.clear();
        for (std::size_t i = 0; i < result->mapPoints.size(); ++i) {
            const SlamMapPoint &point = result->mapPoints[i];
            if (point.trackId >= 0) mapPointTrackIndex_[point.trackId] = int(i);
            SlamMapPoint copy = point;
            copy.position = (transformer.mapToOdometry * point.position.homogeneous()).head<3>();
            mapPoints_.push_back(std::move(copy));
        }
        return true;
    }

    const Parameters &parameters;
    BackEndContext &context;
    CoordinateTransformer &transformer;
    std::unique_ptr<slam::Slam> slam;
    bool everyFrameMode = false;
    int lastKeyFrameNumber = -1;
    std::vector<SlamMapPoint> mapPoints_;
    std::shared_ptr<reconstruction::Mesh> latestMesh_;
    std::unordered_map<int, int> mapPointTrackIndex_;
    bool lastHasSlamReference = false;
    // The outputs follow the map once it is worth more than the odometry: a
    // map of the session's own key frames only after it closed a loop (before
    // that its key frames are tracked against points they placed themselves
    // and drift off the truth by a few centimetres more than the odometry);
    // from the first result a map placed by a reference the session does not
    // make itself (a loaded map, tags, absolute poses), one fed back into the
    // filter, or one the outputs wait for.
    bool mapTrusted = false;
    // SLAM had placed key frames, then could not (a blind stretch, a lost
    // track): the next one it places was placed against the map's older
    // points, which then know more than the odometry, as after a loop.
    bool placedBefore = false;
    bool unplacedSincePlaced = false;
    std::deque<std::pair<int, std::shared_ptr<slam::Slam::Input>>> delayedInputs;
    std::vector<Candidate> candidates;
    std::deque<Pending> pendingResults;
    std::vector<KeyFrameTrailMatch> matches;
    // Without feedback: the poses of the frames SLAM still needs.
    SlamKeyFramePoses keyFramePoses;
    bool feedsFilter_ = false;
    int lastSubmittedKeyFrame = -1;
    std::vector<int> matchedFrameNumbers;
    // Recent lidar scans, oldest first.
    std::vector<std::shared_ptr<util::LidarSample>> lidarQueue;
};

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(BackEndContext &context, CoordinateTransformer &transformer,
                                                 const SlamFactory &slamFactory) {
    return std::make_unique<SlamHandlerImpl>(context, transformer, slamFactory);
}

} // namespace odometry
