#ifndef TERVALO_TRACKER_DESCRIPTOR_OBSERVATION_STORE_HPP
#define TERVALO_TRACKER_DESCRIPTOR_OBSERVATION_STORE_HPP

// DescriptorObservationStore: per track, the descriptors of its (up to two)
// views, each with its five-word observation key. The descriptor tracker fills
// one per frame set, with one entry per reported track, and SLAM copies the
// keys and descriptors into its map points. All descriptors share one length;
// a descriptor of another length throws. A plain value, written by one thread
// and handed over whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace slam {

// The five 32-bit words stored with every descriptor observation. The map
// stores and copies them without interpreting them; SLAM completes the
// direction and the log scale when it attaches the descriptor to a map point.
struct DescriptorObservationKey {
    // Unit viewing direction from the camera centre; all zero when not given.
    std::array<float, 3> direction{};
    // The key point's size (scale), or 0 when the writer has none.
    float size = 0.0f;
    // -1 when not given.
    float logScale = -1.0f;
};

static_assert(sizeof(DescriptorObservationKey) == 20);

class DescriptorObservationStore {
public:
    // One view of a track: its key and its descriptor bytes. In addEntry the
    // pointer is the caller's; from getEntry it points into the store.
    struct View {
        DescriptorObservationKey key;
        const std::uint8_t *descriptor = nullptr;
    };
    using Views = std::array<std::optional<View>, 2>;

    struct Slot {
        bool present = false;
        std::uint64_t observation = 0;
    };
    struct Entry {
        std::array<Slot, 2> views;
    };

    // Appends one observation with a copy of its descriptor and returns its index.
    std::size_t addObservation(const DescriptorObservationKey &key, const std::uint8_t *descriptor,
                               std::size_t length);

    // Appends an entry; each present view becomes an observation. Returns the
    // entry's index.
    std::size_t addEntry(const Views &views, std::size_t length);

    // The entry's views, their descriptors pointing into the store (valid until
    // the store changes). Range-checked.
    Views getEntry(std::size_t index) const;

    // Empties the store; capacity is kept.
    void clear();

    std::size_t descriptorLength() const { return descriptorLength_; }
    std::size_t entryCount() const { return entries_.size(); }
    const std::vector<DescriptorObservationKey> &observations() const { return observations_; }
    const std::vector<std::uint8_t> &descriptorBytes() const { return descriptorBytes_; }
    const std::vector<Entry> &entries() const { return entries_; }
    // Range-checked.
    const std::uint8_t *descriptor(std::size_t observation) const;

private:
    void checkDescriptor(const std::uint8_t *descriptor, std::size_t length) const;

    std::uint64_t descriptorLength_ = 0;
    std::vector<DescriptorObservationKey> observations_;
    // Descriptor k at k * descriptorLength_.
    std::vector<std::uint8_t> descriptorBytes_;
    std::vector<Entry> entries_;
};

} // namespace slam

#endif
