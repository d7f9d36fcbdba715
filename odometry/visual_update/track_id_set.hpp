#ifndef TERVALO_ODOMETRY_TRACK_ID_SET_HPP
#define TERVALO_ODOMETRY_TRACK_ID_SET_HPP

// odometry::TrackIdSet: which track ids one frame entry holds, as one bit per
// id between the smallest and the largest, for the store's passes that ask
// that of every observation of the trail (a look-up in the entry's own map
// reads a wide observation record each time). Ids spread too far for a
// bitmap of reasonable size are answered by the map itself. A scratch object
// of its owner; not thread-safe.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace odometry {

class TrackIdSet {
public:
    // The set of the map's keys; the map must outlive the set's use.
    template <typename Map> void assign(const Map &map) {
        bits.clear();
        dense = false;
        if (map.empty()) {
            dense = true;
            low = 0;
            high = -1;
            return;
        }
        std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
        std::int64_t largest = std::numeric_limits<std::int64_t>::min();
        for (const auto &entry : map) {
            smallest = std::min<std::int64_t>(smallest, entry.first);
            largest = std::max<std::int64_t>(largest, entry.first);
        }
        if (largest - smallest >= MAX_SPAN) return;
        dense = true;
        low = smallest;
        high = largest;
        bits.assign(static_cast<std::size_t>((largest - smallest) / 64 + 1), 0);
        for (const auto &entry : map) {
            const std::uint64_t offset = static_cast<std::uint64_t>(entry.first - low);
            bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
        }
    }

    // Whether the id is in the set; `map` is the one assigned.
    template <typename Map> bool contains(const Map &map, int id) const {
        if (!dense) return map.contains(id);
        if (id < low || id > high) return false;
        const std::uint64_t offset = static_cast<std::uint64_t>(id - low);
        return (bits[offset / 64] >> (offset % 64)) & 1u;
    }

private:
    // 2^22 ids: a bitmap of 512 kB at most.
    static constexpr std::int64_t MAX_SPAN = std::int64_t{1} << 22;
    std::vector<std::uint64_t> bits;
    std::int64_t low = 0;
    std::int64_t high = -1;
    bool dense = true;
};

} // namespace odometry

#endif
