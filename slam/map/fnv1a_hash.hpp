#ifndef TERVALO_SLAM_MAP_FNV1A_HASH_HPP
#define TERVALO_SLAM_MAP_FNV1A_HASH_HPP

// The hashes of the map's id-keyed indexes: 64-bit FNV-1a over the four
// little-endian bytes of a 32-bit id, and the two composite keys built on it.
// Written out here so that the hash values do not depend on the standard
// library. Pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>

namespace slam {

inline std::uint64_t fnv1a(std::int32_t value) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto bits = static_cast<std::uint32_t>(value);
    for (int byte = 0; byte < 4; ++byte) {
        hash ^= (bits >> (8 * byte)) & 0xffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

struct IdHash {
    std::size_t operator()(std::int32_t id) const { return static_cast<std::size_t>(fnv1a(id)); }
};

// (key frame, map point).
struct ObservationKey {
    std::int32_t keyFrameId = 0;
    std::int32_t mapPointId = 0;
    bool operator==(const ObservationKey &) const = default;
};

struct ObservationKeyHash {
    std::size_t operator()(const ObservationKey &key) const {
        const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(key.mapPointId) << 16);
        return static_cast<std::size_t>(fnv1a(key.keyFrameId ^ shifted));
    }
};

// (key frame, tag, camera index).
struct LandmarkObservationKey {
    std::int32_t keyFrameId = 0;
    std::int32_t tagId = 0;
    std::int32_t cameraIndex = 0;
    bool operator==(const LandmarkObservationKey &) const = default;
};

struct LandmarkObservationKeyHash {
    std::size_t operator()(const LandmarkObservationKey &key) const {
        return static_cast<std::size_t>(fnv1a(key.keyFrameId) ^ fnv1a(key.tagId) ^
                                        fnv1a(key.cameraIndex));
    }
};

} // namespace slam

#endif
