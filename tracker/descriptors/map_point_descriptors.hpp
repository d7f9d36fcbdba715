#ifndef TERVALO_SLAM_MAP_POINT_DESCRIPTORS_HPP
#define TERVALO_SLAM_MAP_POINT_DESCRIPTORS_HPP

// The descriptor observations of one map point as the map stores them
// (MapPointDescriptors), one observation (DescriptorObservation) and its view
// (DescriptorObservationView) and the range of a map point's views
// (DescriptorObservationRange). Records are plain values owned by the map;
// views and ranges point into a record and are valid until it changes. One
// thread: the map's.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tracker/descriptors/descriptor_observation_store.hpp"

namespace slam {

struct MapPointDescriptors {
    std::int32_t mapPointId = 0;
    // Bytes per descriptor, rewritten by every append.
    std::size_t descriptorSize = 0;
    // One observation key per stored descriptor.
    std::vector<DescriptorObservationKey> entries;
    // Descriptor of entry i at i * descriptorSize.
    std::vector<std::uint8_t> bytes;
    // Entry index of each descriptor observation, in insertion order.
    std::vector<std::uint64_t> order;
};

// One descriptor observation: its key and its descriptor bytes.
class DescriptorObservation {
public:
    explicit DescriptorObservation(const DescriptorObservationKey &key) : key(key) {}
    virtual ~DescriptorObservation() = default;

    virtual const std::uint8_t *descriptor() const = 0;

    DescriptorObservationKey key;
};

// A descriptor observation whose bytes live elsewhere (not owned).
class DescriptorObservationView : public DescriptorObservation {
public:
    DescriptorObservationView(const DescriptorObservationKey &key, const std::uint8_t *bytes)
        : DescriptorObservation(key), bytes(bytes) {}

    const std::uint8_t *descriptor() const override { return bytes; }

private:
    const std::uint8_t *bytes;
};

// The descriptor observations of one map point, in insertion order.
class DescriptorObservationRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DescriptorObservationView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DescriptorObservationView;

        Iterator() = default;
        Iterator(const MapPointDescriptors *record, std::size_t position)
            : record(record), position(position) {}

        // Throws std::out_of_range when the record no longer holds the position.
        DescriptorObservationView operator*() const {
            if (position >= record->order.size())
                throw std::out_of_range("invalid vector subscript");
            const std::uint64_t entry = record->order[position];
            if (entry >= record->entries.size())
                throw std::out_of_range("invalid vector subscript");
            return DescriptorObservationView(record->entries[entry],
                                             record->bytes.data() + entry * record->descriptorSize);
        }
        Iterator &operator++() {
            ++position;
            return *this;
        }
        Iterator operator++(int) {
            Iterator previous = *this;
            ++position;
            return previous;
        }
        bool operator==(const Iterator &other) const {
            return record == other.record && position == other.position;
        }

    private:
        const MapPointDescriptors *record = nullptr;
        std::size_t position = 0;
    };

    explicit DescriptorObservationRange(const MapPointDescriptors &record) : record(&record) {}

    Iterator begin() const { return Iterator(record, 0); }
    Iterator end() const { return Iterator(record, record->order.size()); }
    std::size_t size() const { return record->order.size(); }

private:
    const MapPointDescriptors *record;
};

} // namespace slam

#endif
