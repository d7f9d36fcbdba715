/*
 * Carries tracks from one frame set to the next by comparing binary descriptors, and pairs
 * features between overlapping cameras. A process call copies the usable features into the newest
 * history entry, continues tracks from the entry before it, starts tracks for the features left
 * over, adds stereo views, drops rejected and surplus tracks, and fills the output. The order
 * matters: stereo matching finds tracks through the ids that the two steps before it wrote into
 * the records. Both kinds of matching go through one routine whose result list is overwritten by
 * its next run.
 */
#include "tracker/descriptors/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>

#include <Eigen/Core>
#include <Eigen/LU>
#include <absl/container/flat_hash_map.h>
#include <opencv2/core/types.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_track_culling.hpp"
#include "tracker/epipolar_curve.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"
#include "util/keypoint_grid.hpp"
#include "util/random_shuffle.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {
namespace {

// The settings record has no switch for handing track lists to the debug
// hook; it stays off, as in the optical-flow tracker.
constexpr bool DEBUG_HOOK_TRACKS = false;

// Policy for the tracker template: the input record, its descriptor length and where a frame keeps
// such records. A further kind needs the same four members.
struct OrbKind {
    using Input = OrbDescriptorFeature;
    static constexpr std::size_t BYTES = OrbDescriptorFeature::DESCRIPTOR_BYTES;
    static const std::vector<Input> &features(const Frame &frame) { return frame.orbFeatures; }
    // ORB records carry no usable scale, which switches the scale cost off.
    static float scale(const Input &) { return -1.0f; }
};

struct FreakKind {
    using Input = odometry::FreakDescriptorFeature;
    static constexpr std::size_t BYTES = odometry::FreakDescriptorFeature::DESCRIPTOR_BYTES;
    static const std::vector<Input> &features(const Frame &frame) { return frame.freakFeatures; }
    static float scale(const Input &feature) { return feature.scale; }
};

// The tracker's copy of a usable input feature.
template <std::size_t Bytes> struct TrackedFeature {
    std::array<std::uint8_t, Bytes> descriptor{};
    float x = 0.0f;
    float y = 0.0f;
    // -1 while the feature belongs to no track.
    std::int32_t trackId = -1;
    // Not positive when unknown.
    float scale = -1.0f;
};

template <std::size_t Bytes>
int hammingDistance(const std::array<std::uint8_t, Bytes> &a,
                    const std::array<std::uint8_t, Bytes> &b) {
    // The loop reads whole 64-bit words, so a length such as 30 would read past the end; it is
    // refused at compile time.
    static_assert(Bytes % 8 == 0);
    int bits = 0;
    for (std::size_t k = 0; k < Bytes; k += 8) {
        std::uint64_t u;
        std::uint64_t v;
        // memcpy rather than a pointer cast, because a byte array need not be aligned for 64-bit
        // reads.
        std::memcpy(&u, a.data() + k, 8);
        std::memcpy(&v, b.data() + k, 8);
        bits += std::popcount(u ^ v);
    }
    return bits;
}

// Positions in the two lists given to match, not track ids.
struct Match {
    std::size_t source = 0;
    std::size_t target = 0;
    float cost = 0.0f;
};

template <typename Kind> class DescriptorTrackerImpl : public DescriptorTracker {
    using Record = TrackedFeature<Kind::BYTES>;
    using RecordList = std::vector<Record>;
    // One list per camera.
    using HistoryEntry = std::vector<RecordList>;

public:
    // The parameters are kept by reference, the overlaps are copied. targetCount has to stay
    // declared before trackCulling: members are initialised in declaration order, and
    // trackCulling's constructor receives it.
    DescriptorTrackerImpl(bool culling, const std::vector<OverlapRect> &overlaps,
                          const odometry::Parameters &parameters)
        : parameters(parameters), matcher(util::UniqueMatcher::create()), overlaps(overlaps),
          targetCount(culling ? parameters.tracker.maxDescriptorTracks
                              : parameters.tracker.maxKeyFrameDescriptorTracks),
          generator(static_cast<std::uint32_t>(parameters.odometry.rngSeed)),
          trackCulling(parameters, culling, targetCount) {
        overlapOrder.resize(overlaps.size());
        for (std::size_t k = 0; k < overlapOrder.size(); ++k) overlapOrder[k] = k;
    }

    void process(const std::vector<const Frame *> &frames, const FlowPredictor &predictor,
                 int frameNumber, Output &output, odometry::FrameVisualization *debug) override {
        // The frames are checked before any state changes, so a call refused here leaves tracks
        // and history as they were. An exception from the predictor comes later, when the history
        // has already moved on.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i] || !frames[i]->camera) {
                util::throwError("Descriptor tracking needs a frame with a camera at #%zu.", i);
            }
        }
        if (debug) {
            debug->predictions.resize(frames.size());
            for (auto &predictions : debug->predictions) predictions.clear();
        }
        // Erasing the whole range keeps the table's allocation, whereas clear may release that of
        // a large table.
        entryIndices.erase(entryIndices.begin(), entryIndices.end());
        entries.clear();
        // Snapshot from before this frame set alters any track; rejectAndCull receives it beside
        // the updated tracks, with lastFrameNumber still holding the earlier number.
        previousTracks = tracks;

        collectFeatures(frames);
        const std::size_t n = trackedCameraCount(frames.size());
        // The first call has a single history entry and so nothing to continue; its features all
        // go on to startNewTracks.
        if (historySize == 2) temporalMatching(frames, n, predictor, frameNumber, debug);
        startNewTracks(n, frameNumber);
        stereoMatching(frames, n, predictor, debug);

        const std::vector<std::int32_t> &removed =
            trackCulling.rejectAndCull(frames, overlaps, frameNumber, lastFrameNumber,
                                       previousTracks, tracks, generator, debug);
        // Removed tracks lose their current features so they are never matched again.
        if (!removed.empty()) {
            // This list supplies the sources of the next temporal matching, so erasing a record
            // here ends its track. Later records move forward, while featureIndex values and grid
            // ids count positions before the erasure; the grids are rebuilt before they are
            // queried again.
            for (RecordList &list : current()) {
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [this](const Record &record) {
                                              return record.trackId >= 0 &&
                                                     trackCulling.isRemoved(record.trackId);
                                          }),
                           list.end());
            }
        }

        report(frameNumber, output);
        forget(frameNumber);
        lastFrameNumber = frameNumber;
    }

    void setDebugHook(TrackerDebugHook *hook) override { debugHook = hook; }

    std::size_t trackCount() const override { return tracks.size(); }

private:
    // Needs a historySize of at least 1, which collectFeatures ensures; at 0 the index would wrap
    // around.
    HistoryEntry &current() { return history[historySize - 1]; }

    std::size_t trackedCameraCount(std::size_t frameCount) const {
        const int count = parameters.tracker.descriptorCameraCount;
        // Zero or less means no limit. With a count of 1 and two cameras, camera 1 gets no tracks
        // of its own, but its features are still collected and can be stereo targets for camera 0.
        if (count <= 0) return frameCount;
        return std::min(frameCount, static_cast<std::size_t>(count));
    }

    void collectFeatures(const std::vector<const Frame *> &frames) {
        // The two entries are swapped rather than reallocated: the oldest one
        // becomes the new current entry.
        if (historySize == 2) {
            // The first call fills history[0], the second fills history[1], and the third swaps
            // the two and refills history[1]. Swapping moves no records, and clearing the lists
            // below keeps their capacity.
            std::swap(history[0], history[1]);
        } else {
            ++historySize;
        }
        HistoryEntry &entry = current();
        entry.resize(frames.size());
        for (RecordList &list : entry) list.clear();
        grids.resize(frames.size());

        Eigen::Vector3d ray;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Frame &frame = *frames[i];
            util::KeypointGrid &grid = grids[i];
            grid.reset(frame.getWidth(), frame.getHeight(),
                       parameters.tracker.descriptorDetectionCellFraction);
            RecordList &list = entry[i];
            for (const typename Kind::Input &input : Kind::features(frame)) {
                // A pixel that yields no ray is left out, so positions in this list can differ
                // from those in the frame's own list: with input 1 rejected, input 2 becomes
                // record 1.
                if (!frame.camera->pixelToRay(Eigen::Vector2d(input.x, input.y), ray)) continue;
                // The id given to the grid is the position the record is about to take, so this
                // has to come before push_back.
                grid.insert(input.x, input.y, list.size());
                Record record;
                record.descriptor = input.descriptor;
                record.x = input.x;
                record.y = input.y;
                record.scale = Kind::scale(input);
                list.push_back(record);
            }
            grid.finalize();
        }
    }

    void temporalMatching(const std::vector<const Frame *> &frames, std::size_t n,
                          const FlowPredictor &predictor, std::int32_t frameNumber,
                          odometry::FrameVisualization *debug) {
        const HistoryEntry &previous = history[0];
        HistoryEntry &entry = current();
        for (std::size_t i = 0; i < n; ++i) {
            // A camera new in this frame set has nothing to continue.
            if (i >= previous.size()) continue;
            const RecordList &sources = previous[i];
            RecordList &targets = entry[i];
            // Both frame arguments are the current frame, since only the features of the previous
            // frame set are kept. The temporal flag sets this case apart for the predictor.
            match(sources, targets, grids[i], *frames[i], *frames[i], i, i, true, debug,
                  predictor);
            for (const Match &m : matches) {
                Record &target = targets[m.target];
                target.trackId = sources[m.source].trackId;
                Feature &track = tracks.at(target.trackId);
                track.age += 1;
                track.status = Feature::STATUS_TRACKED;
                // The last stereo result is wiped, so the track has one view until stereoMatching
                // pairs it again. stereoCameraIndex is left alone, because match uses it to hold
                // the track to the same second camera.
                track.stereoStatus = Feature::STATUS_NONE;
                track.pixel = {target.x, target.y};
                track.stereoPixel = Feature::Point{};
                track.frameNumber = frameNumber;
                track.featureIndex = static_cast<std::int32_t>(m.target);
                registerEntry(track, &target, nullptr);
            }
        }
    }

    void startNewTracks(std::size_t n, std::int32_t frameNumber) {
        HistoryEntry &entry = current();
        for (std::size_t i = 0; i < n; ++i) {
            RecordList &list = entry[i];
            for (std::size_t k = 0; k < list.size(); ++k) {
                Record &record = list[k];
                if (record.trackId >= 0) continue;
                // Ids count up from 1, clear of the -1 that marks a feature without a track. Each
                // tracked camera's features get their own tracks; a later stereo match adds a
                // second view and does not merge two tracks.
                record.trackId = nextTrackId++;
                Feature track;
                track.id = record.trackId;
                track.inputId = -1;
                track.cameraIndex = static_cast<std::int32_t>(i);
                track.stereoCameraIndex = -1;
                track.status = Feature::STATUS_TRACKED;
                track.stereoStatus = Feature::STATUS_NONE;
                track.pixel = {record.x, record.y};
                track.depth = -1.0f;
                track.age = 1;
                track.frameNumber = frameNumber;
                track.featureIndex = static_cast<std::int32_t>(k);
                track.stereoFeatureIndex = -1;
                registerEntry(tracks[track.id] = track, &record, nullptr);
            }
        }
    }

    void stereoMatching(const std::vector<const Frame *> &frames, std::size_t n,
                        const FlowPredictor &predictor, odometry::FrameVisualization *debug) {
        using EpipolarDebugMode = odometry::ParametersTracker::EpipolarDebugMode;
        // A track is held to the first camera it is stereo-matched with, so the order of the pairs
        // can decide which one that is. The generator is seeded and shared with culling, so an
        // additional draw in either place changes later results.
        util::randomShuffle(overlapOrder, generator);
        HistoryEntry &entry = current();
        for (std::size_t k : overlapOrder) {
            const std::size_t a = overlaps[k].i;
            const std::size_t b = overlaps[k].j;
            // Matching goes from the lower camera index to the higher. An overlap with i = 1 and j
            // = 0 searches camera 1 for camera 0's features, while i = 0 and j = 1 is passed over,
            // so a pair listed both ways is handled once per listing of the first form. The source
            // camera must be a tracked one; the target need not be.
            if (!(b < a && b < n)) continue;
            const Frame &frameA = *frames.at(a);
            const Frame &frameB = *frames.at(b);
            const RecordList &sources = entry[b];
            const RecordList &targets = entry[a];
            match(sources, targets, grids[a], frameB, frameA, b, a, false, debug, predictor);
            for (const Match &m : matches) {
                const Record &source = sources[m.source];
                const Record &target = targets[m.target];
                Feature &track = tracks.at(source.trackId);
                track.stereoCameraIndex = static_cast<std::int32_t>(a);
                track.stereoStatus = Feature::STATUS_TRACKED;
                track.stereoPixel = {target.x, target.y};
                track.stereoFeatureIndex = static_cast<std::int32_t>(m.target);
                registerEntry(track, &source, &target);
            }
            if (debug &&
                parameters.tracker.epipolarDebugMode == int(EpipolarDebugMode::TRACKED) &&
                b == 0 && a == 1) {
                matchedSources.clear();
                matchedTargets.clear();
                for (const Match &m : matches) {
                    matchedSources.push_back({sources[m.source].x, sources[m.source].y});
                    matchedTargets.push_back({targets[m.target].x, targets[m.target].y});
                }
                const auto minDepth =
                    static_cast<float>(parameters.odometry.minTriangulationDistance);
                collectEpipolarCurves(matchedSources, matchedTargets, frameB, frameA, {},
                                      debug->trackedStereoMatches, minDepth);
            }
        }
    }

    // Matches the sources (features of `from`, camera c1) to the targets
    // (features of `to`, camera c2, filed in `grid`) into `matches`.
    void match(const RecordList &sources, const RecordList &targets,
               const util::KeypointGrid &grid, const Frame &from, const Frame &to,
               std::size_t c1, std::size_t c2, bool temporal, odometry::FrameVisualization *debug,
               const FlowPredictor &predictor) {
        using EpipolarDebugMode = odometry::ParametersTracker::EpipolarDebugMode;
        const odometry::ParametersTracker &settings = parameters.tracker;
        matcher->clear();
        // Callers have to use up matches before they run match again.
        matches.clear();
        const int width = from.getWidth();
        const int height = from.getHeight();
        const auto side = static_cast<float>(std::min(width, height));
        // Pixel settings refer to an image whose shorter side is 720. For 1920 x 1440 unit is 2,
        // so a limit of 3 pixels becomes a radius of 6, and an offset of 10 pixels counts as 5.
        const float unit = side / 720.0f;
        const float radius = side * settings.maxEpipolarErrorPixels / 720.0f;
        const float maxDistance = parameters.slam.maxDescriptorDistance;
        const float distanceWeight = settings.descriptorMatchDistanceWeight;
        const float scaleWeight = settings.descriptorMatchScaleWeight;
        const auto minDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);
        const bool otherCamera = c1 != c2 && !temporal;
        const bool epipolar = otherCamera && settings.maxEpipolarErrorPixels > 0.0f;
        const bool recordRejections =
            epipolar && debug && settings.epipolarDebugMode == int(EpipolarDebugMode::FAILED);
        Eigen::Matrix4d fromToTo = Eigen::Matrix4d::Identity();
        // Undoes the extrinsics of one camera and then applies those of the other, giving
        // epipolarCurve the step between them.
        if (epipolar) fromToTo = to.getExtrinsics() * from.getExtrinsics().inverse();

        sourcePoints.clear();
        sourceIds.clear();
        for (const Record &source : sources) {
            sourcePoints.push_back({source.x, source.y});
            sourceIds.push_back(source.trackId);
        }
        predicted.clear();
        predictor(sourcePoints, sourceIds, &from, &to, temporal ? 1 : 0, 0, predicted);
        // predicted is read by source index below, so a shorter result would be indexed past its
        // end.
        if (predicted.size() != sources.size()) {
            util::throwError("Flow prediction gave %zu positions for %zu points.",
                             predicted.size(), sources.size());
        }

        const int debugMode = temporal ? 1 : 2;
        if (debug && settings.opticalFlowDebugMode == debugMode) {
            auto &predictions = debug->predictions.at(temporal ? c1 : c2);
            for (std::size_t j = 0; j < sources.size(); ++j) {
                predictions[sourceIds[j]] = predicted[j];
            }
        }

        for (std::size_t j = 0; j < sources.size(); ++j) {
            const Record &source = sources[j];
            // An id of -1 or of an erased track is not found and its source is passed over. This
            // is what lets the callers use tracks.at on the matches.
            const auto track = tracks.find(source.trackId);
            if (track == tracks.end()) continue;
            // A track keeps the second camera of its first stereo match.
            if (otherCamera && track->second.stereoCameraIndex != -1 &&
                track->second.stereoCameraIndex != static_cast<std::int32_t>(c2)) {
                continue;
            }
            const Feature::Point &p = predicted[j];
            // Written to skip NaN positions too.
            if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < static_cast<float>(width) &&
                  p.y < static_cast<float>(height))) {
                continue;
            }
            const Feature::Point sourcePixel{source.x, source.y};
            if (epipolar) {
                // Computed once per source and then tested against each candidate; without a curve
                // the source stays unmatched.
                epipolarCurve(sourcePixel, *from.camera, *to.camera, fromToTo, minDepth, curve);
                if (curve.empty()) continue;
            }
            // The grid answers with the positions stored by collectFeatures, so targets has to be
            // the very list this grid was built from.
            grid.query(p.x, p.y, candidates);
            for (std::size_t k : candidates) {
                const Record &target = targets[k];
                // Share of differing bits, from 0 to 1: 64 differing bits in a 32-byte descriptor
                // give 64 / 256 = 0.25.
                const float d = static_cast<float>(hammingDistance(source.descriptor,
                                                                   target.descriptor)) /
                                static_cast<float>(Kind::BYTES * 8);
                // The limit applies to the descriptor distance alone; the position and scale terms
                // below may lift the cost above it.
                if (d > maxDistance) continue;
                const Feature::Point targetPixel{target.x, target.y};
                if (epipolar && !isNearEpipolarCurve(targetPixel, curve, radius)) {
                    if (recordRejections) {
                        EpipolarCurves &rejected = debug->rejectedStereoMatches;
                        rejected.sourcePixels.push_back(sourcePixel);
                        rejected.targetPixels.push_back(targetPixel);
                        rejected.curves.push_back(curve);
                    }
                    continue;
                }
                float cost = d;
                if (distanceWeight > 0.0f) {
                    // With unit 2, offsets of 6 and 8 pixels become 3 and 4, the distance is 5,
                    // and a weight of 0.01 adds 0.05 to the cost.
                    const float dx = (p.x - target.x) / unit;
                    const float dy = (p.y - target.y) / unit;
                    cost += distanceWeight * std::sqrt(dx * dx + dy * dy);
                }
                if (scaleWeight > 0.0f && source.scale > 0.0f && target.scale > 0.0f) {
                    // Larger over smaller, so ratio is at least 1 whichever side is bigger. Equal
                    // scales add nothing, and 6 against 4 adds half of scaleWeight.
                    const double ratio = static_cast<double>(std::max(source.scale, target.scale)) /
                                         static_cast<double>(std::min(source.scale, target.scale));
                    cost = static_cast<float>(static_cast<double>(cost) +
                                              (ratio - 1.0) * static_cast<double>(scaleWeight));
                }
                matcher->add(cv::DMatch(static_cast<int>(j), static_cast<int>(k), -1, cost));
            }
        }
        // Callers rely on each target appearing in at most one match: a target used twice in
        // temporalMatching would have its trackId overwritten while two tracks pointed at it.
        for (const cv::DMatch &m : matcher->filterOneToOne()) {
            matches.push_back({static_cast<std::size_t>(m.queryIdx),
                               static_cast<std::size_t>(m.trainIdx), m.distance});
        }
    }

    static slam::DescriptorObservationStore::View viewOf(const Record &record) {
        slam::DescriptorObservationStore::View view;
        // An unknown scale is stored as size 1. The descriptor pointer set below leads into the
        // record itself, so the view holds only while the record stays in place.
        view.key.size = record.scale > 0.0f ? record.scale : 1.0f;
        view.key.logScale = -1.0f;
        view.descriptor = record.descriptor.data();
        return view;
    }

    // Each usable view of the track gets the descriptor of its own feature;
    // the new entry replaces any earlier one of the track.
    void registerEntry(const Feature &track, const Record *first, const Record *second) {
        slam::DescriptorObservationStore::Views views;
        if (first && Feature::isUsable(track.status)) views[0] = viewOf(*first);
        if (second && Feature::isUsable(track.stereoStatus)) views[1] = viewOf(*second);
        // A track without an entry is left out by report.
        if (!views[0] && !views[1]) return;
        // After a stereo match the map names the two-view entry instead of the one-view entry made
        // earlier in the same call.
        entryIndices[track.id] = entries.addEntry(views, Kind::BYTES);
    }

    void report(std::int32_t frameNumber, Output &output) {
        output.tracks.clear();
        output.descriptors.clear();
        hookTracks.clear();
        const bool toHook = debugHook && DEBUG_HOOK_TRACKS;
        // The map runs in id order, and a track and its descriptors are appended together after
        // the checks, so position k means the same track in both outputs.
        for (const auto &[id, track] : tracks) {
            if (track.frameNumber < frameNumber) continue;
            if (toHook) hookTracks.push_back(track);
            if (!Feature::isUsable(track.status)) continue;
            const auto entry = entryIndices.find(id);
            if (entry == entryIndices.end()) continue;
            output.tracks.push_back(track);
            output.descriptors.addEntry(entries.getEntry(entry->second), Kind::BYTES);
        }
        if (toHook) debugHook->tracks(hookTracks);
    }

    void forget(std::int32_t frameNumber) {
        const std::int64_t trail = parameters.odometry.cameraTrailLength;
        for (auto it = tracks.begin(); it != tracks.end();) {
            // With a trail of 20, a track last matched in frame 100 is kept at frame 120 and
            // erased at 121. It cannot be resumed in between, because its feature is gone from the
            // history after one missed frame set. The 64-bit subtraction cannot overflow.
            const std::int64_t unmatched =
                static_cast<std::int64_t>(frameNumber) - it->second.frameNumber;
            it = unmatched > trail ? tracks.erase(it) : std::next(it);
        }
    }

    // Read afresh on each call, whereas targetCount and the generator's seed are taken once, at
    // construction.
    const odometry::Parameters &parameters;
    std::unique_ptr<util::UniqueMatcher> matcher;
    const std::vector<OverlapRect> overlaps;
    // A permutation of the indices into overlaps, starting as 0, 1, 2 and so on; it is shuffled in
    // place and keeps its order between calls.
    std::vector<std::size_t> overlapOrder;
    // Tracks kept by culling; negative for no culling.
    const int targetCount;
    std::mt19937 generator;
    // history[historySize - 1] is the current frame set's, history[0] the
    // previous one's once both exist.
    std::array<HistoryEntry, 2> history;
    std::size_t historySize = 0;
    // One grid per camera, filled anew by collectFeatures.
    std::vector<util::KeypointGrid> grids;
    std::int32_t nextTrackId = 1;
    std::map<std::int32_t, Feature> tracks;
    std::map<std::int32_t, Feature> previousTracks;
    // Track id to the index of its latest entry in entries; both are emptied together at the start
    // of process.
    absl::flat_hash_map<std::int32_t, std::size_t> entryIndices;
    slam::DescriptorObservationStore entries;
    DescriptorTrackCulling trackCulling;
    TrackerDebugHook *debugHook = nullptr;
    // Set at the end of process, so it stays -1 throughout the first call.
    std::int32_t lastFrameNumber = -1;

    // Scratch, emptied and refilled on every call.
    std::vector<Match> matches;
    std::vector<Feature::Point> sourcePoints;
    std::vector<int> sourceIds;
    std::vector<Feature::Point> predicted;
    std::vector<std::size_t> candidates;
    std::vector<Feature::Point> curve;
    std::vector<Feature::Point> matchedSources;
    std::vector<Feature::Point> matchedTargets;
    std::vector<Feature> hookTracks;
};

} // namespace

std::unique_ptr<DescriptorTracker> DescriptorTracker::create(
    int kind, bool culling, const std::vector<OverlapRect> &overlaps,
    const odometry::Parameters &parameters) {
    // The kind picks the template argument, which fixes the descriptor length at compile time. The
    // default branch returns nothing and relies on throwError not coming back.
    switch (kind) {
    case KIND_ORB:
        return std::make_unique<DescriptorTrackerImpl<OrbKind>>(culling, overlaps, parameters);
    case KIND_FREAK:
        return std::make_unique<DescriptorTrackerImpl<FreakKind>>(culling, overlaps, parameters);
    default:
        util::throwError("Unknown FrameDescriptorKind.");
    }
}

} // namespace tracker
