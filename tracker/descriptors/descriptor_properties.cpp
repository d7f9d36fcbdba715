#include "tracker/descriptors/descriptor_properties.hpp"

#include <cstring>
#include <limits>

#include "config/parameters.hpp"
#include "util/cpu_features.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Kind = odometry::ParametersSlam::SlamDescriptorType;

int kindOf(const odometry::ParametersSlam &settings) { return settings.slamDescriptorType; }

constexpr float MAX_VIEW_ANGLE_DEGREES = 60.0f;

// Differing bits of two binary descriptors. Inlined into both nearest
// searches below: one compiled for the population-count instruction, one
// portable (a library call per word without it).
inline int hamming(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    int bits = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + 8 * w, 8);
        std::memcpy(&y, b + 8 * w, 8);
        bits += __builtin_popcountll(x ^ y);
    }
    return bits;
}

inline std::ptrdiff_t nearestHamming(const std::uint8_t *query, const std::uint8_t *const *descriptors,
                                     std::size_t count, std::size_t words, int &best) {
    std::ptrdiff_t index = -1;
    best = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < count; ++i) {
        const int d = hamming(query, descriptors[i], words);
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return index;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) std::ptrdiff_t
nearestHammingPopcnt(const std::uint8_t *query, const std::uint8_t *const *descriptors, std::size_t count,
                     std::size_t words, int &best) {
    return nearestHamming(query, descriptors, count, words, best);
}

bool hasPopcnt() { return util::processorHasPopcnt(); }
#endif

class DescriptorsPropertiesBinary : public DescriptorProperties {
public:
    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        return static_cast<float>(hamming(a, b, words));
    }

    float nearest(const std::uint8_t *query, const std::uint8_t *const *descriptors, std::size_t count,
                  std::size_t words, std::ptrdiff_t &index) const override {
        int best = 0;
#if defined(__x86_64__) || defined(__i386__)
        static const bool popcnt = hasPopcnt();
        index = popcnt ? nearestHammingPopcnt(query, descriptors, count, words, best)
                       : nearestHamming(query, descriptors, count, words, best);
#else
        index = nearestHamming(query, descriptors, count, words, best);
#endif
        return index < 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(best);
    }

    float maxViewAngleDegrees() const override { return MAX_VIEW_ANGLE_DEGREES; }

    float maxDistance(std::size_t descriptorBytes, float ratio) const override {
        return static_cast<float>(descriptorBytes * 8) * ratio;
    }
};

class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary {
public:
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam &settings)
        : settings(settings) {}

    float maxScaleRatio() const override { return 2.0f * settings.orbScaleFactor; }
    std::size_t descriptorBytes() const override { return 32; }

private:
    const odometry::ParametersSlam &settings;
};

class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam &settings) {
        const int kind = kindOf(settings);
        TERVALO_CHECK(kind <= int(Kind::ONNX));
        if (kind == int(Kind::ORB) || kind == int(Kind::OPENCV_ORB)) {
            util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
        }
        TERVALO_CHECK(kind > 0);
        length = (kind == int(Kind::FLOAT256) || kind == int(Kind::ONNX)) ? 1024 : 512;
        scale = kind == int(Kind::OPENCV_SIFT) ? 1000000.0f : 6.0f;
    }

    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        float sum = 0.0f;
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
    float best = std::numeric_limits<float>::infinity();
    index = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const float d = distance(query, descriptors[i], words);
        if (d < best) {
            best = d;
            index = static_cast<std::ptrdiff_t>(i);
        }
    }
    return best;
}

std::unique_ptr<DescriptorProperties>
DescriptorProperties::create(const odometry::ParametersSlam &settings) {
    const int kind = kindOf(settings);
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
