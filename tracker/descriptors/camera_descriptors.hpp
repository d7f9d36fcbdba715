#ifndef TERVALO_TRACKER_CAMERA_DESCRIPTORS_HPP
#define TERVALO_TRACKER_CAMERA_DESCRIPTORS_HPP

// CameraDescriptors: the keypoints of one camera image, each with zero or more
// descriptors of one common length. Descriptors are appended to the last
// keypoint only, so the descriptors of a keypoint are contiguous; reading all
// keypoints in order and each keypoint's range in order visits descriptors in
// insertion order (the order the matchers rely on). A plain value: the
// detector that fills it owns it, then it is copied or handed over whole.
// Not thread-safe: one writer, readers after hand-over.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace slam {

class CameraDescriptors {
public:
    struct OptionalValue {
        bool present = false;
        float value = 0.0f;
    };

    // 32 bytes: x, y (level-0 pixels), then three optional values. The own ORB
    // detector sets only x and y; the OpenCV detectors set all.
    struct KeyPoint {
        float x = 0.0f;
        float y = 0.0f;
        OptionalValue response;
        // Pixels.
        OptionalValue size;
        // Degrees.
        OptionalValue angle;
    };

    // One descriptor of a keypoint. ORB stores (octave, angle as float bits)
    // in the two integers, other kinds (0, 0).
    struct Observation {
        std::int32_t first = 0;
        std::int32_t second = 0;
        const std::uint8_t *descriptor = nullptr;
        std::size_t length = 0;
    };

    using Pair = std::pair<std::int32_t, std::int32_t>;

    class ObservationIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Observation;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Observation;

        ObservationIterator() = default;
        ObservationIterator(const Pair *pairs, const std::uint8_t *bytes, std::size_t length,
                            std::size_t position)
            : pairs_(pairs), bytes_(bytes), length_(length), position_(position) {}

        Observation operator*() const {
            Observation observation;
            if (pairs_ != nullptr) {
                observation.first = pairs_[position_].first;
                observation.second = pairs_[position_].second;
            }
            observation.descriptor = bytes_ + position_ * length_;
            observation.length = length_;
            return observation;
        }
        ObservationIterator &operator++() {
            ++position_;
            return *this;
        }
        ObservationIterator operator++(int) {
            ObservationIterator previous = *this;
            ++position_;
            return previous;
        }
        bool operator==(const ObservationIterator &other) const {
            return position_ == other.position_ && bytes_ == other.bytes_;
        }

    private:
        // Pair and bytes of the keypoint's first descriptor.
        const Pair *pairs_ = nullptr;
        const std::uint8_t *bytes_ = nullptr;
        std::size_t length_ = 0;
        std::size_t position_ = 0;
    };

    // The descriptors of one keypoint; valid until the store changes.
    class ObservationRange {
    public:
        ObservationRange(ObservationIterator begin, ObservationIterator end, std::size_t count)
            : begin_(begin), end_(end), count_(count) {}
        ObservationIterator begin() const { return begin_; }
        ObservationIterator end() const { return end_; }
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        // Range-checked.
        Observation at(std::size_t position) const;

    private:
        ObservationIterator begin_;
        ObservationIterator end_;
        std::size_t count_;
    };

    // Appends a keypoint without descriptors.
    void addKeyPoint(const KeyPoint &keyPoint);

    // Appends a descriptor to the last keypoint. The first descriptor fixes the
    // store's length; a descriptor of another length, or of length 0, throws.
    void addDescriptor(const std::uint8_t *bytes, std::size_t length, std::int32_t first,
                       std::int32_t second);
    void addDescriptor(const std::uint8_t *bytes, std::size_t length) {
        addDescriptor(bytes, length, 0, 0);
    }

    // Empties the store (length back to 0); capacity is kept.
    void clear();

    // Becomes a copy of the other store (capacity reused).
    void assign(const CameraDescriptors &other);

    // Appends keypoint `index` of the other store with all its descriptors and
    // returns how many descriptors were copied. Range-checked.
    std::size_t appendKeyPoint(const CameraDescriptors &other, std::size_t index);

    // Range-checked.
    const KeyPoint &getKeyPoint(std::size_t index) const { return keyPoints_.at(index); }
    ObservationRange getObservations(std::size_t index) const;

    // Number of keypoints.
    std::size_t size() const { return keyPoints_.size(); }
    // Bytes per descriptor; 0 while the store holds none.
    std::size_t descriptorLength() const { return descriptorLength_; }
    // Number of descriptors over all keypoints.
    std::size_t descriptorCount() const { return pairs_.size(); }

    // ORB keeps the angle in degrees as the bits of a float in the second integer.
    static std::int32_t angleToPairValue(float degrees);
    static float pairValueToAngle(std::int32_t value);

private:
    void checkLength(std::size_t length) const;
    void appendDescriptorOf(const CameraDescriptors &source, std::size_t descriptor);

    std::uint64_t descriptorLength_ = 0;
    std::vector<KeyPoint> keyPoints_;
    // One per descriptor.
    std::vector<Pair> pairs_;
    // Descriptor d at d * descriptorLength_.
    std::vector<std::uint8_t> descriptorBytes_;
    // Per keypoint: its first descriptor and its number of descriptors.
    std::vector<std::uint64_t> firstDescriptor_;
    std::vector<std::uint64_t> descriptorCounts_;
};

static_assert(sizeof(CameraDescriptors::KeyPoint) == 32);

} // namespace slam

#endif
