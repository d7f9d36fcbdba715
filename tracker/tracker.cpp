/*
 * Carries feature tracks from one frame set to the next. The first usable frame set selects a back
 * end and is only remembered; each later one continues the stored tracks, marks and rejects bad
 * ones, erases them, and fills the free places with new detections. `tracks` is the working list,
 * and process() saves it with its frame set as the starting point of the next call, split by
 * camera for the multi back end. Requests from removeTrack() wait until the next step, and reset()
 * drops the back end together with all state built on it.
 */
#include "tracker/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/pre_tracked.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/track_thinning.hpp"
#include "tracker/tracker_legacy.hpp"
#include "tracker/tracker_masks.hpp"
#include "tracker/tracker_multi.hpp"
#include "tracker/tracker_rgbd.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// The settings record has no switch for handing track lists to the debug
// hook; it stays off.
constexpr bool DEBUG_HOOK_TRACKS = false;

using TrackLists = std::vector<std::vector<Feature>>;
using IndexLists = std::vector<std::vector<std::size_t>>;

class TrackerImpl : public Tracker {
public:
    // The seed makes the shuffles repeatable for the same input. reset() does not seed again; the
    // draws go on where they stopped.
    explicit TrackerImpl(const odometry::Parameters &parameters)
        : parameters(parameters),
          generator(static_cast<std::uint32_t>(parameters.odometry.rngSeed)), masks(parameters),
          thinning(parameters) {
        const int maxTracks = parameters.tracker.maxTrackedFeatures;
        // A negative limit would turn into a huge size in the cast.
        tracks.reserve(static_cast<std::size_t>(std::max(0, maxTracks)));
    }

    void process(const TrackerInput &input, std::vector<Feature> &output) override {
        const FrameSet &frameSet = *input.frameSet;
        // Recorded before any early return, so a frame set that ends up not being tracked still
        // counts as the one given last.
        givenBefore = std::exchange(lastGiven, frameSet.sequenceNumber);
        frameSet.getVioFrames(vioFrames);
        const std::size_t n = vioFrames.size();

        // The per-camera lists were sized for fewer cameras, so tracking starts over. The count is
        // stored only afterwards because reset() sets it to -1.
        if (multi && vioFrameCount >= 0 && n > static_cast<std::size_t>(vioFrameCount)) reset();
        vioFrameCount = static_cast<int>(n);
        // Dropping the depth back end lets chooseBackEnd() run again below, where pre-tracked
        // frames come first.
        if (rgbd && frameSet.hasPreTrackedFrame()) reset();

        // Without a back end `output` is left as the caller passed it.
        if (!hasBackEnd() && !chooseBackEnd(input)) return;
        // For the optical-flow cameras a frame without an image is as missing
        // as an absent one; the other back ends need no image in the frames.
        if (multi) {
            for (const Frame *&frame : vioFrames) {
                if (frame && !frame->bitmap) frame = nullptr;
            }
        }

        // First frame set since the start or a reset: there is nothing to continue yet, so it only
        // becomes the previous one. `output` is not written, and detection first runs on the next
        // call.
        if (previousFrameSets.empty()) {
            for (std::size_t i = 0; i < n; ++i) {
                previousFrameSets.push_back(vioFrames[i] ? input.frameSet : nullptr);
            }
            previousTracks.resize(n);
            previousIndices.resize(n);
            return;
        }

        if (!ransacPipeline) ransacPipeline = RansacPipeline::create(parameters);
        if (parameters.tracker.trackStatistics && !trackStatistics) {
            // When all frames are missing there is no size to build the grid from, and the next
            // call tries again.
            if (const Frame *frame = sizeFrame()) {
                trackStatistics = TrackStatistics::create(frame->getWidth(), frame->getHeight());
            }
        }

        trackingStep(input, output);

        if (!multi) {
            // The single-camera back ends use slot 0 only, whatever the number of frames.
            previousFrameSets.at(0) = input.frameSet;
            previousTracks.at(0) = tracks;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // A camera missing from this frame set keeps its older frame set and tracks, so that
            // it can continue from them when it returns.
            if (!vioFrames[i]) continue;
            previousTracks[i].clear();
            previousFrameSets[i] = input.frameSet;
        }
        for (const Feature &track : tracks) {
            previousTracks.at(static_cast<std::size_t>(track.cameraIndex)).push_back(track);
        }
    }

    // The id leaves the stored tracks at the start of the next tracking step; output already
    // handed out is not touched.
    void removeTrack(int id) override { removedTrackIds.insert(id); }

    void setDebugHook(TrackerDebugHook *hook) override { debugHook = hook; }

    // The debug hook, the random generator and the recorded sequence numbers survive. Ids start
    // again at 1, so an id from before the reset can later name a different track.
    void reset() override {
        preTracked.reset();
        legacy.reset();
        multi.reset();
        rgbd.reset();
        trackStatistics.reset();
        ransacPipeline.reset();
        featureDistance.reset();
        tracks.clear();
        previousFrameSets.clear();
        previousTracks.clear();
        previousIndices.clear();
        removedTrackIds.clear();
        vioFrameCount = -1;
        allowMissingFrames = false;
        nextTrackId = 1;
        masks.reset();
    }

private:
    bool hasBackEnd() const { return preTracked || legacy || multi || rgbd; }

    // False when the frame set has nothing to track.
    bool chooseBackEnd(const TrackerInput &input) {
        const FrameSet &frameSet = *input.frameSet;
        // The order of the tests is the precedence: a frame set with both a depth pair and VIO
        // camera frames goes to the depth back end. The choice then holds until reset().
        if (frameSet.hasPreTrackedFrame()) {
            preTracked = PreTracked::create(frameSet);
            return true;
        }
        const bool aligned = frameSet.hasAlignedDepthPair();
        if (aligned || frameSet.hasUnalignedDepthPair()) {
            rgbd = TrackerRgbd::create(parameters, aligned);
            // Both frames of a depth pair are needed in every frame set.
            TERVALO_CHECK(!parameters.tracker.allowMissingCameraFrames);
            return true;
        }
        if (frameSet.hasVioCameraFrames()) {
            multi = TrackerMulti::create(frameSet, input.overlaps, parameters);
            // Only this back end can run with missing frames; for the others the flag stays false
            // and trackingStep() throws on a missing one.
            allowMissingFrames = parameters.tracker.allowMissingCameraFrames;
            for (const Frame *frame : vioFrames) {
                if (frame && frame->bitmap &&
                    frame->bitmap->getColorFormat() == tervalo::ColorFormat::GRAY16) {
                    util::throwError("Tracker does not support 16 bit images.");
                }
            }
            return true;
        }
        if (frameSet.hasLegacyImages()) {
            legacy = TrackerLegacy::create(vioFrames.size(), parameters);
            TERVALO_CHECK(!parameters.tracker.allowMissingCameraFrames);
            return true;
        }
        return false;
    }

    // Frame 0 gives the image size of the feature distance and the track
    // statistics; when it is missing (allowed missing frames) the first
    // present frame does. Throws std::out_of_range without tracked frames.
    const Frame *sizeFrame() const {
        if (const Frame *first = vioFrames.at(0)) return first;
        for (const Frame *frame : vioFrames) {
            if (frame) return frame;
        }
        return nullptr;
    }

    // Returns pixels, either from a controller fed with the current number of tracks or as a fixed
    // fraction of the shorter image side. Returns 0 when no frame is present to take a size from.
    int minimumFeatureDistance() {
        const odometry::ParametersTracker &settings = parameters.tracker;
        if (settings.adaptiveFeatureDistance) {
            if (!featureDistance) {
                if (const Frame *frame = sizeFrame()) {
                    featureDistance = DynamicThreshold::createForTracker(
                        frame->getWidth(), frame->getHeight(), settings);
                }
            }
            if (!featureDistance) return 0;
            const float value = featureDistance->update(static_cast<float>(tracks.size()));
            return std::max(2, static_cast<int>(std::round(value)));
        }
        const Frame *frame = sizeFrame();
        if (!frame) return 0;
        const double side = std::min(frame->getWidth(), frame->getHeight());
        // A 640x480 frame with a fraction of 0.05 gives 480 * 0.05 = 24 pixels.
        return static_cast<int>(std::round(side * settings.minFeatureDistanceFraction));
    }

    void trackingStep(const TrackerInput &input, std::vector<Feature> &output) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        FrameSet &frameSet = *input.frameSet;
        const double time = frameSet.time;
        const std::int32_t frameNumber = frameSet.frameNumber;
        odometry::FrameVisualization *visualization = frameSet.visualization.get();
        const std::size_t n = vioFrames.size();

        if (!allowMissingFrames) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!vioFrames[i]) {
                    util::throwError("Missing VIO frame for camera #%zu (out of %zu).", i, n);
                }
            }
        }

        // Has to run before `tracks` is cleared below, because the adaptive distance depends on
        // how many tracks the last step left.
        const int distance = minimumFeatureDistance();

        if (!removedTrackIds.empty()) {
            // Done before the back end runs, so that the copied tracks and the indices are both
            // built from the filtered lists.
            for (std::vector<Feature> &list : previousTracks) {
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [this](const Feature &track) {
                                              return removedTrackIds.count(track.id) > 0;
                                          }),
                           list.end());
            }
            removedTrackIds.clear();
        }

        if (visualization) {
            visualization->predictions.resize(n);
            for (auto &predictions : visualization->predictions) predictions.clear();
        }

        tracks.clear();
        for (std::vector<std::size_t> &indices : previousIndices) indices.clear();
        if (multi) {
            multi->track(input, previousFrameSets, previousTracks, tracks, previousIndices,
                         visualization);
        } else {
            // The single-camera back ends continue a copy of camera 0's tracks in place.
            tracks = previousTracks.at(0);
            std::vector<std::size_t> &indices = previousIndices.at(0);
            // Position k in the copy belongs to position k in the previous list, so these back
            // ends must keep the list's order and length.
            for (std::size_t k = 0; k < tracks.size(); ++k) indices.push_back(k);
            const std::shared_ptr<FrameSet> &previous = previousFrameSets.at(0);
            if (preTracked) {
                preTracked->track(input, previous.get(), previousTracks[0], tracks,
                                  visualization);
            } else if (rgbd) {
                rgbd->track(input, previous.get(), previousTracks[0], tracks, visualization);
            } else {
                legacy->track(input, previous, previousTracks[0], tracks, visualization);
            }
        }

        for (Feature &track : tracks) track.frameNumber = frameNumber;
        thinning.markUnusableViews(vioFrames, tracks);
        masks.apply(vioFrames, tracks);

        // Stands in for a null overlap list, since the pipeline takes a reference.
        static const std::vector<OverlapRect> noOverlaps;
        const std::vector<OverlapRect> &overlaps = input.overlaps ? *input.overlaps : noOverlaps;
        for (std::size_t i = 0; i < n; ++i) {
            // Also protects the next line: a camera that has not delivered a frame yet has a null
            // previous frame set, and no previous tracks to index.
            if (previousIndices[i].empty()) continue;
            previousFrameSets[i]->getVioFrames(previousVioFrames);
            // The IMU poses start at the frame set given last; a camera
            // missing from it continues from an older one.
            const bool sinceGiven =
                givenBefore && previousFrameSets[i]->sequenceNumber == *givenBefore;
            // Example: camera 1 is missing from frame set 7. On set 8 its previous set is 6 while
            // the one given before is 7, so it runs without IMU poses; camera 0 continues from 7
            // and gets them.
            ransacPipeline->rejectOutliers(previousTracks[i], tracks, previousIndices[i],
                                           previousVioFrames, vioFrames, overlaps,
                                           input.uprightInput,
                                           sinceGiven ? input.imuPoses : nullptr);
        }

        if (visualization) {
            if (settings.opticalFlowDebugMode != 0 && !allowMissingFrames) {
                visualization->previousTracks = previousTracks.at(0);
                visualization->currentTracks = tracks;
            }
            if (visualization->trackerMasks.empty() && masks.isReady()) {
                visualization->trackerMasks = masks.rectangles();
            }
        }
        if (debugHook && DEBUG_HOOK_TRACKS) debugHook->tracks(tracks);

        // The index lists refer to positions in `tracks`, so the order may change only after
        // outlier rejection. Shuffling makes the ties in the thinning rules, which fall back on
        // list order, independent of the order of detection.
        shuffle(tracks);
        // Tracks of pre-tracked legacy images are the caller's: close ones stay.
        const std::shared_ptr<Image> &legacyImage = frameSet.legacyImages[0];
        if (!(legacyImage && legacyImage->isPreTracked())) {
            thinning.markNearDuplicates(tracks, distance);
        }
        // Runs after the duplicate marking, so that tracks already removed there do not use up the
        // single-view share.
        thinning.limitSingleViewTracks(tracks, n);
        removeLostTracks(time);

        // Filled before detection: tracks accepted further down first reach the caller with the
        // next call, if they survive it.
        output.clear();
        const auto maxAge =
            static_cast<std::uint64_t>(std::max(0, parameters.odometry.cameraTrailLength));
        for (Feature &track : tracks) {
            // With a trail length of 20 the age stops at 20, so all tracks at the cap count as
            // equally old when thinning compares ages.
            track.age = std::min(track.age + 1, maxAge);
            output.push_back(track);
        }

        const int freeCapacity =
            std::max(0, settings.maxTrackedFeatures - static_cast<int>(tracks.size()));
        candidates.clear();
        if (multi) {
            multi->detect(input, previousTracks, candidates, distance, visualization);
        } else if (preTracked) {
            preTracked->detect(input, previousTracks.at(0), candidates, distance, visualization);
        } else if (rgbd) {
            rgbd->detect(input, previousTracks.at(0), candidates, distance, visualization);
        } else {
            legacy->detect(input, previousTracks.at(0), candidates, distance, visualization);
        }
        // Candidates are accepted from the front until the places run out; without the shuffle the
        // detector's order would decide which ones get in.
        shuffle(candidates);
        if (multi) {
            matchCandidatesUntilFull(input, freeCapacity);
        } else {
            markCandidates(candidates);
        }
        acceptCandidates(freeCapacity, time, frameNumber);

        if (debugHook && DEBUG_HOOK_TRACKS) {
            for (Feature &candidate : candidates) candidate.frameNumber = frameNumber;
            debugHook->tracks(candidates);
        }
        if (visualization && trackStatistics) {
            visualization->trackStatistics = trackStatistics->report(time);
        }
    }

    // Fisher-Yates from the end with raw draws.
    void shuffle(std::vector<Feature> &list) {
        // For three entries i takes the values 2 and 1; empty and one-entry lists draw nothing.
        // Taking the raw generator output modulo i + 1 avoids the standard distributions, whose
        // results differ between library implementations.
        for (std::size_t i = list.size(); i-- > 1;) {
            const auto r = static_cast<std::uint32_t>(generator());
            std::swap(list[i], list[r % static_cast<std::uint32_t>(i + 1)]);
        }
    }

    // Compacts the list in place and keeps its order. `kept` is the slot for the next survivor:
    // with usable, lost, usable the third track is copied to slot 1 and the last slot is erased.
    void removeLostTracks(double time) {
        auto kept = tracks.begin();
        for (auto it = tracks.begin(); it != tracks.end(); ++it) {
            if (Feature::isUsable(it->status)) {
                if (kept != it) *kept = *it;
                ++kept;
            } else if (trackStatistics && it->status != Feature::STATUS_REMOVED) {
                // Throws for an id the statistics do not know, so a track has to pass through
                // addTrack() before it can end here.
                trackStatistics->finishTrack(time, *it);
            } else if (trackStatistics) {
                // Thinned and surplus tracks are not booked, but their starts must go.
                trackStatistics->forgetTrack(*it);
            }
        }
        tracks.erase(kept, tracks.end());
    }

    // The same area and mask tests as for continued tracks, so a new track does not start where
    // the next step would end it.
    void markCandidates(std::vector<Feature> &list) {
        thinning.markUnusableViews(vioFrames, list);
        masks.apply(vioFrames, list);
    }

    // Each second view costs a stereo flow, and acceptCandidates stops at the
    // free capacity: the candidates are matched in their shuffled order, a
    // slice at a time, until enough of them would be taken, and the rest are
    // dropped unmatched. The taken ones are those of matching all, as each
    // candidate's match is its own; a flow threshold that adapts to each
    // call's share of tracked points needs the one call over all.
    void matchCandidatesUntilFull(const TrackerInput &input, int freeCapacity) {
        const bool stereoFirst = parameters.tracker.keepMonoTracks;
        const bool sliced = !parameters.tracker.adaptiveMinEigenvalue;
        std::size_t matched = 0;
        int taken = 0;
        while (matched < candidates.size() && taken < freeCapacity) {
            const auto missing = static_cast<std::size_t>(freeCapacity - taken);
            // Half as many again plus one, to make up for candidates that fail. With 20 free
            // places and 100 candidates the first slice has 31; if 15 of them count, 5 are missing
            // and the next slice has 5 + 2 + 1 = 8.
            const std::size_t count =
                sliced ? std::min(candidates.size() - matched, missing + missing / 2 + 1)
                       : candidates.size();
            const auto begin = candidates.begin() + static_cast<std::ptrdiff_t>(matched);
            slice.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
            multi->matchSecondViews(input, slice);
            markCandidates(slice);
            for (const Feature &candidate : slice) {
                // With single-view tracks allowed only stereo candidates count, because
                // acceptCandidates() prefers them: stopping earlier could give a place to a
                // single-view track that a later stereo candidate should get.
                taken += Feature::isUsable(candidate.status) &&
                         (!stereoFirst || Feature::isUsable(candidate.stereoStatus));
            }
            std::copy(slice.begin(), slice.end(), begin);
            matched += count;
        }
        // The rest have neither a second view nor area and mask marks, so they must not reach
        // acceptCandidates(). With no free capacity this empties the list.
        candidates.resize(matched);
    }

    // Stereo candidates first when single-view tracks are allowed.
    void acceptCandidates(int freeCapacity, double time, std::int32_t frameNumber) {
        const bool twoPasses = parameters.tracker.keepMonoTracks;
        int accepted = 0;
        for (int pass = 0; pass < (twoPasses ? 2 : 1); ++pass) {
            for (Feature &candidate : candidates) {
                if (accepted >= freeCapacity) return;
                if (!Feature::isUsable(candidate.status)) continue;
                // Pass 0 takes the stereo candidates and pass 1 the others, so none is taken
                // twice. With a single pass the second view plays no part here.
                if (twoPasses && Feature::isUsable(candidate.stereoStatus) != (pass == 0)) {
                    continue;
                }
                // Ids go to accepted candidates only, and before addTrack(), which files the start
                // under the id.
                candidate.id = nextTrackId++;
                candidate.frameNumber = frameNumber;
                if (trackStatistics) trackStatistics->addTrack(time, candidate);
                tracks.push_back(candidate);
                ++accepted;
            }
        }
    }

    // Held by reference, so the parameters must outlive the tracker.
    const odometry::Parameters &parameters;
    TrackerDebugHook *debugHook = nullptr;
    // At most one back end exists.
    std::unique_ptr<PreTracked> preTracked;
    std::unique_ptr<TrackerLegacy> legacy;
    std::unique_ptr<TrackerMulti> multi;
    std::unique_ptr<TrackerRgbd> rgbd;
    // After a step this holds the survivors plus the newly accepted tracks, which is more than
    // `output` received.
    std::vector<Feature> tracks;
    // -1 until the first frame set after construction or reset().
    int vioFrameCount = -1;
    bool allowMissingFrames = false;
    int nextTrackId = 1;
    std::unique_ptr<TrackStatistics> trackStatistics;
    std::unique_ptr<RansacPipeline> ransacPipeline;
    // Shared ownership keeps an older frame set alive for a camera that is missing from newer
    // ones. An entry is null until its camera delivers a frame.
    std::vector<std::shared_ptr<FrameSet>> previousFrameSets;
    // Sequence numbers of the frame set of this call and of the one before.
    std::optional<std::int32_t> lastGiven;
    std::optional<std::int32_t> givenBefore;
    TrackLists previousTracks;
    IndexLists previousIndices;
    std::set<int> removedTrackIds;
    std::unique_ptr<DynamicThreshold> featureDistance;
    std::mt19937 generator;
    TrackerMasks masks;
    TrackThinning thinning;

    // Scratch, emptied and refilled on every call.
    std::vector<Feature> candidates;
    std::vector<Feature> slice;
    // Non-owning pointers, refilled at the start of process(); an entry is null for a missing
    // camera.
    std::vector<const Frame *> vioFrames;
    std::vector<const Frame *> previousVioFrames;
};

} // namespace

std::unique_ptr<Tracker> Tracker::create(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
