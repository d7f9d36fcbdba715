#ifndef TERVALO_SLAM_MAP_SLICE_TRANSFER_HPP
#define TERVALO_SLAM_MAP_SLICE_TRANSFER_HPP

// Moving a slice's data between maps. copySliceToMap fills a working map with
// what one optimisation of the slice needs, so it can run without disturbing
// the live map (or be thrown away); applySliceResults writes the optimised
// key-frame poses and map-point positions back into a target map (the source
// itself after an in-place optimisation), drags along the map points outside
// the slice that hang on moved key frames, and counts what changed.
//
// Both are stateless free functions run on the optimiser's thread; neither
// map may be touched by another thread meanwhile. An id of the slice that a
// map lacks makes the map's lookup throw std::out_of_range, and what was
// written before stays written.

#include <cstdint>

#include <absl/container/btree_set.h>

#include "slam/map/map_slice.hpp"

namespace slam {

// The caller owns one and reuses it: it sets the first five fields, and
// applySliceResults fills the rest.
struct SliceUpdate {
    // Holds the optimised values.
    Map *source = nullptr;
    // Receives them; may equal source.
    Map *target = nullptr;
    // A key frame whose pose moved by at least this much (metres, or degrees
    // of rotation) counts as changed and drags its map points along. Both 0:
    // every key frame, fixed ones too, is treated as changed.
    float translationThreshold = 0.0f;
    float rotationThresholdDegrees = 0.0f;
    // Map points outside the slice follow a changed key frame rigidly; when
    // clear, they are placed again from their observed depth.
    bool moveRigidly = false;

    // Outputs: every map point written or claimed by a key frame.
    absl::btree_set<std::int32_t> handledMapPoints;
    // Map points outside the slice that were repositioned.
    std::int32_t movedMapPoints = 0;
    // Non-fixed key frames counted as changed.
    std::int32_t changedKeyFrames = 0;
};

// Clears `destination` and copies into it the slice's key frames (each with
// its previous key frame re-pointed into the destination, or null when that
// one is not copied), map points with their descriptor records, cameras, and
// between them the odometry links, observations, landmarks, loop closures,
// constraint lists and side records. Observations between a fixed key frame
// and a fixed map point, landmarks of fixed key frames and loop closures
// between two fixed key frames are left out (they cannot change anything).
// Source and destination must be different maps.
void copySliceToMap(const MapSlice &slice, const Map &source, Map &destination);

// Writes the slice's results from update.source into update.target: map
// point positions (unless fixed), key-frame poses (vioPose stays), loop
// closures (an existing record only takes the score, clamped to [0, 1]; a
// missing one is copied whole), and moves each map point outside the slice
// with the first changed key frame in slice order that observes it.
void applySliceResults(const MapSlice &slice, SliceUpdate &update);

} // namespace slam

#endif
