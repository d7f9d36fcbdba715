/*
 * Runs a tracker on each frame set and judges from the tracks whether the camera is still. apply()
 * chooses descriptor or optical-flow tracking, turns the usable track pixels into rays, and
 * compares them by track id with stored reference rays. The reference is kept while the verdict is
 * static, so slow drift adds up against it instead of vanishing between neighbouring frames.
 * Trackers are built on first use and kept between calls, as are the reference and the frame
 * times, so frame sets should arrive in time order.
 */
#include "odometry/tracker_control.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/flow_predictor.hpp"
#include "tracker/frame_visualization.hpp"
#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracker.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

using Bearings = absl::flat_hash_map<int, Eigen::Vector3f>;

// Hands the trackers' track lists to the debug publisher.
class PublisherHook : public tracker::TrackerDebugHook {
public:
    void tracks(const std::vector<tracker::Feature> &tracks) override {
        if (publisher) publisher->publishTracks(tracks);
    }
    DebugPublisher *publisher = nullptr;
};

class TrackerControlImpl : public TrackerControl {
public:
    // The parameters are held by reference and must outlive this object; the tracker factories are
    // copied.
    TrackerControlImpl(const Parameters &parameters, const Trackers &trackers)
        : parameters(parameters), trackers(trackers) {}

    void apply(const OpticalFlowPredictorCallbacks &callbacks,
               std::shared_ptr<tracker::FrameSet> frameSet, const Input &input,
               Output &output) override {
        TERVALO_CHECK(frameSet);
        clearTracks(output);
        frameSet->getVioFrames(trackingFrames);
        // Needs trackingFrames, filled just above. Later frame sets reuse the result, so the
        // camera layout is expected to stay the same for the life of the object.
        if (!overlaps) findOverlaps(*frameSet);
        FrameVisualization *visualization = frameSet->visualization.get();
        if (visualization) visualization->overlaps = overlaps;

        // Captures the callbacks and the input by reference, so a tracker may use the predictor
        // only during this call.
        const tracker::FlowPredictor predictor =
            [&](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &ids,
                const tracker::Frame *from, const tracker::Frame *to, int fromPrevious,
                int toPrevious, std::vector<tracker::Feature::Point> &predicted) {
                predictFlow(callbacks, parameters, input.predictionDistance, points, ids, from, to,
                            fromPrevious, toPrevious, predicted);
            };

        // Zero selects optical flow; other values select descriptor tracking and are passed on as
        // the kind.
        const int descriptorKind = frameSet->getCameraListMode();
        if (descriptorKind != 0) {
            trackDescriptors(descriptorKind, predictor, *frameSet, output);
        } else {
            trackOpticalFlow(callbacks, predictor, frameSet, output);
        }
        // Appends, so features already in the visualization are kept.
        if (visualization) {
            visualization->features.insert(visualization->features.end(), output.features.begin(),
                                           output.features.end());
        }

        collectBearings(output.features);
        const int stationarity = compareBearings();
        output.visualStationarity = stationarity;
        // Moving and undetermined verdicts both restart the stationary period and renew the
        // reference; a static one leaves both untouched. The first call has no reference, so it is
        // undetermined and sets the first one.
        if (stationarity != STATIONARITY_STATIC) {
            referenceTime = frameSet->time;
            // With a different number of cameras the old maps no longer line up by index, so the
            // whole set is replaced. Otherwise a camera that has no rays in this frame keeps its
            // old map and can still be matched when its tracks return.
            if (referenceBearings.size() != currentBearings.size()) {
                referenceBearings = currentBearings;
            }
            for (std::size_t i = 0; i < currentBearings.size(); ++i) {
                if (!currentBearings[i].empty()) referenceBearings[i] = currentBearings[i];
            }
        }
        // True only when the static verdict has lasted long enough. With a settle time of 0.5 s
        // and the reference taken at 10.0, a static frame at 10.25 gives false and one at 10.5
        // gives true.
        output.visuallyStationary = frameSet->time - referenceTime >=
                                    static_cast<double>(parameters.odometry.trackerSettleSeconds);
        // Uses inputTime, whereas the stationary period above uses time. The first call has no
        // predecessor and reports 0.
        output.frameSetInterval = firstCall ? 0.0 : frameSet->inputTime - previousFrameSetTime;
        previousFrameSetTime = frameSet->inputTime;
        firstCall = false;
    }

    void removeTrack(int trackId) override {
        if (opticalFlowTracker) opticalFlowTracker->removeTrack(trackId);
    }

    // With no reference the next apply() is undetermined, which also restarts the stationary
    // period.
    void resetStationarityReference() override { referenceBearings.clear(); }

    // Updates the trackers that already exist; one created later picks up the hook when it is
    // built. A null publisher removes the hook from them.
    void setDebugPublisher(DebugPublisher *publisher) override {
        hook.publisher = publisher;
        tracker::TrackerDebugHook *h = publisher ? &hook : nullptr;
        if (opticalFlowTracker) opticalFlowTracker->setDebugHook(h);
        if (descriptorTracker) descriptorTracker->setDebugHook(h);
    }

private:
    static void clearTracks(Output &output) {
        output.features.clear();
        output.descriptors.clear();
    }

    // Once per control object: the overlaps of the first frame set's tracking frames.
    void findOverlaps(const tracker::FrameSet &frameSet) {
        overlaps = std::make_shared<std::vector<tracker::OverlapRect>>(
            tracker::findOverlapRects(frameSet, trackingFrames));
    }

    void trackDescriptors(int kind, const tracker::FlowPredictor &predictor,
                          const tracker::FrameSet &frameSet, Output &output) {
        // Built on first use with the kind of that moment; a later change of kind keeps the same
        // tracker.
        if (!descriptorTracker) {
            descriptorTracker = trackers.descriptorTracker(kind, true, *overlaps, parameters);
            if (hook.publisher) descriptorTracker->setDebugHook(&hook);
        }
        // The result object is reused between calls, so its lists are emptied before the tracker
        // fills them.
        descriptorResult.tracks.clear();
        descriptorResult.descriptors.clear();
        descriptorTracker->process(trackingFrames, predictor, frameSet.sequenceNumber,
                                   descriptorResult, frameSet.visualization.get());
        output.features = descriptorResult.tracks;
        output.descriptors = descriptorResult.descriptors;
    }

    void trackOpticalFlow(const OpticalFlowPredictorCallbacks &callbacks,
                          const tracker::FlowPredictor &predictor,
                          const std::shared_ptr<tracker::FrameSet> &frameSet, Output &output) {
        // The pose arrays live on this stack frame and the tracker gets pointers to them, so it
        // must not keep those pointers after process() returns.
        std::array<Eigen::Matrix4d, 2> cameraPoses;
        const std::array<Eigen::Matrix4d, 2> *uprightInput = nullptr;
        if (parameters.tracker.uprightRansac) {
            // A missing first camera gives the tracker no poses rather than a crash.
            if (const tracker::Frame *first = trackingFrames.at(0)) {
                const Eigen::Matrix4d imuToCamera = first->getExtrinsics();
                cameraPoses[0] = callbacks.previousCameraToWorld(imuToCamera);
                cameraPoses[1] = callbacks.currentCameraToWorld(imuToCamera);
                uprightInput = &cameraPoses;
            }
        }
        std::array<Eigen::Matrix4d, 2> imuPoses;
        // The tracker compares with the frame set it was last given: the IMU's
        // rotation must start there.
        const bool rotationMeasured = callbacks.isReady() && lastTrackedSequence &&
                                      callbacks.rotatesWithImuSince(*lastTrackedSequence);
        // Passing the identity in place of the camera extrinsics makes the callbacks return the
        // poses of the IMU itself.
        if (rotationMeasured) {
            const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
            imuPoses[0] = callbacks.previousCameraToWorld(identity);
            imuPoses[1] = callbacks.currentCameraToWorld(identity);
        }
        clearTracks(output);
        if (!opticalFlowTracker) {
            opticalFlowTracker = trackers.tracker(parameters);
            if (hook.publisher) opticalFlowTracker->setDebugHook(&hook);
        }
        tracker::TrackerInput trackerInput;
        trackerInput.frameSet = frameSet;
        trackerInput.overlaps = overlaps.get();
        trackerInput.flowPredictor = &predictor;
        trackerInput.uprightInput = uprightInput;
        if (rotationMeasured) trackerInput.imuPoses = &imuPoses;
        opticalFlowTracker->process(trackerInput, output.features);
        // Recorded only on this path, so after descriptor tracking it still names the last set
        // that the optical-flow tracker saw, which is where its next comparison starts.
        lastTrackedSequence = frameSet->sequenceNumber;
    }

    void collectBearings(const std::vector<tracker::Feature> &features) {
        // One map per tracking frame, including missing frames, so that the camera index addresses
        // the same camera here and in the reference.
        currentBearings.resize(trackingFrames.size());
        for (Bearings &map : currentBearings) map.clear();
        for (const tracker::Feature &feature : features) {
            if (!tracker::Feature::isUsable(feature.status)) continue;
            // The index comes from the tracker output, so it is checked before it is used on
            // trackingFrames and currentBearings.
            if (feature.cameraIndex < 0 ||
                static_cast<std::size_t>(feature.cameraIndex) >= trackingFrames.size()) {
                continue;
            }
            const tracker::Frame *frame = trackingFrames[feature.cameraIndex];
            if (!frame || !frame->camera) continue;
            Eigen::Vector3d ray;
            // A pixel for which the camera model gives no ray is left out and counts neither as
            // matched nor as still.
            if (!frame->camera->pixelToRay(Eigen::Vector2d(feature.pixel.x, feature.pixel.y),
                                           ray)) {
                continue;
            }
            currentBearings[feature.cameraIndex][feature.id] = ray.cast<float>();
        }
    }

    // Pools the matches of all cameras into one verdict. Only track ids present in both maps of a
    // camera count, so new and lost tracks have no influence.
    int compareBearings() const {
        if (referenceBearings.empty()) return STATIONARITY_UNDETERMINED;
        const ParametersTracker &settings = parameters.tracker;
        // Comparing cosines avoids an arc cosine for each track. A larger dot product means a
        // smaller angle, hence the >= below; this holds for rays of unit length.
        const float threshold =
            std::cos(static_cast<float>(settings.visualStationarityAngleDegrees * M_PI / 180.0));
        int matched = 0;
        int still = 0;
        for (std::size_t i = 0; i < currentBearings.size(); ++i) {
            // A camera without a reference map has nothing to match.
            if (i >= referenceBearings.size()) break;
            const Bearings &reference = referenceBearings[i];
            for (const auto &[id, bearing] : currentBearings[i]) {
                const auto found = reference.find(id);
                if (found == reference.end()) continue;
                ++matched;
                if (found->second.dot(bearing) >= threshold) ++still;
            }
        }
        // Too few matches give no verdict. With maxTrackedFeatures 200 and a minimum fraction of
        // 0.25 the limit is 50: 49 matches are undetermined, while 50 are enough. The test for
        // zero also protects the division below when the minimum fraction is 0.
        if (matched == 0 || static_cast<float>(settings.maxTrackedFeatures) *
                                    settings.visualStationarityMinFeatureFraction >
                                static_cast<float>(matched)) {
            return STATIONARITY_UNDETERMINED;
        }
        // Reaching the limit exactly counts as static: with a still fraction of 0.75, 60 still
        // tracks out of 80 are static and 59 are moving.
        const float fraction = static_cast<float>(still) / static_cast<float>(matched);
        return fraction >= settings.visualStationarityStillFraction ? STATIONARITY_STATIC
                                                                    : STATIONARITY_MOVING;
    }

    // Members are released in reverse order: the scratch lists first, the trackers last.
    const Parameters &parameters;
    Trackers trackers;
    // Declared before the trackers, which hold a pointer to it, so it is destroyed after them.
    PublisherHook hook;
    std::unique_ptr<tracker::Tracker> opticalFlowTracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps;
    std::vector<Bearings> referenceBearings;
    bool firstCall = true;
    // Sequence number of the frame set last handed to the optical-flow tracker.
    std::optional<int> lastTrackedSequence;
    double previousFrameSetTime = 0.0;
    // Infinity makes the elapsed time negative infinity, so nothing can count as settled before a
    // reference time is set.
    double referenceTime = std::numeric_limits<double>::infinity();
    tracker::DescriptorTracker::Output descriptorResult;
    std::vector<const tracker::Frame *> trackingFrames;
    std::vector<Bearings> currentBearings;
};

} // namespace

TrackerControl::Trackers TrackerControl::defaultTrackers() {
    Trackers trackers;
    trackers.tracker = [](const Parameters &parameters) {
        return tracker::Tracker::create(parameters);
    };
    // This factory throws for every kind and only the message differs, so with the default
    // trackers a frame set that asks for descriptor tracking ends in an error from apply().
    trackers.descriptorTracker =
        [](int kind, bool, const std::vector<tracker::OverlapRect> &,
           const Parameters &) -> std::unique_ptr<tracker::DescriptorTracker> {
        if (kind != 1 && kind != 2) util::throwError("Unknown FrameDescriptorKind.");
        util::throwError("Descriptor tracking is not available in this build.");
    };
    return trackers;
}

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters) {
    return create(parameters, defaultTrackers());
}

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters,
                                                       const Trackers &trackers) {
    // Both factories must be set even if only one kind of tracking will be used, because the
    // choice is made for each frame set in apply().
    TERVALO_CHECK(trackers.tracker && trackers.descriptorTracker);
    return std::make_unique<TrackerControlImpl>(parameters, trackers);
}

} // namespace odometry
