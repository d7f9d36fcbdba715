#ifndef TERVALO_SLAM_MAP_VARIABLE_ID_HPP
#define TERVALO_SLAM_MAP_VARIABLE_ID_HPP

// slam::VariableId: one optimisation variable of a map (a map point, a key
// frame or a camera) by kind and id. A plain value, hashable by Abseil.

#include <cstdint>
#include <utility>

namespace slam {

struct VariableId {
    static constexpr std::int32_t MAP_POINT = 0;
    static constexpr std::int32_t KEY_FRAME = 1;
    static constexpr std::int32_t CAMERA = 2;

    std::int32_t kind = MAP_POINT;
    std::int32_t id = 0;

    static VariableId keyFrame(std::int32_t keyFrameId) { return {KEY_FRAME, keyFrameId}; }

    bool operator==(const VariableId &) const = default;

    template <typename H>
    friend H AbslHashValue(H state, const VariableId &variable) {
        return H::combine(std::move(state), variable.kind, variable.id);
    }
};

} // namespace slam

#endif
