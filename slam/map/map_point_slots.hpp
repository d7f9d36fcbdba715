#ifndef TERVALO_SLAM_MAP_MAP_POINT_SLOTS_HPP
#define TERVALO_SLAM_MAP_MAP_POINT_SLOTS_HPP

// slam::MapPointSlots: where the map keeps each map point's records (the
// point, its descriptors, its observers), in a table indexed by id. Map point
// ids are handed out one after another, so the table is dense, and a search's
// look-up per candidate is one read in place of a walk down an ordered map or
// a probe of a hash map. Ids it does not reach (negative ones, or ones far
// beyond the number of records, as a loaded map may bring) stay with the
// maps alone. The records live in node-based containers, so their addresses
// hold until they are erased. Owned by MapImpl, which keeps every slot the
// table reaches equal to its containers; used on the map's thread only.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "slam/map/map.hpp"
#include "tracker/descriptors/map_point_descriptors.hpp"

namespace slam {

class MapPointSlots {
public:
    struct Slot {
        MapPoint *point = nullptr;
        MapPointDescriptors *descriptors = nullptr;
        Map::IdSet *observers = nullptr;
    };

    // The id's slot, or nullptr when the table does not reach the id: then
    // the containers alone say whether a record exists.
    const Slot *find(int id) const {
        const auto index = static_cast<std::size_t>(static_cast<unsigned>(id));
        return index < slots.size() ? &slots[index] : nullptr;
    }
    Slot *find(int id) {
        const auto index = static_cast<std::size_t>(static_cast<unsigned>(id));
        return index < slots.size() ? &slots[index] : nullptr;
    }

    // The slot of an id whose record is being added, growing the table to
    // reach it unless the id is far beyond `recordCount`; nullptr then.
    // True in `refill` when the newly reached slots (from the old size on)
    // may have records to take from the containers (some were added while
    // out of reach).
    Slot *reach(int id, std::size_t recordCount, bool &refill) {
        refill = false;
        if (Slot *slot = find(id)) return slot;
        const std::size_t limit = std::max(MIN_REACH, GROWTH_LIMIT * (recordCount + 1));
        if (id < 0 || static_cast<std::size_t>(id) >= limit) {
            addedOutside = true;
            return nullptr;
        }
        const std::size_t index = static_cast<std::size_t>(id);
        slots.resize(std::max(index + 1, std::min(2 * slots.size(), limit)));
        refill = addedOutside;
        return &slots[index];
    }

    std::size_t size() const { return slots.size(); }
    Slot &at(std::size_t index) { return slots[index]; }

    void clear() {
        slots.clear();
        addedOutside = false;
    }

private:
    static constexpr std::size_t MIN_REACH = std::size_t(1) << 16;
    // The table stays within this many slots per record.
    static constexpr std::size_t GROWTH_LIMIT = 8;

    std::vector<Slot> slots;
    bool addedOutside = false;
};

} // namespace slam

#endif
