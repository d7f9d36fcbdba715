/*
 * Carries the tracks of several cameras into the current frame set and finds their second views
 * through one shared stereo pass. track moves each camera's records forward by temporal flow,
 * shuffles the overlap order and runs stereoStep; detect collects new points and shuffles the
 * order, and matchSecondViews then runs the same pass on those points. The pass reads
 * currentFrames, so each public method refills that list first. Entry k of a camera's previous
 * tracks and entry k of its index list belong together, which acceptSecondViews needs to compare a
 * track with its former state.
 */
#include "tracker/tracker_multi.hpp"

#include <cstdint>
#include <random>
#include <utility>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/flow_step.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/sub_pixel_adjuster.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

using TrackLists = std::vector<std::vector<Feature>>;
using IndexLists = std::vector<std::vector<std::size_t>>;

// A frame without an image is missing from its frame set like an absent one.
bool hasImage(const Frame *frame) { return frame && frame->bitmap; }

class TrackerMultiImpl : public TrackerMulti {
public:
    // The frame set is read only for its number of tracked frames, which fixes the detector slots.
    // If a later set has an image at a higher position, detectors.at throws in detect.
    TrackerMultiImpl(const FrameSet &frameSet, const std::vector<OverlapRect> *overlaps,
                     const odometry::Parameters &parameters)
        : parameters(parameters),
          generator(static_cast<std::uint32_t>(parameters.odometry.rngSeed)),
          overlaps(overlaps), opticalFlow(OpticalFlow::create(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::create(parameters.tracker)) {
        const std::size_t m = overlaps ? overlaps->size() : 0;
        for (std::size_t k = 0; k < m; ++k) overlapOrder.push_back(k);
        frameSet.getVioFrames(currentFrames);
        detectors.resize(currentFrames.size());
        // Without iterations the adjuster stays null and detect keeps the detector's own
        // positions.
        if (parameters.tracker.subPixelIterations > 0) {
            subPixelAdjuster = SubPixelAdjuster::create(parameters.tracker);
        }
    }

    void track(const TrackerInput &input,
               const std::vector<std::shared_ptr<FrameSet>> &previousFrameSets,
               const TrackLists &previousTracks, std::vector<Feature> &tracks,
               IndexLists &previousIndices,
               odometry::FrameVisualization *visualization) override {
        tracks.clear();
        input.frameSet->getVioFrames(currentFrames);
        const std::size_t n = currentFrames.size();
        if (visualization) {
            visualization->predictions.resize(n);
            visualization->debugImages.resize(n);
        }
        for (std::size_t j = 0; j < n; ++j) {
            const std::shared_ptr<FrameSet> &previousSet = previousFrameSets.at(j);
            // A camera skipped here or below adds nothing to its index list, and its previous
            // tracks do not appear in the output at all.
            if (!previousSet) continue;
            previousSet->getVioFrames(previousFrames);
            const Frame *source = previousFrames.at(j);
            const Frame *target = currentFrames.at(j);
            if (!hasImage(source) || !hasImage(target)) continue;
            source->buildPyramid(*pyramidFactory);
            target->buildPyramid(*pyramidFactory);

            const std::vector<Feature> &previous = previousTracks.at(j);
            std::vector<std::size_t> &indices = previousIndices.at(j);
            // The camera's records begin at this offset: if earlier cameras gave 40 records, its
            // third point (t = 2) belongs to tracks[42].
            const std::size_t start = tracks.size();
            trackIds.clear();
            sourcePoints.clear();
            for (const Feature &record : previous) {
                // Taken before the push_back below, so the size is the position the record is
                // about to get.
                indices.push_back(tracks.size());
                trackIds.push_back(record.id);
                sourcePoints.push_back(record.pixel);
                // The copy keeps the id and both camera indices. The kept stereoCameraIndex ties
                // the track to its earlier second camera in stereoStep.
                tracks.push_back(record);
            }
            runFlowStep({sourcePoints, targetPoints, trackIds, targetStatuses, *source, *target,
                         1, 0, *opticalFlow, input.flowPredictor, parameters.tracker,
                         FLOW_KIND_TEMPORAL, visualization});
            for (std::size_t t = 0; t < sourcePoints.size(); ++t) {
                Feature &record = tracks[start + t];
                record.status = targetStatuses[t];
                record.stereoStatus = Feature::STATUS_NONE;
                record.pixel = targetPoints[t];
                // The second view is looked for again in the same camera.
                record.stereoPixel = Feature::Point{};
            }
        }
        // Has to come before the stereo pass: a track that finds a usable second view in one pair
        // is not offered to the later ones, so the order decides which camera it gets.
        shuffleOverlapOrder();
        stereoStep(tracks, previousTracks, previousIndices, input.flowPredictor, visualization);
    }

    void detect(const TrackerInput &input, const TrackLists &previousTracks,
                std::vector<Feature> &candidates, int minDistance,
                odometry::FrameVisualization *visualization) override {
        input.frameSet->getVioFrames(currentFrames);
        candidates.clear();
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            const Frame *frame = currentFrames[i];
            if (!hasImage(frame)) continue;
            existingPoints.clear();
            for (const Feature &record : previousTracks.at(i)) {
                // Only usable points of this camera keep new features away; the last position of a
                // lost track does not block a new one.
                if (record.cameraIndex == static_cast<std::int32_t>(i) &&
                    Feature::isUsable(record.status)) {
                    existingPoints.push_back(record.pixel);
                }
            }
            std::unique_ptr<FeatureDetector> &detector = detectors.at(i);
            // Built at the camera's first image because the overlap mask needs its size. Later
            // frames reuse the detector, so a change in the overlap list would not reach the mask.
            if (!detector) detector = createDetector(i, *frame);
            TERVALO_CHECK(frame->bitmap);
            detector->detect(*frame->bitmap, newPoints, existingPoints, minDistance,
                             visualization);
            // The detector applied minDistance before this shift, so the final spacing can deviate
            // from it a little.
            if (subPixelAdjuster) subPixelAdjuster->adjust(frame->bitmap->asMat(), newPoints);
            for (const Feature::Point &point : newPoints) {
                Feature candidate;
                candidate.pixel = point;
                candidate.status = Feature::STATUS_TRACKED;
                candidate.stereoStatus = Feature::STATUS_NONE;
                candidate.cameraIndex = static_cast<std::int32_t>(i);
                // Leaves the second camera open, so stereoStep may pair the candidate with
                // whichever overlapping camera comes first in the order.
                candidate.stereoCameraIndex = -1;
                candidates.push_back(candidate);
            }
        }
        // Drawn here and not in matchSecondViews, so that all slices of the candidates walk the
        // pairs in the same order and a result does not depend on the slicing.
        shuffleOverlapOrder();
    }

    void matchSecondViews(const TrackerInput &input, std::vector<Feature> &candidates) override {
        input.frameSet->getVioFrames(currentFrames);
        // The empty outer list marks the records as new: stereoStep then picks the flow kind for
        // new stereo points and skips the comparison with previous tracks.
        stereoStep(candidates, noTracks, noIndices, input.flowPredictor, nullptr);
    }

private:
    // Blanks the parts of the camera's image that a camera of lower or equal
    // index also sees: features there arrive by stereo flow.
    std::unique_ptr<FeatureDetector> createDetector(std::size_t camera, const Frame &frame) {
        const int w = frame.getWidth();
        const int h = frame.getHeight();
        cv::Mat mask(h, w, CV_8UC1, cv::Scalar(1));
        if (overlaps) {
            const cv::Rect image(0, 0, w, h);
            for (const OverlapRect &overlap : *overlaps) {
                // An entry's rectangle lies in the image of camera j. One with i = 0 and j = 1
                // blanks part of camera 1 here, while one with i = 1 and j = 0 is passed over and
                // drives the flow from camera 0 into camera 1 in stereoStep.
                if (overlap.j < overlap.i || overlap.j != camera) continue;
                const int x = static_cast<int>(overlap.x0);
                const int y = static_cast<int>(overlap.y0);
                // The size is cut to whole pixels after the subtraction, apart from the corner:
                // bounds 10.6 and 20.4 give x = 10 and width 9, which blanks columns 10 to 18.
                const int width = static_cast<int>(overlap.x1 - overlap.x0);
                const int height = static_cast<int>(overlap.y1 - overlap.y0);
                if (width <= 0 || height <= 0) continue;
                // A rectangle reaching past the image is clipped to it.
                const cv::Rect blank = cv::Rect(x, y, width, height) & image;
                if (!blank.empty()) mask(blank).setTo(cv::Scalar(0));
            }
        }
        return FeatureDetector::create(w, h, parameters.tracker, &mask, camera);
    }

    // Fisher-Yates from the end with raw draws, continuing from the last order.
    void shuffleOverlapOrder() {
        // The index drops before the body runs: three entries give k = 2 with a draw modulo 3,
        // then k = 1 with a draw modulo 2. With fewer than two entries nothing is drawn and the
        // generator does not advance.
        for (std::size_t k = overlapOrder.size(); k-- > 1;) {
            const std::uint32_t r = static_cast<std::uint32_t>(generator());
            std::swap(overlapOrder[k], overlapOrder[r % static_cast<std::uint32_t>(k + 1)]);
        }
    }

    // Handles one camera pair at a time: collect the tracks still lacking a second view, run flow,
    // apply the rectangle and the epipolar check, and write back. Writing back inside the loop
    // lets the next pair see what this one settled.
    void stereoStep(std::vector<Feature> &tracks, const TrackLists &previousTracks,
                    const IndexLists &previousIndices, const FlowPredictor *predictor,
                    odometry::FrameVisualization *visualization) {
        // Without an overlap list the order is empty, so the null pointer is not dereferenced.
        for (std::size_t index : overlapOrder) {
            const OverlapRect &overlap = (*overlaps)[index];
            // Tracks of camera b flow into camera a.
            const std::size_t a = overlap.i;
            const std::size_t b = overlap.j;
            if (a < b) continue;
            const auto aIndex = static_cast<std::int32_t>(a);
            const auto bIndex = static_cast<std::int32_t>(b);
            trackIds.clear();
            trackIndices.clear();
            sourcePoints.clear();
            for (std::size_t k = 0; k < tracks.size(); ++k) {
                const Feature &record = tracks[k];
                // A second camera once recorded is binding: a track with stereoCameraIndex 2 is
                // passed over by a pair that leads into camera 1.
                if (record.cameraIndex == bIndex && Feature::isUsable(record.status) &&
                    !Feature::isUsable(record.stereoStatus) &&
                    (record.stereoCameraIndex == -1 || record.stereoCameraIndex == aIndex)) {
                    trackIds.push_back(record.id);
                    trackIndices.push_back(k);
                    sourcePoints.push_back(record.pixel);
                }
            }
            const Frame *source = currentFrames.at(b);
            const Frame *target = currentFrames.at(a);
            if (!hasImage(source) || !hasImage(target)) continue;
            source->buildPyramid(*pyramidFactory);
            target->buildPyramid(*pyramidFactory);
            runFlowStep({sourcePoints, targetPoints, trackIds, targetStatuses, *source, *target,
                         0, 0, *opticalFlow, predictor, parameters.tracker,
                         previousTracks.empty() ? FLOW_KIND_NEW_STEREO : FLOW_KIND_STEREO,
                         visualization});
            // The bounds are half-open: with x0 = 100 and x1 = 200 a point at x = 100 stays and
            // one at x = 200 is refused. The refusal replaces whatever status the flow reported,
            // and the negated test also refuses NaN coordinates.
            for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
                const Feature::Point &p = sourcePoints[k];
                // The rectangle is in the source camera's image.
                if (!(overlap.x0 <= p.x && p.x < overlap.x1 && overlap.y0 <= p.y &&
                      p.y < overlap.y1)) {
                    targetStatuses[k] = Feature::STATUS_OUTSIDE_AREA;
                }
            }
            // Only usable first views were collected, so each starts as tracked. The epipolar
            // check is handed the lists of both views; with a limit of zero or less it is left out
            // and the first views stay tracked.
            firstStatuses.assign(sourcePoints.size(), Feature::STATUS_TRACKED);
            if (parameters.tracker.maxEpipolarErrorPixels > 0.0f) {
                checkEpipolar(sourcePoints, targetPoints, *source, *target, firstStatuses,
                              targetStatuses, curve, parameters, true, visualization);
            }
            for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
                Feature &record = tracks[trackIndices[k]];
                record.status = firstStatuses[k];
                record.stereoStatus = targetStatuses[k];
                record.stereoPixel = targetPoints[k];
                // Recorded even when the match failed, so the remaining pairs skip this track
                // unless they lead into the same camera.
                record.stereoCameraIndex = aIndex;
            }
        }
        // Must run before the loop below. There a second view just turned into STATUS_LOST also
        // ends the first view when single-view tracks are not kept; in the other order the first
        // view would survive alone.
        if (!previousTracks.empty()) acceptSecondViews(tracks, previousTracks, previousIndices);
        if (!parameters.tracker.keepMonoTracks) {
            // A track needs both views in this mode, so the second view's status replaces the
            // first's. A record that no pair picked up still has STATUS_NONE there and ends with
            // it in both.
            for (Feature &record : tracks) {
                if (!Feature::isUsable(record.stereoStatus)) record.status = record.stereoStatus;
            }
        }
    }

    // A second view found for a track that had none is usable only from the
    // next frame on, unless late stereo matches are accepted.
    void acceptSecondViews(std::vector<Feature> &tracks, const TrackLists &previousTracks,
                           const IndexLists &previousIndices) const {
        const std::int32_t accepted =
            parameters.tracker.monoToStereoTracks && parameters.tracker.acceptLateStereoMatches
                ? Feature::STATUS_STEREO_ACCEPTED
                : Feature::STATUS_LOST;
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            const std::vector<std::size_t> &indices = previousIndices.at(i);
            // Also the case for a camera that track skipped. Its previous list may still hold
            // records, for which indices.at would throw.
            if (indices.empty()) continue;
            const std::vector<Feature> &previous = previousTracks.at(i);
            for (std::size_t k = 0; k < previous.size(); ++k) {
                const Feature &before = previous[k];
                Feature &now = tracks.at(indices.at(k));
                // Only a fresh STATUS_TRACKED is replaced: a failed second view keeps its own
                // status, and a track that already had both views stays tracked.
                if (Feature::isUsable(before.status) && !Feature::isUsable(before.stereoStatus) &&
                    now.stereoStatus == Feature::STATUS_TRACKED) {
                    now.stereoStatus = accepted;
                }
            }
        }
    }

    const odometry::Parameters &parameters;
    std::mt19937 generator;
    const std::vector<OverlapRect> *overlaps;
    // A permutation of the positions in the overlap list, which itself is not reordered. It has to
    // survive between calls, because matchSecondViews uses the order that detect left.
    std::vector<std::size_t> overlapOrder;
    // A slot stays null until its camera first has an image in detect.
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;

    // Scratch, emptied and refilled on every call.
    std::vector<const Frame *> currentFrames;
    std::vector<const Frame *> previousFrames;
    std::vector<int> trackIds;
    // For each entry of sourcePoints, its position in the list given to stereoStep; the filter
    // there breaks the one-to-one order, so results are written back through this.
    std::vector<std::size_t> trackIndices;
    std::vector<Feature::Point> sourcePoints;
    std::vector<Feature::Point> targetPoints;
    std::vector<int> targetStatuses;
    std::vector<int> firstStatuses;
    std::vector<Feature::Point> curve;
    std::vector<Feature::Point> existingPoints;
    std::vector<Feature::Point> newPoints;
    // New candidates have no previous tracks.
    const TrackLists noTracks;
    const IndexLists noIndices;
};

} // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::create(const FrameSet &frameSet,
                                                   const std::vector<OverlapRect> *overlaps,
                                                   const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlaps, parameters);
}

} // namespace tracker
