#ifndef TERVALO_TRACKER_DESCRIPTOR_TRACK_CULLING_HPP
#define TERVALO_TRACKER_DESCRIPTOR_TRACK_CULLING_HPP

// tracker::DescriptorTrackCulling: the descriptor tracker's step after
// matching. Tracks continued from the previous frame set are checked by the
// RANSAC pipeline and the tracker masks (status 4 and 9); then the live
// tracks are held at a target count, single-view tracks first limited to a
// share of it, by culling the youngest tracks (status 8) from the most
// crowded image regions (grid culling) or from the whole image. The ids of
// every track so removed are returned so that the tracker can drop their
// current features. Owned by the descriptor tracker and used on its thread;
// the parameters must outlive it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"
#include "tracker/tracker_masks.hpp"
#include "util/keypoint_grid.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tracker {

class Frame;
class RansacPipeline;

class DescriptorTrackCulling {
public:
    using TrackMap = std::map<std::int32_t, Feature>;

    // A negative target count turns culling off. With gridCulling the victims
    // come from the most crowded cells of each camera, otherwise from the
    // whole track list. Malformed tracker-mask settings throw here.
    DescriptorTrackCulling(const odometry::Parameters &parameters, bool gridCulling,
                           int targetCount);
    ~DescriptorTrackCulling();
    DescriptorTrackCulling(const DescriptorTrackCulling &) = delete;
    DescriptorTrackCulling &operator=(const DescriptorTrackCulling &) = delete;

    // `tracks` are the current tracks (written), `previousTracks` their copy
    // from before this frame set; tracks last matched in `lastFrameNumber` and
    // matched again in `frameNumber` go to the RANSAC pipeline. The shuffles
    // draw from `generator`. Returns the removed track ids, sorted, valid
    // until the next call. `frames` must not be empty.
    const std::vector<std::int32_t> &rejectAndCull(const std::vector<const Frame *> &frames,
                                                   const std::vector<OverlapRect> &overlaps,
                                                   std::int32_t frameNumber,
                                                   std::int32_t lastFrameNumber,
                                                   const TrackMap &previousTracks,
                                                   TrackMap &tracks, std::mt19937 &generator,
                                                   odometry::FrameVisualization *debug);

    // Whether the last call removed the track (binary search).
    bool isRemoved(std::int32_t id) const;

private:
    struct AgedTrack {
        std::uint64_t age = 0;
        std::int64_t id = 0;
    };
    struct BucketRank {
        std::size_t size = 0;
        std::size_t bucket = 0;
        // Position after the shuffle, the tie-break that keeps sorting stable.
        std::size_t position = 0;
    };

    void rejectOutliers(const std::vector<const Frame *> &frames,
                        const std::vector<OverlapRect> &overlaps, std::int32_t frameNumber,
                        std::int32_t lastFrameNumber, const TrackMap &previousTracks,
                        TrackMap &tracks, odometry::FrameVisualization *debug);
    void gridCull(const std::vector<const Frame *> &frames, std::int32_t frameNumber,
                  TrackMap &tracks, std::mt19937 &generator);
    void simpleCull(std::size_t cameraCount, std::int32_t frameNumber, TrackMap &tracks,
                    std::mt19937 &generator);
    void cull(TrackMap &tracks, std::int64_t id);
    float singleViewShare(std::size_t cameraCount) const;

    const odometry::Parameters &parameters;
    const bool gridCulling;
    const int targetCount;
    TrackerMasks masks;
    std::unique_ptr<RansacPipeline> ransacPipeline;

    // Scratch, emptied and refilled on every call.
    std::vector<Feature> previousPairs;
    std::vector<Feature> currentPairs;
    std::vector<std::size_t> pairIndices;
    std::vector<std::int32_t> removed;
    util::KeypointGrid cullingGrid;
    // Bucket camera * cellCount + cell.
    std::vector<std::vector<AgedTrack>> buckets;
    std::vector<BucketRank> bucketOrder;
    std::vector<std::pair<AgedTrack, std::size_t>> groups[2];
};

} // namespace tracker

#endif
