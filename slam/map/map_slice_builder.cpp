// The slice builder: adders, pruning and statistics over one map.

#include "slam/map/map_slice_builder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {

// The id sets mirror the key frames and map points in the slice's variable list, giving quick
// membership tests and counts. Code that adds or drops such a variable must update both. An id
// listed twice is in its set once, so the counts are of distinct ids.
struct MapSlice::Builder::State {
    Map *map = nullptr;
    MapSlice slice;
    absl::flat_hash_set<int> mapPointIds;
    absl::flat_hash_set<int> keyFrameIds;
    // keepBestMapPoints' working storage, kept for its capacity.
    std::vector<std::pair<int, float>> scoreBuffer;
};

namespace {

// Higher score first, then higher id; NaN ranks below every number so that
// the order stays strict and weak whatever the score function returns.
bool ranksBefore(const std::pair<int, float> &a, const std::pair<int, float> &b) {
    const bool aNaN = std::isnan(a.second);
    const bool bNaN = std::isnan(b.second);
    if (aNaN != bNaN) return bNaN;
    // Two NaN scores skip this comparison and are ordered by id alone.
    if (!aNaN && a.second != b.second) return a.second > b.second;
    return a.first > b.first;
}

} // namespace

MapSlice::Builder::Builder() : state(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
MapSlice::Builder::~Builder() = default;

MapSlice::Builder &MapSlice::Builder::reset(Map &map) {
    // Only the address is kept, so the map must stay alive until build() or the next reset. The
    // score buffer needs no clearing here, as keepBestMapPoints empties it before use.
    state->map = &map;
    state->slice.clear();
    state->mapPointIds.clear();
    state->keyFrameIds.clear();
    return *this;
}

void MapSlice::Builder::build(MapSlice &out) {
    out = state->slice;
    // From here until the next reset, methods that check for a map fail that check, while the
    // counts and membership tests still answer from the id sets.
    state->map = nullptr;
}

std::size_t MapSlice::Builder::keyFrameCount() const { return state->keyFrameIds.size(); }

std::size_t MapSlice::Builder::mapPointCount() const { return state->mapPointIds.size(); }

bool MapSlice::Builder::hasKeyFrame(int id) const { return state->keyFrameIds.contains(id); }

bool MapSlice::Builder::hasMapPoint(int id) const { return state->mapPointIds.contains(id); }

const Map *MapSlice::Builder::map() const { return state->map; }

MapSlice::Builder &MapSlice::Builder::addKeyFrame(int id) {
    state->slice.variables.push_back({VariableId::KEY_FRAME, id});
    state->keyFrameIds.insert(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameIfMissing(int id) {
    if (!state->keyFrameIds.contains(id)) addKeyFrame(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addFixedKeyFrame(int id) {
    // Going through addKeyFrame also puts the id in the set, so a fixed key frame counts as an
    // observer when map points are pruned.
    addKeyFrame(id);
    state->slice.fixedVariables.insert({VariableId::KEY_FRAME, id});
    return *this;
}

MapSlice::Builder &MapSlice::Builder::setKeyFrameFixed(int id, bool fixed) {
    // Touches the fixed set alone: hasKeyFrame and keyFrameCount do not change.
    state->slice.setFixed({VariableId::KEY_FRAME, id}, fixed);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addAllKeyFrames(bool includeLatest) {
    TERVALO_CHECK(state->map);
    for (const auto &[id, keyFrame] : std::as_const(*state->map).keyFrames()) addKeyFrame(id);
    if (includeLatest) {
        if (const KeyFrame *latest = std::as_const(*state->map).latestKeyFrame()) {
            addKeyFrame(latest->id);
        }
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addCameras(const std::vector<int> &fixedCameraIds) {
    TERVALO_CHECK(state->map);
    // The loop runs over the map's cameras, so a fixed id that the map has no camera for is
    // ignored.
    for (const auto &[id, camera] : state->map->cameras()) {
        const VariableId variable{VariableId::CAMERA, id};
        state->slice.variables.push_back(variable);
        if (std::find(fixedCameraIds.begin(), fixedCameraIds.end(), id) != fixedCameraIds.end()) {
            state->slice.fixedVariables.insert(variable);
        }
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addVariableCameras() { return addCameras({}); }

MapSlice::Builder &MapSlice::Builder::addFixedCameras() {
    TERVALO_CHECK(state->map);
    for (const auto &[id, camera] : state->map->cameras()) {
        state->slice.variables.push_back({VariableId::CAMERA, id});
        state->slice.fixedVariables.insert({VariableId::CAMERA, id});
    }
    return *this;
}

bool MapSlice::Builder::passes(int id, const MapPointOptions &options) const {
    const Map &map = *state->map;
    if (options.minObservations != 0 &&
        map.mapPointObservationCount(id) < options.minObservations) {
        return false;
    }
    // With filter 1, a point without descriptors gives true != false and is rejected. With filter
    // 2, the left side is false, so a point with descriptors is rejected instead.
    if (options.descriptorFilter != 0 &&
        (options.descriptorFilter == 1) != map.hasMapPointDescriptors(id)) {
        return false;
    }
    return true;
}

// Does no duplicate check of its own; a caller that wants each point listed once tests mapPointIds
// first.
void MapSlice::Builder::addSelectedMapPoint(int id, const MapPointOptions &options) {
    state->mapPointIds.insert(id);
    state->slice.variables.push_back({VariableId::MAP_POINT, id});
    if (options.holdFixed) state->slice.fixedVariables.insert({VariableId::MAP_POINT, id});
}

MapSlice::Builder &MapSlice::Builder::addMapPoints(const MapPointOptions &options) {
    TERVALO_CHECK(state->map);
    for (const auto &[id, point] : std::as_const(*state->map).mapPoints()) {
        if (passes(id, options)) addSelectedMapPoint(id, options);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addMapPointsOfKeyFrame(int keyFrameId) {
    TERVALO_CHECK(state->map);
    for (const int id : state->map->keyFrameMapPointIds(keyFrameId)) {
        // The insertion doubles as the duplicate test: `second` is true only for an id that was
        // not in the set.
        if (state->mapPointIds.insert(id).second) {
            state->slice.variables.push_back({VariableId::MAP_POINT, id});
        }
    }
    return *this;
}

MapSlice::Builder &
MapSlice::Builder::addMapPointsOfKeyFrameWithOptions(int keyFrameId,
                                                     const MapPointOptions &options) {
    TERVALO_CHECK(state->map);
    for (const MapPointObservation &observation :
         std::as_const(*state->map).keyFrameObservations(keyFrameId)) {
        const int id = observation.mapPointId;
        // A point that fails the options is not remembered, so a later call with looser options
        // can still add it.
        if (!state->mapPointIds.contains(id) && passes(id, options)) {
            addSelectedMapPoint(id, options);
        }
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::removeWeaklyObservedMapPoints(int minKeyFrames) {
    std::vector<VariableId> &variables = state->slice.variables;
    std::size_t write = 0;
    // Swapping each key frame or camera down to `write` keeps their order but can reorder map
    // points: P1, K1, P2, K2 becomes K1, K2, P2, P1.
    for (std::size_t read = 0; read < variables.size(); ++read) {
        if (variables[read].kind != VariableId::MAP_POINT)
            std::swap(variables[write++], variables[read]);
    }
    if (minKeyFrames == 0) return *this;
    TERVALO_CHECK(state->map);

    // A value of -1 becomes 4294967295 here, more key frames than a point can have.
    const auto required = static_cast<std::size_t>(static_cast<unsigned>(minKeyFrames));
    // Compacts the map points in place; `write` never passes `read`, so no unread entry is
    // overwritten. Fixed points are kept without consulting their observers.
    for (std::size_t read = write; read < variables.size(); ++read) {
        const VariableId variable = variables[read];
        bool keep = state->slice.fixedVariables.contains(variable);
        if (!keep) {
            std::size_t count = 0;
            for (const int keyFrameId : state->map->observingKeyFrames(variable.id)) {
                // Only key frames added to this slice count, and counting stops once enough are
                // found. With a minimum of 2, a point seen by key frames 1, 4 and 9 goes if only 4
                // was added.
                if (state->keyFrameIds.contains(keyFrameId) && ++count >= required) break;
            }
            keep = count >= required;
        }
        if (keep) {
            variables[write++] = variable;
        } else {
            // The id leaves the set along with the list entry, so hasMapPoint and mapPointCount
            // stay in step with the slice.
            state->mapPointIds.erase(variable.id);
        }
    }
    variables.resize(write);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::keepBestMapPoints(std::size_t n, const ScoreFunction &score) {
    if (n == 0 || n >= state->mapPointIds.size()) return *this;
    auto &buffer = state->scoreBuffer;
    buffer.clear();
    // Scores are all taken before the id set changes, so a score function that queries the builder
    // sees the full selection.
    for (const int id : state->mapPointIds) buffer.emplace_back(id, score(id, *this));
    // Puts the n best in front, in no particular order, without a full sort. Ids are unique here
    // and break ties, so the points kept do not depend on the hash set's iteration order.
    std::nth_element(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(),
                     ranksBefore);

    // The set is rebuilt first because the filter below tests against it. Surviving variables keep
    // their list order and are not sorted by score.
    state->mapPointIds.clear();
    for (std::size_t i = 0; i < n; ++i) state->mapPointIds.insert(buffer[i].first);
    std::erase_if(state->slice.variables, [this](const VariableId &variable) {
        return variable.kind == VariableId::MAP_POINT && !state->mapPointIds.contains(variable.id);
    });
    return *this;
}

MapSlice::Builder::KeyFrameStats MapSlice::Builder::collectKeyFrameStats(int mapPointId) const {
    TERVALO_CHECK(state->map);
    const Map &map = *state->map;
    KeyFrameStats stats;
    // The set's iteration order does not matter, as the results are a count and two maxima. If key
    // frames 3 and 8 see the point with 1 and 2 measurements, the result is count 2, largest id 8
    // and 2 camera entries.
    for (const int keyFrameId : state->keyFrameIds) {
        const MapPointObservation *observation = map.findObservation(keyFrameId, mapPointId);
        if (!observation) continue;
        ++stats.count;
        stats.maxKeyFrameId = std::max(stats.maxKeyFrameId, keyFrameId);
        stats.maxCameraEntries = std::max(stats.maxCameraEntries, observation->measurements.size());
    }
    return stats;
}

} // namespace slam
