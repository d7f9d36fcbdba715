#ifndef TERVALO_SLAM_MAP_MAP_POINT_MARKS_HPP
#define TERVALO_SLAM_MAP_MAP_POINT_MARKS_HPP

// slam::MapPointMarks: the map points a search has already met, cleared in
// constant time. The searches mark tens of thousands of points per key
// frame, and a hash set gives its table back when cleared, so each key frame
// grew it again through a dozen rehashes. Map point ids are handed out one
// after another, so a mark is the pass number in a table indexed by id; ids
// outside the table (negative, or beyond MAX_TABLE) go to a hash set. Owned
// by one search object, used by its thread only.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace slam {

class MapPointMarks {
public:
    // Forgets every mark.
    void clear();
    // Marks the id; false when it was marked already.
    bool insert(int id);
    bool contains(int id) const;

private:
    static constexpr std::size_t MAX_TABLE = std::size_t(1) << 22;

    // Pass of the latest mark of each id; 0 never matches a pass.
    std::vector<std::uint32_t> passes;
    std::uint32_t pass = 1;
    absl::flat_hash_set<int> outside;
};

} // namespace slam

#endif
