#ifndef TERVALO_SLAM_MAP_MAP_RANGES_HPP
#define TERVALO_SLAM_MAP_MAP_RANGES_HPP

// The ranges that slam::Map hands out: a plain (begin, end) pair over a
// container of the map, and the index ranges over a key frame's observation
// lists, whose positions look the record up in the map when dereferenced.
// Valid while the underlying list or container is not changed; used on the
// map's thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace slam {

template <typename Iterator_>
class IteratorRange {
public:
    using Iterator = Iterator_;
    IteratorRange(Iterator first, Iterator last) : first(first), last(last) {}
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }

private:
    Iterator first;
    Iterator last;
};

// Position i of a key frame's list of observed ids dereferences to the map's
// record for (key frame, list[i]): Lookup(map, keyFrameId, list[i]).
template <typename MapType, typename Entry, typename Record, typename Lookup>
class KeyFrameListIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Record>;
    using difference_type = std::ptrdiff_t;
    using pointer = Record *;
    using reference = Record &;

    KeyFrameListIterator() = default;
    KeyFrameListIterator(MapType *map, std::int32_t keyFrameId, const std::vector<Entry> *list,
                         std::size_t position)
        : map(map), keyFrameId(keyFrameId), list(list), position(position) {}

    // Throws std::out_of_range at or past the end of the list.
    Record &operator*() const {
        if (position >= list->size()) throw std::out_of_range("invalid vector subscript");
        return Lookup()(*map, keyFrameId, (*list)[position]);
    }
    Record *operator->() const { return &**this; }
    KeyFrameListIterator &operator++() {
        ++position;
        return *this;
    }
    KeyFrameListIterator operator++(int) {
        KeyFrameListIterator previous = *this;
        ++position;
        return previous;
    }
    bool operator==(const KeyFrameListIterator &other) const {
        return list == other.list && position == other.position;
    }

private:
    MapType *map = nullptr;
    std::int32_t keyFrameId = 0;
    const std::vector<Entry> *list = nullptr;
    std::size_t position = 0;
};

} // namespace slam

#endif
