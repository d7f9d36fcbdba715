#ifndef TERVALO_REPLAY_FREAK_RECORD_HPP
#define TERVALO_REPLAY_FREAK_RECORD_HPP

// Reading the FREAK descriptor files of a recording: their numbered names,
// their size limit and the fields of their binary records (unaligned,
// little-endian as written on the recording machine). Every record layout
// starts with the descriptor bytes, then x, y and a third value as floats.
// Free functions: any thread.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "tracker/frame/freak_descriptor_feature.hpp"

namespace odometry {

// Far more than the descriptors of one frame.
constexpr std::size_t MAX_FREAK_FILE_BYTES = std::size_t{64} << 20;

inline float freakRecordFloat(const char *record, std::size_t offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// <prefix><camera + 1>/<line counter, 8 digits>.bin
inline std::string numberedFreakFile(const char *prefix, std::size_t camera, std::size_t counter) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s%zu/%08zu.bin", prefix, camera + 1, counter);
    return name;
}

// The fields every layout has; scale and extra keep their defaults.
inline FreakDescriptorFeature freakRecordFeature(const char *record) {
    FreakDescriptorFeature feature;
    std::memcpy(feature.descriptor.data(), record, FreakDescriptorFeature::DESCRIPTOR_BYTES);
    feature.x = freakRecordFloat(record, 64);
    feature.y = freakRecordFloat(record, 68);
    feature.attribute = freakRecordFloat(record, 72);
    return feature;
}

// Calls take(record) for each whole record of `size` bytes in `content`; a
// shorter tail is ignored.
template <class Take>
void forEachFreakRecord(const std::string &content, std::size_t size, Take &&take) {
    for (std::size_t offset = 0; offset + size <= content.size(); offset += size) {
        take(content.data() + offset);
    }
}

} // namespace odometry

#endif
