/*
 * Keeps a set of ids in which a mark is the current pass number, so raising that number forgets
 * the table's marks at once; insert and contains must agree on which ids go to the hash set
 * instead.
 */
#include "slam/map/map_point_marks.hpp"

#include <algorithm>

namespace slam {

void MapPointMarks::clear() {
    // When the counter wraps to 0, untouched entries would look marked, so the table is zeroed and
    // counting restarts at 1.
    if (++pass == 0) {
        std::fill(passes.begin(), passes.end(), 0u);
        pass = 1;
    }
    outside.clear();
}

bool MapPointMarks::insert(int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= MAX_TABLE) return outside.insert(id).second;
    const auto index = static_cast<std::size_t>(id);
    // At least doubles, so rising ids rarely reallocate: from size 100, id 100 gives 200 and id
    // 500 gives 501.
    if (index >= passes.size()) passes.resize(std::min(MAX_TABLE, std::max(index + 1, 2 * passes.size())), 0u);
    if (passes[index] == pass) return false;
    passes[index] = pass;
    return true;
}

bool MapPointMarks::contains(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= MAX_TABLE) return outside.contains(id);
    const auto index = static_cast<std::size_t>(id);
    return index < passes.size() && passes[index] == pass;
}

} // namespace slam
