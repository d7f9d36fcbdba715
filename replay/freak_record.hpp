#ifndef TERVALO_REPLAY_FREAK_RECORD_HPP
#define TERVALO_REPLAY_FREAK_RECORD_HPP

// Reading fields of the FREAK descriptor files' binary records (unaligned,
// little-endian as written on the recording machine). Free functions: any
// thread.

#include <cstddef>
#include <cstring>

namespace odometry {

inline float freakRecordFloat(const char *record, std::size_t offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

} // namespace odometry

#endif
