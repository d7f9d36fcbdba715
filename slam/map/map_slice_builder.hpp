#ifndef TERVALO_SLAM_MAP_MAP_SLICE_BUILDER_HPP
#define TERVALO_SLAM_MAP_MAP_SLICE_BUILDER_HPP

// slam::MapSlice::Builder: chooses the variables of one optimisation on a
// map. Usual order: reset(map); cameras; key frames; map points (whole map or
// per key frame); pruning (removeWeaklyObservedMapPoints, keepBestMapPoints);
// build(slice); then the caller sets the anchor and flags on its copy.
//
// The owner (an optimiser or the back end) creates one builder and reuses it
// for every slice, so its id sets and score buffer stop reallocating once
// warmed up. Between reset() and build() it reads the map, which must not
// change its key frames, map points or cameras meanwhile. Ids are not
// validated; the map's lookups throw std::out_of_range for ids it does not
// hold, and the slice keeps what was added before. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map/map_slice.hpp"

namespace slam {

class MapSlice::Builder {
public:
    // Which map points the map-point adders select.
    struct MapPointOptions {
        // Every selected map point is also held fixed.
        bool holdFixed = false;
        // 0: any; else at least this many observing key frames.
        std::uint32_t minObservations = 0;
        // 0: any; 1: only map points with descriptor observations; other
        // values: only map points without them.
        std::int32_t descriptorFilter = 0;
    };

    // The added key frames that observe one map point.
    struct KeyFrameStats {
        // Largest observing key-frame id; 0 when none observes it.
        std::int32_t maxKeyFrameId = 0;
        std::size_t count = 0;
        // Most measurements in one of those observations.
        std::size_t maxCameraEntries = 0;
    };

    // Score of a map point for keepBestMapPoints; higher is better.
    using ScoreFunction = std::function<float(int mapPointId, const Builder &builder)>;

    Builder();
    ~Builder();
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    // Starts a new slice of `map`.
    Builder &reset(Map &map);
    // Copies the slice into `out` and lets go of the map; the builder's own
    // slice stays until the next reset, so building again gives it again.
    void build(MapSlice &out);

    std::size_t keyFrameCount() const;
    std::size_t mapPointCount() const;
    bool hasKeyFrame(int id) const;
    bool hasMapPoint(int id) const;
    // The map between reset() and build(), else null.
    const Map *map() const;

    // Appends the key frame (no duplicate check).
    Builder &addKeyFrame(int id);
    Builder &addKeyFrameIfMissing(int id);
    Builder &addFixedKeyFrame(int id);
    // The key frame need not be listed.
    Builder &setKeyFrameFixed(int id, bool fixed);
    // Stored key frames in ascending id, then the latest one when asked and present.
    Builder &addAllKeyFrames(bool includeLatest);

    // Every camera in ascending id; those in the list are held fixed.
    Builder &addCameras(const std::vector<int> &fixedCameraIds);
    Builder &addVariableCameras();
    Builder &addFixedCameras();

    // Every map point of the map in ascending id that passes the options (no
    // duplicate check: adding twice lists them twice).
    Builder &addMapPoints(const MapPointOptions &options);
    // The key frame's map points not added yet, in its list order, not fixed.
    Builder &addMapPointsOfKeyFrame(int keyFrameId);
    // The same, filtered by the options.
    Builder &addMapPointsOfKeyFrameWithOptions(int keyFrameId, const MapPointOptions &options);

    // Moves key frames and cameras to the front (keeping their order), then
    // drops every map point that is not fixed and that fewer than
    // `minKeyFrames` added key frames observe (compared unsigned: a negative
    // value drops every map point that is not fixed). 0 only reorders.
    Builder &removeWeaklyObservedMapPoints(int minKeyFrames);
    // Keeps the n map points that score best (ties: the higher id); the rest
    // leave the variable list, but stay fixed when they were. Nothing changes
    // when n is 0 or not below the map-point count. A NaN score ranks below
    // every number.
    Builder &keepBestMapPoints(std::size_t n, const ScoreFunction &score);

    KeyFrameStats collectKeyFrameStats(int mapPointId) const;

private:
    struct State;
    void addSelectedMapPoint(int id, const MapPointOptions &options);
    bool passes(int id, const MapPointOptions &options) const;

    std::unique_ptr<State> state;
};

} // namespace slam

#endif
