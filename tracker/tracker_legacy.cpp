/*
 * Turns track records into per-camera point lists, lets the tracker images move or find those
 * points, and writes the results back into the records. Entry i of the pixel lists, the status
 * lists and the records stands for the same track, so no step may drop or reorder entries; a lost
 * point is marked by status instead. The first image goes first, because in stereo mode its
 * resulting points are the source for the second image. Status passes then settle how a failed
 * second view affects the track, and the write-back comes last. Tracking and detection share the
 * same member lists, so each call overwrites what the other left.
 */
#include "tracker/tracker_legacy.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/epipolar_curve.hpp"
#include "tracker/flow_step.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using EpipolarMode = odometry::ParametersTracker::EpipolarDebugMode;

// One flow call between two legacy images.
struct LegacyFlow {
    // These are references, so the images and lists must stay alive and unmoved for the whole
    // flowStep call.
    const Image &source;
    const std::vector<Feature::Point> &sourcePoints;
    Image &target;
    // Both input and output: holds the predicted start positions when there is a prediction, then
    // the found ones.
    std::vector<Feature::Point> &targetPoints;
    std::vector<int> &statuses;
    const Frame &sourceFrame;
    const Frame &targetFrame;
    int temporal;
    // Used only for recorded predictions. The second image's flow passes FLOW_KIND_STEREO even
    // when it runs over time with `temporal` 1.
    FlowKind kind;
};

class TrackerLegacyImpl : public TrackerLegacy {
public:
    // Sizes the outer lists once to the camera count; with one camera, index 1 does not exist and
    // must not be touched.
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters &parameters)
        : parameters(parameters), cameraCount(cameraCount), currentPixels(cameraCount),
          previousPixels(cameraCount) {}

    void track(const TrackerInput &input, std::shared_ptr<FrameSet> previousFrameSet,
               const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
               odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &settings = parameters.tracker;
        trackIds.clear();
        // Empties the inner lists but keeps the outer one, which must still have one entry per
        // camera.
        for (std::vector<Feature::Point> &list : previousPixels) list.clear();
        for (const Feature &record : previousTracks) {
            trackIds.push_back(record.id);
            for (std::size_t c = 0; c < cameraCount; ++c) {
                // The second pixel is pushed even for a track without a second view, since
                // skipping it would shift the later entries away from their ids and statuses.
                previousPixels[c].push_back(c == 0 ? record.pixel : record.stereoPixel);
            }
        }

        TERVALO_CHECK(previousFrameSet && previousFrameSet->legacyImages[0]);
        const FrameSet &current = *input.frameSet;
        Image &image0 = firstImage(current);
        const Frame &frame0 = *current.frames.at(0);
        // The current frame 0 is given as both source and target frame; it is the 1 for `temporal`
        // that marks the source points as coming from the previous frame set.
        flowStep({*previousFrameSet->legacyImages[0], previousPixels[0], image0, currentPixels[0],
                  flowStatuses, frame0, frame0, 1, FLOW_KIND_TEMPORAL},
                 input, visualization);

        const bool temporalSecond = settings.legacySecondCameraTemporalFlow;
        // In temporal mode the second image needs its own previous image.
        const bool second = hasSecondImage(current) &&
                            (!temporalSecond || previousFrameSet->legacyImages[1] != nullptr);
        if (second) {
            Image &image1 = *current.legacyImages[1];
            const Frame &frame1 = *current.frames.at(1);
            // Stereo mode starts from the first image's points of this frame set, so the flow
            // above must already have filled currentPixels[0]. Temporal mode starts from the
            // second view's own previous points.
            const Image &source = temporalSecond ? *previousFrameSet->legacyImages[1] : image0;
            const std::vector<Feature::Point> &sourcePoints =
                temporalSecond ? previousPixels[1] : currentPixels[0];
            const Frame &sourceFrame = temporalSecond ? frame1 : frame0;
            // flowStep passes these ids to the predictor next to the source points. `tracks` has
            // the order of `previousTracks`, so they line up with either source list.
            trackIds.clear();
            for (const Feature &record : tracks) trackIds.push_back(record.id);
            flowStep({source, sourcePoints, image1, currentPixels[1], stereoStatuses, sourceFrame,
                      frame1, temporalSecond ? 1 : 0, FLOW_KIND_STEREO},
                     input, visualization);

            // Runs on the statuses as the flow left them, before the epipolar check receives them,
            // because it looks for plain STATUS_TRACKED in both views.
            if (settings.keepMonoTracks) acceptSecondViews(previousTracks);
            // An epipolar curve relates two views of the same moment, so matches followed from the
            // previous second image are not checked.
            if (!temporalSecond && source.needsStereoCheck()) {
                // Does nothing unless maxEpipolarErrorPixels > 0.
                checkEpipolar(currentPixels[0], currentPixels[1], frame0, frame1, flowStatuses,
                              stereoStatuses, curve, parameters, settings.keepMonoTracks,
                              visualization);
            }
            if (visualization &&
                settings.epipolarDebugMode == static_cast<int>(EpipolarMode::TRACKED)) {
                collectEpipolarCurves(sourcePoints, currentPixels[1], frame0, frame1,
                                      flowStatuses, visualization->epipolarCurves,
                                      minimumDepth());
            }
            if (!settings.keepMonoTracks) {
                for (std::size_t i = 0; i < flowStatuses.size(); ++i) {
                    // Without mono tracks, losing the second view ends the track. The second
                    // view's status is copied, so a track with TRACKED and LOST becomes LOST in
                    // both, while a track that already failed in the first image keeps its own
                    // status.
                    if (Feature::isUsable(flowStatuses[i]) &&
                        !Feature::isUsable(stereoStatuses.at(i))) {
                        flowStatuses[i] = stereoStatuses[i];
                    }
                }
            }
        }
        writeBack(tracks, second);
    }

    void detect(const TrackerInput &input, const std::vector<Feature> &previousTracks,
                std::vector<Feature> &candidates, int minDistance,
                odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &settings = parameters.tracker;
        candidates.clear();
        // The points to keep away from come from usable tracks only, so new features may appear
        // where a track has died.
        keepAway.clear();
        for (const Feature &record : previousTracks) {
            if (Feature::isUsable(record.status)) keepAway.push_back(record.pixel);
        }
        if (visualization) visualization->debugImages.resize(cameraCount);

        const FrameSet &current = *input.frameSet;
        Image &image0 = firstImage(current);
        image0.findNewFeatures(keepAway, minDistance, currentPixels[0], visualization);
        for (const Feature::Point &point : currentPixels[0]) {
            Feature candidate;
            candidate.pixel = point;
            candidates.push_back(candidate);
        }
        // Each detection counts as tracked in the first image. This also gives flowStatuses the
        // length of `candidates`, which writeBack relies on, in place of the length the last track
        // call left.
        flowStatuses.assign(currentPixels[0].size(), Feature::STATUS_TRACKED);

        const bool second = hasSecondImage(current);
        if (second) {
            Image &image1 = *current.legacyImages[1];
            const Frame &frame0 = *current.frames.at(0);
            const Frame &frame1 = *current.frames.at(1);
            // Goes straight to the image without asking the predictor; the false flag says that
            // currentPixels[1] holds no start positions.
            image1.trackFeatures(image0, currentPixels[0], currentPixels[1], stereoStatuses, false,
                                 -1);
            if (image0.needsStereoCheck()) {
                checkEpipolar(currentPixels[0], currentPixels[1], frame0, frame1, flowStatuses,
                              stereoStatuses, curve, parameters, settings.keepMonoTracks,
                              visualization);
            }
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                candidates[i].stereoPixel = currentPixels[1].at(i);
                // A candidate needs both views unless mono tracks are kept: a detection with an
                // unusable stereo match becomes LOST here, and writeBack then gives it no second
                // view.
                if (!settings.keepMonoTracks && !Feature::isUsable(stereoStatuses.at(i))) {
                    flowStatuses[i] = Feature::STATUS_LOST;
                }
            }
            if (visualization &&
                settings.epipolarDebugMode == static_cast<int>(EpipolarMode::DETECTED)) {
                collectEpipolarCurves(currentPixels[0], currentPixels[1], frame0, frame1,
                                      stereoStatuses, visualization->epipolarCurves,
                                      minimumDepth());
            }
        }
        writeBack(candidates, second);
    }

private:
    static Image &firstImage(const FrameSet &frameSet) {
        TERVALO_CHECK(frameSet.legacyImages[0]);
        return *frameSet.legacyImages[0];
    }

    // With one camera there is no second point list: a second image is ignored.
    bool hasSecondImage(const FrameSet &frameSet) const {
        return cameraCount >= 2 && frameSet.legacyImages[1] != nullptr;
    }

    float minimumDepth() const {
        return static_cast<float>(parameters.odometry.minTriangulationDistance);
    }

    // Seeds the target points with the odometry's prediction where it can
    // predict (pre-tracked images answer from ids, not from pixels), then
    // lets the target image find the source points.
    void flowStep(const LegacyFlow &flow, const TrackerInput &input,
                  odometry::FrameVisualization *visualization) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        const FlowPredictor *predictor = input.flowPredictor;
        // Both a null pointer and an empty std::function mean no prediction; calling an empty one
        // would throw std::bad_function_call.
        const bool predict = settings.useFlowPrediction && predictor && *predictor &&
                             !flow.target.isPreTracked();
        if (predict) {
            (*predictor)(flow.sourcePoints, trackIds, &flow.sourceFrame, &flow.targetFrame,
                         flow.temporal, 0, flow.targetPoints);
            if (visualization) {
                recordFlowPredictions(settings, flow.kind, flow.sourceFrame, flow.targetFrame,
                                      trackIds, flow.targetPoints, *visualization);
            }
        }
        // `predict` tells the image whether targetPoints are start positions. When it is false,
        // the list may still hold points from an earlier call and must not be read as a guess.
        flow.target.trackFeatures(flow.source, flow.sourcePoints, flow.targetPoints,
                                  flow.statuses, predict, -1);
    }

    // A second view found for a track that had none counts only from the
    // next frame set on, unless late stereo matches are accepted.
    void acceptSecondViews(const std::vector<Feature> &previousTracks) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        // Both settings are needed; either one alone leaves late second views unaccepted.
        const bool upgrade = settings.monoToStereoTracks && settings.acceptLateStereoMatches;
        for (std::size_t i = 0; i < flowStatuses.size(); ++i) {
            const Feature &before = previousTracks.at(i);
            // Picks tracks followed in both images now whose previous record had a usable first
            // view but no usable second one. A track that already had both views passes through
            // unchanged.
            if (flowStatuses[i] != Feature::STATUS_TRACKED ||
                stereoStatuses.at(i) != Feature::STATUS_TRACKED ||
                !Feature::isUsable(before.status) || Feature::isUsable(before.stereoStatus)) {
                continue;
            }
            if (upgrade) {
                // Both views get the accepted status, so the track's main status also shows that
                // it has just gained its second view.
                flowStatuses[i] = Feature::STATUS_STEREO_ACCEPTED;
                stereoStatuses[i] = Feature::STATUS_STEREO_ACCEPTED;
            } else {
                // Only the second view is dropped; the first keeps STATUS_TRACKED and the track
                // goes on as mono.
                stereoStatuses[i] = Feature::STATUS_LOST;
            }
        }
    }

    // Copies the lists into the records by index. `records` must be at least as long as
    // flowStatuses, otherwise at() throws.
    void writeBack(std::vector<Feature> &records, bool second) const {
        for (std::size_t i = 0; i < flowStatuses.size(); ++i) {
            Feature &record = records.at(i);
            record.pixel = currentPixels[0][i];
            record.status = flowStatuses[i];
            // Clears the second view first, because records continued from the previous frame set
            // still carry their old one.
            record.stereoStatus = Feature::STATUS_NONE;
            record.cameraIndex = 0;
            record.stereoCameraIndex = -1;
            // A second view is stored only beside a usable first view. With a first status of LOST
            // and a stereo status of TRACKED, the record ends with STATUS_NONE and stereo camera
            // -1.
            if (!second || !Feature::isUsable(record.status)) continue;
            record.stereoPixel = currentPixels[1].at(i);
            record.stereoStatus = stereoStatuses.at(i);
            record.stereoCameraIndex = 1;
        }
    }

    const odometry::Parameters &parameters;
    const std::size_t cameraCount;

    // Scratch, emptied and refilled on every call; point lists per camera.
    std::vector<int> trackIds;
    // Its length sets how many entries the status passes and writeBack visit.
    std::vector<int> flowStatuses;
    std::vector<int> stereoStatuses;
    std::vector<Feature::Point> curve;
    // Indexed by camera, then by track or candidate.
    std::vector<std::vector<Feature::Point>> currentPixels;
    // Filled by `track` only; detection does not read it.
    std::vector<std::vector<Feature::Point>> previousPixels;
    std::vector<Feature::Point> keepAway;
};

} // namespace

std::unique_ptr<TrackerLegacy> TrackerLegacy::create(std::size_t cameraCount,
                                                     const odometry::Parameters &parameters) {
    // Zero cameras would leave no currentPixels[0], and a third would be filled from the second
    // view's pixel, as a record has no other.
    if (cameraCount < 1 || cameraCount > 2) {
        throw std::out_of_range("Legacy tracker supports one or two cameras, got " +
                                std::to_string(cameraCount));
    }
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

} // namespace tracker
