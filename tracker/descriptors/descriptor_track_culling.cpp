/*
 * Thins the feature tracks of a new frame set in two steps: it rejects continued tracks that fail
 * the masks or RANSAC, then culls young tracks down to the target count. rejectAndCull() drives
 * both and must reject first, because the culls read the statuses that rejection has just written.
 * Both steps mark the track in the caller's map, where it stays, and append its id to `removed`.
 * That list is sorted only at the end, which isRemoved() relies on. The scratch vectors are
 * members shared between calls, so one object cannot serve two calls at once.
 */
#include "tracker/descriptors/descriptor_track_culling.hpp"

#include <algorithm>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "util/error.hpp"
#include "util/numeric.hpp"
#include "util/random_shuffle.hpp"

namespace tracker {
namespace {

bool isRemovedStatus(std::int32_t status) {
    return status == Feature::STATUS_OUTLIER || status == Feature::STATUS_MASKED;
}

} // namespace

DescriptorTrackCulling::DescriptorTrackCulling(const odometry::Parameters &parameters,
                                               bool gridCulling, int targetCount)
    : parameters(parameters), gridCulling(gridCulling), targetCount(targetCount),
      masks(parameters) {}

// Defined here because the header only declares RansacPipeline, and destroying the unique_ptr
// needs the complete type.
DescriptorTrackCulling::~DescriptorTrackCulling() = default;

const std::vector<std::int32_t> &DescriptorTrackCulling::rejectAndCull(
    const std::vector<const Frame *> &frames, const std::vector<OverlapRect> &overlaps,
    std::int32_t frameNumber, std::int32_t lastFrameNumber, const TrackMap &previousTracks,
    TrackMap &tracks, std::mt19937 &generator, odometry::FrameVisualization *debug) {
    removed.clear();
    rejectOutliers(frames, overlaps, frameNumber, lastFrameNumber, previousTracks, tracks, debug);
    if (targetCount >= 0) {
        if (gridCulling) {
            gridCull(frames, frameNumber, tracks, generator);
        } else {
            simpleCull(frames.size(), frameNumber, tracks, generator);
        }
    }
    // An id can be listed twice: a track that lost only its stereoStatus in rejectOutliers() may
    // still be culled afterwards. Sorting makes duplicates adjacent for unique() and allows the
    // binary search.
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    return removed;
}

bool DescriptorTrackCulling::isRemoved(std::int32_t id) const {
    return std::binary_search(removed.begin(), removed.end(), id);
}

void DescriptorTrackCulling::rejectOutliers(const std::vector<const Frame *> &frames,
                                            const std::vector<OverlapRect> &overlaps,
                                            std::int32_t frameNumber,
                                            std::int32_t lastFrameNumber,
                                            const TrackMap &previousTracks, TrackMap &tracks,
                                            odometry::FrameVisualization *debug) {
    previousPairs.clear();
    currentPairs.clear();
    for (const auto &[id, track] : tracks) {
        // Only tracks seen in both frame sets form a pair. With frames 11 and 12, a track last
        // matched in 10 has no entry of frame 11 in previousTracks and is skipped.
        if (track.frameNumber < frameNumber) continue;
        const auto previous = previousTracks.find(id);
        if (previous == previousTracks.end() || previous->second.frameNumber != lastFrameNumber) {
            continue;
        }
        // Both vectors grow together, so index k names the same track in each; the pipeline call
        // depends on that.
        currentPairs.push_back(track);
        previousPairs.push_back(previous->second);
    }

    // The checks work on the copies in currentPairs. Nothing reaches the caller's map until the
    // loop after the RANSAC call.
    masks.apply(frames, currentPairs);

    pairIndices.resize(currentPairs.size());
    for (std::size_t k = 0; k < pairIndices.size(); ++k) pairIndices[k] = k;
    // Built on the first call and kept for later ones.
    if (!ransacPipeline) ransacPipeline = RansacPipeline::create(parameters);
    ransacPipeline->rejectOutliers(previousPairs, currentPairs, pairIndices, frames, frames,
                                   overlaps, nullptr, nullptr);

    // Only outlier and masked statuses are copied back; other changes to the copies are dropped.
    // The two views are judged separately, so one may be rejected while the other keeps its
    // status, but the id is listed once either way.
    for (const Feature &pair : currentPairs) {
        const bool first = isRemovedStatus(pair.status);
        const bool second = isRemovedStatus(pair.stereoStatus);
        if (!first && !second) continue;
        Feature &track = tracks.at(pair.id);
        if (first) track.status = pair.status;
        if (second) track.stereoStatus = pair.stereoStatus;
        removed.push_back(pair.id);
    }

    if (debug) {
        if (parameters.tracker.opticalFlowDebugMode != 0) {
            debug->previousTracks = previousPairs;
            debug->currentTracks = currentPairs;
        }
        // Filled only while empty, so rectangles already stored in the debug object are not
        // overwritten.
        if (debug->trackerMasks.empty() && masks.isReady()) {
            debug->trackerMasks = masks.rectangles();
        }
    }
}

float DescriptorTrackCulling::singleViewShare(std::size_t cameraCount) const {
    using OverlapMode = odometry::ParametersTracker::CameraOverlapMode;
    // Without a second camera or without camera overlaps nearly every track is
    // single-view; only the total target limits them then.
    if (cameraCount < 2 ||
        parameters.tracker.cameraOverlapMode == static_cast<int>(OverlapMode::OVERLAP_NONE)) {
        return 1.0f;
    }
    return parameters.tracker.maxMonoTrackShare;
}

// Marks both views, whichever of them was still usable. The map entry is not erased, so its size
// and iterators are unaffected.
void DescriptorTrackCulling::cull(TrackMap &tracks, std::int64_t id) {
    Feature &track = tracks.at(static_cast<std::int32_t>(id));
    track.status = Feature::STATUS_REMOVED;
    track.stereoStatus = Feature::STATUS_REMOVED;
    removed.push_back(static_cast<std::int32_t>(id));
}

// Pass 1 limits the single-view tracks to their share of the target, pass 2 trims the two-view
// tracks until the total fits. With target 200, share 0.5, 120 single-view and 150 two-view
// tracks, pass 1 has a limit of 100 and culls 20; pass 2 has 100 + 150 - 200 = 50 too many and
// culls 50.
void DescriptorTrackCulling::gridCull(const std::vector<const Frame *> &frames,
                                      std::int32_t frameNumber, TrackMap &tracks,
                                      std::mt19937 &generator) {
    const Frame *first = frames.at(0);
    TERVALO_CHECK(first != nullptr);
    // The first frame's size defines the cells for all cameras, so each camera owns a run of
    // cellCount buckets.
    cullingGrid.reset(first->getWidth(), first->getHeight(),
                      parameters.tracker.descriptorCullingCellFraction);
    const std::size_t cellCount = cullingGrid.cellCount();
    // Grown, never shrunk: a frame set with more cameras or cells than before
    // must still find its buckets.
    if (buckets.size() < cellCount * frames.size()) buckets.resize(cellCount * frames.size());

    const float share = singleViewShare(frames.size());
    std::int64_t kept = 0;
    for (int pass = 1; pass <= 2; ++pass) {
        // Clears the buckets beyond the current frame set too; old entries left there would be
        // ranked and culled again.
        for (auto &bucket : buckets) bucket.clear();
        std::int64_t candidateCount = 0;
        for (const auto &[id, track] : tracks) {
            // A track skipped here neither counts towards the target nor can be culled. A negative
            // camera index would wrap to a huge bucket number in the cast below.
            if (id < 0 || track.frameNumber < frameNumber || track.cameraIndex < 0 ||
                !Feature::isUsable(track.status)) {
                continue;
            }
            if (Feature::isUsable(track.stereoStatus) != (pass == 2)) continue;
            const std::size_t cell = cullingGrid.insert(track.pixel.x, track.pixel.y, 0);
            const std::size_t bucket =
                static_cast<std::size_t>(track.cameraIndex) * cellCount + cell;
            // A camera index beyond the frames has no bucket: a programming error.
            buckets.at(bucket).push_back({track.age, id});
            ++candidateCount;
        }

        std::int64_t excess = 0;
        if (pass == 1) {
            const std::int64_t limit = util::truncateInto<std::int64_t>(
                static_cast<float>(targetCount) * share, 0, candidateCount);
            excess = candidateCount - limit;
            // What pass 1 leaves behind, which pass 2 adds to its own candidates.
            kept = excess < 0 ? candidateCount : limit;
        } else {
            excess = kept + candidateCount - targetCount;
        }
        if (excess <= 0) continue;
        // Everything in this pass must go, so no ranking is needed and the generator is not
        // advanced.
        if (excess == candidateCount) {
            for (const auto &bucket : buckets) {
                for (const AgedTrack &entry : bucket) cull(tracks, entry.id);
            }
            continue;
        }

        bucketOrder.clear();
        for (std::size_t b = 0; b < buckets.size(); ++b) {
            bucketOrder.push_back({buckets[b].size(), b, 0});
        }
        util::randomShuffle(bucketOrder, generator);
        // The shuffle decides the order among buckets of equal size. Storing it as a position
        // keeps that order through std::sort, which is not stable, and makes the result repeatable
        // for the same generator state.
        for (std::size_t k = 0; k < bucketOrder.size(); ++k) bucketOrder[k].position = k;
        std::sort(bucketOrder.begin(), bucketOrder.end(),
                  [](const BucketRank &a, const BucketRank &b) {
                      return a.size > b.size || (a.size == b.size && a.position < b.position);
                  });
        for (auto &bucket : buckets) {
            if (bucket.size() < 2) continue;
            // Oldest first; among equal ages the newest id goes last, so it is
            // the first to be culled.
            std::sort(bucket.begin(), bucket.end(), [](const AgedTrack &a, const AgedTrack &b) {
                return a.age > b.age || (a.age == b.age && a.id < b.id);
            });
        }

        std::int64_t culled = 0;
        // Levels the fullest buckets down one track at a time. Sizes 5, 3, 3 with an excess of 4
        // become 4, then 3, and then two of the three equal buckets lose one more, leaving 2, 2,
        // 3. The sizes stay in descending order throughout, so the front bucket is always a
        // largest one.
        while (culled < excess) {
            const std::size_t z = buckets[bucketOrder.front().bucket].size();
            if (z == 0) {
                util::warn("Track culling removed too much.");
                break;
            }
            for (const BucketRank &rank : bucketOrder) {
                auto &bucket = buckets[rank.bucket];
                // The order is descending, so the first smaller bucket ends the round.
                if (bucket.size() != z) break;
                cull(tracks, bucket.back().id);
                bucket.pop_back();
                if (++culled == excess) break;
            }
        }
        if (culled != excess) {
            util::warn("Track culling did not remove correct number of tracks.");
        }
    }
}

// Culls without regard to image position: group 0 holds the single-view tracks, group 1 the
// two-view ones, and each gives up its youngest.
void DescriptorTrackCulling::simpleCull(std::size_t cameraCount, std::int32_t frameNumber,
                                        TrackMap &tracks, std::mt19937 &generator) {
    for (auto &group : groups) group.clear();
    for (const auto &[id, track] : tracks) {
        if (track.frameNumber < frameNumber || !Feature::isUsable(track.status)) continue;
        const int g = Feature::isUsable(track.stereoStatus) ? 1 : 0;
        groups[g].push_back({{track.age, id}, 0});
    }

    const auto size0 = static_cast<std::int64_t>(groups[0].size());
    const auto size1 = static_cast<std::int64_t>(groups[1].size());
    const std::int64_t excess0 =
        size0 - static_cast<std::int64_t>(static_cast<float>(targetCount) * singleViewShare(cameraCount));
    // A negative excess means unused room, which the two-view tracks may take. With target 100 and
    // share 0.5, 40 single-view and 80 two-view tracks give an excess of -10, nothing removed, and
    // 40 + 80 - 100 = 20 two-view tracks to cull.
    const std::int64_t removed0 = std::max<std::int64_t>(excess0, 0);
    const std::int64_t excess1 = (size0 - removed0) + size1 - targetCount;
    const std::int64_t excesses[2] = {excess0, excess1};

    for (int g = 0; g < 2; ++g) {
        auto &group = groups[g];
        if (excesses[g] <= 0) continue;
        util::randomShuffle(group, generator);
        // The shuffled position breaks ties between equal ages, so the choice among them is random
        // here, whereas gridCull() takes the newest id.
        for (std::size_t k = 0; k < group.size(); ++k) group[k].second = k;
        std::sort(group.begin(), group.end(), [](const auto &a, const auto &b) {
            return a.first.age < b.first.age ||
                   (a.first.age == b.first.age && a.second < b.second);
        });
        // A share above 1 can ask for more two-view tracks than there are.
        const auto count =
            std::min<std::size_t>(static_cast<std::size_t>(excesses[g]), group.size());
        for (std::size_t k = 0; k < count; ++k) cull(tracks, group[k].first.id);
    }
}

} // namespace tracker
