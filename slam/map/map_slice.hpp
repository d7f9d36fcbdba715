#ifndef TERVALO_SLAM_MAP_MAP_SLICE_HPP
#define TERVALO_SLAM_MAP_MAP_SLICE_HPP

// slam::MapSlice: the part of a slam::Map that one optimisation works on:
// the variables (map points, key frames, cameras) in the order the problem
// builder and the slice copy visit them, the variables held constant, and the
// anchor key frame. A plain value: optimisers keep one as a member, clear and
// refill it for every optimisation (usually through MapSlice::Builder, in
// map_slice_builder.hpp). Used by one thread at a time, the one that owns the
// optimiser and the map.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/variable_id.hpp"

namespace slam {

struct Map;

struct MapSlice {
    class Builder;
    using VariableSet = absl::flat_hash_set<VariableId>;

    // Insertion order; nothing forbids an entry twice.
    std::vector<VariableId> variables;
    // Held constant by the optimisation; an id may be fixed without being listed.
    VariableSet fixedVariables;
    // The key frame whose position is held constant; -1 for none.
    std::int32_t anchorKeyFrameId = -1;
    // Lets the problem builder hold the anchor's orientation constant too.
    bool fixAnchorOrientation = true;
    // Carried with the slice; no slice operation reads it.
    bool auxiliaryFlag = true;

    // Empties the slice (the variable list keeps its capacity), anchor -1,
    // both flags true.
    void clear();
    void setFixed(const VariableId &variable, bool fixed);
    bool isFixed(const VariableId &variable) const { return fixedVariables.contains(variable); }

    // A copy of `other` when it lists variables. Otherwise the whole map:
    // cameras, then stored key frames (not the latest), then map points, each
    // in ascending id, with other's fixed set when other is given (and is not
    // this slice); anchor -1 and flags true.
    void assign(const Map &map, const MapSlice *other);
};

} // namespace slam

#endif
