// The map slice: clearing, fixing and listing a whole map.

#include "slam/map/map_slice.hpp"

#include "slam/map/map.hpp"

namespace slam {

void MapSlice::clear() {
    variables.clear();
    fixedVariables.clear();
    anchorKeyFrameId = -1;
    fixAnchorOrientation = true;
    auxiliaryFlag = true;
}

void MapSlice::setFixed(const VariableId &variable, bool fixed) {
    if (fixed) {
        fixedVariables.insert(variable);
    } else {
        fixedVariables.erase(variable);
    }
}

void MapSlice::assign(const Map &map, const MapSlice *other) {
    clear();
    // If `other` is this slice, the clear above has already emptied its list, so control falls
    // through to listing the whole map.
    if (other && !other->variables.empty()) {
        *this = *other;
        return;
    }
    // One allocation at most covers the three loops below, since each adds one variable per
    // record.
    variables.reserve(map.cameraCount() + map.keyFrameCount() + map.mapPointCount());
    for (const auto &[id, camera] : map.cameras()) {
        variables.push_back({VariableId::CAMERA, id});
    }
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        variables.push_back({VariableId::KEY_FRAME, id});
    }
    for (const auto &[id, point] : map.mapPoints()) {
        variables.push_back({VariableId::MAP_POINT, id});
    }
    // Only the fixed set carries over; the anchor and flags keep the values clear() gave them.
    // Self-assignment is left out because that set is already empty.
    if (other && other != this) fixedVariables = other->fixedVariables;
}

} // namespace slam
