#ifndef TERVALO_TRACKER_TRACK_THINNING_HPP
#define TERVALO_TRACKER_TRACK_THINNING_HPP

// tracker::TrackThinning: the tracker driver's rules for ending tracks that
// are still followed but not wanted: views outside the usable image area
// (status 6), near-duplicates of another track and surplus single-view
// tracks (status 8). It only marks statuses; the driver removes the records.
// Owned by the tracker driver and used on its thread; the parameters must
// outlive it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tracker/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class TrackThinning {
public:
    explicit TrackThinning(const odometry::Parameters &parameters);

    // With checkFeatureUnprojection on or centralImageFraction below 1, a
    // track whose first or second usable view has no ray or lies outside the
    // central fraction of its image gets status 6 on both views. Views of
    // frames missing from `frames` are not checked; a camera index beyond
    // them throws std::out_of_range.
    void markUnusableViews(const std::vector<const Frame *> &frames,
                           std::vector<Feature> &tracks) const;

    // Of two alive tracks of one camera (and of compatible second cameras)
    // whose squared pixel distance is at most max(2, (featureDistance / 4)^2),
    // closest pairs first, the one with fewer usable views, else the younger,
    // else the later in the list gets status 8 (and second-view status 8
    // unless it has none).
    void markNearDuplicates(std::vector<Feature> &tracks, int featureDistance);

    // With keepMonoTracks on and two or more cameras, alive single-view tracks
    // beyond maxTrackedFeatures * maxMonoTrackShare get status 8 on both
    // views, the youngest first.
    void limitSingleViewTracks(std::vector<Feature> &tracks, std::size_t cameraCount);

private:
    struct Pair {
        double distance;
        std::size_t i;
        std::size_t j;
    };

    const odometry::Parameters &parameters;
    // Scratch, emptied and refilled on every call.
    std::vector<Pair> pairs;
    std::vector<std::size_t> byX;
    std::vector<std::pair<std::uint64_t, std::size_t>> singleViews;
};

} // namespace tracker

#endif
