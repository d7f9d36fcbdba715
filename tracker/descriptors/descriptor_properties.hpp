#ifndef TERVALO_TRACKER_DESCRIPTOR_PROPERTIES_HPP
#define TERVALO_TRACKER_DESCRIPTOR_PROPERTIES_HPP

// slam::DescriptorProperties: what a descriptor kind (slamDescriptorType)
// means for matching: its length, its distance and the limits of the SLAM
// searches. Binary ORB descriptors use the Hamming distance, float
// descriptors the squared Euclidean one. Immutable after creation; any
// thread. Keeps a reference to the SLAM settings, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

// Descriptors laid out for a scan: the first `headWords` words of every
// descriptor one after another at `heads`, the other words of every
// descriptor one after another at `tails`. A scan that drops most
// descriptors on their first words then reads far less memory.
struct DescriptorBlock {
    const std::uint8_t *heads = nullptr;
    const std::uint8_t *tails = nullptr;
    std::size_t words = 0;
    std::size_t headWords = 0;
};

class DescriptorProperties {
public:
    virtual ~DescriptorProperties() = default;

    // Distance of two descriptors of `words` 8-byte words: the number of
    // differing bits (binary kinds) or the sum of squared differences of the
    // 2 * words floats (float kinds).
    virtual float distance(const std::uint8_t *a, const std::uint8_t *b,
                           std::size_t words) const = 0;
    // The smallest distance from `query` to the `count` descriptors, and in
    // `index` the first descriptor at that distance (-1, with an infinite
    // distance, when there is none or every distance is NaN). The binary
    // kinds use the processor's population count when it has one. Through
    // nearestBelow with no bound.
    float nearest(const std::uint8_t *query, const std::uint8_t *const *descriptors, std::size_t count,
                  std::size_t words, std::ptrdiff_t &index) const;
    // As nearest, but only descriptors strictly closer than `bound` count:
    // the same answer as nearest when its distance is below `bound`, else -1
    // with an infinite distance. A search that keeps only close matches
    // stops measuring a descriptor once it is known to be too far.
    virtual float nearestBelow(const std::uint8_t *query, const std::uint8_t *const *descriptors,
                               std::size_t count, std::size_t words, float bound, std::ptrdiff_t &index) const;
    // As nearestBelow, over the block's descriptors begin..end - 1, with
    // `index` counted from the block's start.
    virtual float nearestBelowInBlock(const std::uint8_t *query, const DescriptorBlock &block, std::size_t begin,
                                      std::size_t end, float bound, std::ptrdiff_t &index) const;
    // The words of a `words`-word descriptor a block keeps in its heads.
    virtual std::size_t blockHeadWords(std::size_t words) const { return words; }
    virtual float maxViewAngleDegrees() const = 0;
    virtual float maxScaleRatio() const = 0;
    // The absolute distance of a normalised distance `ratio` for descriptors
    // of `descriptorBytes` bytes.
    virtual float maxDistance(std::size_t descriptorBytes, float ratio) const = 0;
    virtual std::size_t descriptorBytes() const = 0;

    // By slamDescriptorType: ORB for the two ORB kinds, float for the others
    // (an unknown kind is an internal consistency error).
    static std::unique_ptr<DescriptorProperties> create(const odometry::ParametersSlam &settings);
    // The binary ORB properties, whatever the kind.
    static std::unique_ptr<DescriptorProperties>
    createOrb(const odometry::ParametersSlam &settings);
    // The float properties of the kind; fails for the ORB kinds with
    // "DescriptorsPropertiesFloat32 does not support ORB".
    static std::unique_ptr<DescriptorProperties>
    createFloat32(const odometry::ParametersSlam &settings);
};

} // namespace slam

#endif
