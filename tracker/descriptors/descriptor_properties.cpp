/*
 * Measures how far apart two feature descriptors are and finds the closest of many, for
 * descriptors made of bits and for those made of 32-bit floats. The factories at the end choose
 * between the two concrete classes from the settings. nearest() runs nearestBelow() without a
 * bound; the base class searches call the virtual distance() for each descriptor, while the binary
 * class replaces them with integer loops that can drop a descriptor half way. The searches share
 * one contract: among equal distances the lowest index wins, and no hit gives index -1 with an
 * infinite distance.
 */
#include "tracker/descriptors/descriptor_properties.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "config/parameters.hpp"
#include "util/cpu_features.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Kind = odometry::ParametersSlam::SlamDescriptorType;

int kindOf(const odometry::ParametersSlam &settings) { return settings.slamDescriptorType; }

constexpr float MAX_VIEW_ANGLE_DEGREES = 60.0f;

// Differing bits of two binary descriptors. Inlined into the distance and
// nearest searches below: one copy compiled for the population-count
// instruction, one portable (a library call per word without it).
inline int hamming(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    int bits = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t x;
        std::uint64_t y;
        // Copied rather than read through a cast pointer, because a byte pointer need not be
        // aligned for 8-byte words.
        std::memcpy(&x, a + 8 * w, 8);
        std::memcpy(&y, b + 8 * w, 8);
        bits += __builtin_popcountll(x ^ y);
    }
    return bits;
}

// The first of the descriptors strictly closer than `limit` bits, -1 when
// none is, with its distance in `best` (`limit` when none). ORB's four words
// are unrolled, and a descriptor whose first two words already differ in
// `best` bits or more is dropped unfinished: the bits only add up.
inline std::ptrdiff_t nearestHammingBelow(const std::uint8_t *query, const std::uint8_t *const *descriptors,
                                          std::size_t count, std::size_t words, int limit, int &best) {
    std::ptrdiff_t index = -1;
    // Starting from the limit makes one comparison serve both as the bound and as the running
    // minimum; with a limit of 0 no distance can pass and the index stays -1.
    best = limit;
    if (words != 4) {
        for (std::size_t i = 0; i < count; ++i) {
            const int d = hamming(query, descriptors[i], words);
            if (d < best) {
                best = d;
                index = static_cast<std::ptrdiff_t>(i);
            }
        }
        return index;
    }
    std::uint64_t q[4];
    std::memcpy(q, query, sizeof(q));
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t x[4];
        std::memcpy(x, descriptors[i], sizeof(x));
        int d = __builtin_popcountll(q[0] ^ x[0]) + __builtin_popcountll(q[1] ^ x[1]);
        // With best at 50, a head that differs in 50 bits is dropped: the tail can only keep or
        // raise the count, and an equal distance must not replace the earlier index.
        if (d >= best) continue;
        d += __builtin_popcountll(q[2] ^ x[2]) + __builtin_popcountll(q[3] ^ x[3]);
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return index;
}

// nearestHammingBelow's ORB case over a block of two-word heads and
// two-word tails: the same comparisons in the same order, with a tail read
// only for a head that is close enough.
inline std::ptrdiff_t nearestHammingBelowSplit(const std::uint8_t *query, const std::uint8_t *heads,
                                               const std::uint8_t *tails, std::size_t begin, std::size_t end,
                                               int limit, int &best) {
    std::ptrdiff_t index = -1;
    best = limit;
    std::uint64_t q[4];
    std::memcpy(q, query, sizeof(q));
    for (std::size_t i = begin; i < end; ++i) {
        std::uint64_t x[2];
        // Heads and tails both advance 16 bytes per descriptor, so descriptor 3 starts at byte 48
        // of each array. The index reported is i itself, not i - begin.
        std::memcpy(x, heads + 16 * i, sizeof(x));
        int d = __builtin_popcountll(q[0] ^ x[0]) + __builtin_popcountll(q[1] ^ x[1]);
        if (d >= best) continue;
        std::memcpy(x, tails + 16 * i, sizeof(x));
        d += __builtin_popcountll(q[2] ^ x[0]) + __builtin_popcountll(q[3] ^ x[1]);
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return index;
}

#if defined(__x86_64__) || defined(__i386__)
// The attribute lets the compiler use the popcnt instruction in this function and in the search
// inlined into it. Call it only when hasPopcnt() is true, since a processor without the
// instruction cannot run it.
__attribute__((target("popcnt"))) std::ptrdiff_t
nearestHammingBelowSplitPopcnt(const std::uint8_t *query, const std::uint8_t *heads, const std::uint8_t *tails,
                               std::size_t begin, std::size_t end, int limit, int &best) {
    return nearestHammingBelowSplit(query, heads, tails, begin, end, limit, best);
}

__attribute__((target("popcnt"))) std::ptrdiff_t
nearestHammingBelowPopcnt(const std::uint8_t *query, const std::uint8_t *const *descriptors, std::size_t count,
                          std::size_t words, int limit, int &best) {
    return nearestHammingBelow(query, descriptors, count, words, limit, best);
}

__attribute__((target("popcnt"))) int hammingPopcnt(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    return hamming(a, b, words);
}

bool hasPopcnt() { return util::processorHasPopcnt(); }
#else
// The Popcnt functions do not exist on these processors; the callers leave them out under the same
// preprocessor condition and use the portable ones.
bool hasPopcnt() { return false; }
#endif

// The whole bits below a distance bound: a Hamming distance d is below
// `bound` exactly when d < bitLimit(bound).
int bitLimit(float bound) {
    // Written as a negation so that a NaN bound also ends here; a limit of 0 then matches nothing.
    if (!(bound > 0.0f)) return 0;
    // Catches infinity, which nearest() passes, and other bounds too large for an int, whose
    // conversion would be undefined.
    if (bound >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    // Rounding up keeps the strict comparison exact: a bound of 50.5 becomes 51, so 50 passes and
    // 51 does not, while a bound of 50.0 stays 50 and lets 49 through at most.
    return static_cast<int>(std::ceil(bound));
}

// Hamming distance for the bit descriptors. Each search turns the float bound into whole bits
// once, then compares integers only, and picks the popcnt or the portable loop once per call
// rather than once per descriptor.
class DescriptorsPropertiesBinary : public DescriptorProperties {
public:
    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
#if defined(__x86_64__) || defined(__i386__)
        if (popcnt) return static_cast<float>(hammingPopcnt(a, b, words));
#endif
        return static_cast<float>(hamming(a, b, words));
    }

    float nearestBelow(const std::uint8_t *query, const std::uint8_t *const *descriptors, std::size_t count,
                       std::size_t words, float bound, std::ptrdiff_t &index) const override {
        const int limit = bitLimit(bound);
        int best = 0;
#if defined(__x86_64__) || defined(__i386__)
        index = popcnt ? nearestHammingBelowPopcnt(query, descriptors, count, words, limit, best)
                       : nearestHammingBelow(query, descriptors, count, words, limit, best);
#else
        index = nearestHammingBelow(query, descriptors, count, words, limit, best);
#endif
        // Without a hit `best` still holds the limit, which is no measured distance, so infinity
        // is returned instead.
        return index < 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(best);
    }

    float nearestBelowInBlock(const std::uint8_t *query, const DescriptorBlock &block, std::size_t begin,
                              std::size_t end, float bound, std::ptrdiff_t &index) const override {
        // The split loop is written for two head words and two tail words only. Other layouts go
        // to the base class, which joins the parts and measures them with distance().
        // blockHeadWords() must keep answering 2 for four words, or blocks built from its answer
        // lose the fast path.
        if (block.words != 4 || block.headWords != 2) {
            return DescriptorProperties::nearestBelowInBlock(query, block, begin, end, bound, index);
        }
        const int limit = bitLimit(bound);
        int best = 0;
#if defined(__x86_64__) || defined(__i386__)
        index = popcnt ? nearestHammingBelowSplitPopcnt(query, block.heads, block.tails, begin, end, limit, best)
                       : nearestHammingBelowSplit(query, block.heads, block.tails, begin, end, limit, best);
#else
        index = nearestHammingBelowSplit(query, block.heads, block.tails, begin, end, limit, best);
#endif
        return index < 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(best);
    }

    // ORB's first two words already rule out almost every far descriptor.
    std::size_t blockHeadWords(std::size_t words) const override { return words == 4 ? 2 : words; }

    float maxViewAngleDegrees() const override { return MAX_VIEW_ANGLE_DEGREES; }

    float maxDistance(std::size_t descriptorBytes, float ratio) const override {
        // The ratio is a share of all the bits: 32 bytes hold 256 bits, so a ratio of 0.25 allows
        // a distance of 64.
        return static_cast<float>(descriptorBytes * 8) * ratio;
    }

private:
    // Asked once per object, at construction; the value never changes afterwards, so concurrent
    // searches can read it without locking.
    const bool popcnt = hasPopcnt();
};

class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary {
public:
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam &settings)
        : settings(settings) {}

    // Read from the settings on each call, not copied at construction. A scale factor of 1.2 gives
    // a ratio of 2.4.
    float maxScaleRatio() const override { return 2.0f * settings.orbScaleFactor; }
    std::size_t descriptorBytes() const override { return 32; }

private:
    const odometry::ParametersSlam &settings;
};

// Squared Euclidean distance for the float descriptors. The settings are read in the constructor
// only; length and scale are fixed from then on, and the searches are the ones inherited from the
// base class.
class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam &settings) {
        const int kind = kindOf(settings);
        TERVALO_CHECK(kind <= int(Kind::ONNX));
        // Tested before the check for a positive kind, so that an ORB kind of value 0 would still
        // get this message and not a bare failed check.
        if (kind == int(Kind::ORB) || kind == int(Kind::OPENCV_ORB)) {
            util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
        }
        TERVALO_CHECK(kind > 0);
        // Lengths are in bytes: 1024 bytes are 256 floats, 512 bytes are 128.
        length = (kind == int(Kind::FLOAT256) || kind == int(Kind::ONNX)) ? 1024 : 512;
        // Converts a normalised ratio to a squared distance in maxDistance(): a ratio of 0.5 means
        // 3 for most kinds but 500000 for OPENCV_SIFT.
        scale = kind == int(Kind::OPENCV_SIFT) ? 1000000.0f : 6.0f;
    }

    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        float sum = 0.0f;
        // Each 8-byte word holds two floats, so 64 words give 128 terms. No square root is taken,
        // so bounds compared with the result must be squared distances too. One NaN element makes
        // the whole sum NaN, which the searches never select.
        for (std::size_t i = 0; i < 2 * words; ++i) {
            float x;
            float y;
            std::memcpy(&x, a + 4 * i, 4);
            std::memcpy(&y, b + 4 * i, 4);
            const float d = x - y;
            sum += d * d;
        }
        return sum;
    }

    float maxViewAngleDegrees() const override { return MAX_VIEW_ANGLE_DEGREES; }
    float maxScaleRatio() const override { return 10.0f; }
    float maxDistance(std::size_t, float ratio) const override { return ratio * scale; }
    std::size_t descriptorBytes() const override { return length; }

private:
    std::uint16_t length = 0;
    float scale = 0.0f;
};

} // namespace

float DescriptorProperties::nearest(const std::uint8_t *query, const std::uint8_t *const *descriptors,
                                    std::size_t count, std::size_t words, std::ptrdiff_t &index) const {
    // The comparison below the bound is strict, so even here a descriptor at infinite distance is
    // not a hit.
    return nearestBelow(query, descriptors, count, words, std::numeric_limits<float>::infinity(), index);
}

float DescriptorProperties::nearestBelow(const std::uint8_t *query, const std::uint8_t *const *descriptors,
                                         std::size_t count, std::size_t words, float bound,
                                         std::ptrdiff_t &index) const {
    float best = bound;
    index = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const float d = distance(query, descriptors[i], words);
        // False for a NaN distance, and for any distance when the bound is NaN, so neither can
        // yield an index.
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return index < 0 ? std::numeric_limits<float>::infinity() : best;
}

float DescriptorProperties::nearestBelowInBlock(const std::uint8_t *query, const DescriptorBlock &block,
                                                std::size_t begin, std::size_t end, float bound,
                                                std::ptrdiff_t &index) const {
    // Strides within the two arrays: with 4 words and 2 head words both are 16 bytes. headWords
    // must not exceed words, because the subtraction is unsigned and would wrap.
    const std::size_t headBytes = 8 * block.headWords;
    const std::size_t tailBytes = 8 * (block.words - block.headWords);
    std::vector<std::uint8_t> joined(headBytes + tailBytes);
    float best = bound;
    index = -1;
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t *descriptor = block.heads + i * headBytes;
        // distance() needs contiguous bytes, so a split descriptor is joined in the buffer first.
        // With no tail the descriptors already lie whole in the heads and are measured in place.
        if (tailBytes > 0) {
            // An empty head may come with a null `heads`, and memcpy must not be given a null
            // pointer even for zero bytes.
            if (headBytes > 0) std::memcpy(joined.data(), descriptor, headBytes);
            std::memcpy(joined.data() + headBytes, block.tails + i * tailBytes, tailBytes);
            descriptor = joined.data();
        }
        const float d = distance(query, descriptor, block.words);
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return index < 0 ? std::numeric_limits<float>::infinity() : best;
}

std::unique_ptr<DescriptorProperties>
DescriptorProperties::create(const odometry::ParametersSlam &settings) {
    const int kind = kindOf(settings);
    // The range is checked before dispatch, so a value outside it fails here and does not fall
    // through to the float class.
    TERVALO_CHECK(kind >= 0 && kind <= int(Kind::ONNX));
    if (kind == int(Kind::ORB) || kind == int(Kind::OPENCV_ORB)) return createOrb(settings);
    return createFloat32(settings);
}

std::unique_ptr<DescriptorProperties>
DescriptorProperties::createOrb(const odometry::ParametersSlam &settings) {
    return std::make_unique<DescriptorsPropertiesORB>(settings);
}

std::unique_ptr<DescriptorProperties>
DescriptorProperties::createFloat32(const odometry::ParametersSlam &settings) {
    return std::make_unique<DescriptorsPropertiesFloat32>(settings);
}

} // namespace slam
