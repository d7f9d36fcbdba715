/*
 * Turns the raw bytes of one recorded scan into timed points in a `LidarSample`. The model's
 * record size gives the number of whole records, and one loop reads each at that model's byte
 * offsets, dropping or padding points as the model needs. Appending a point also raises the
 * sample's end time. The two RoboSense models get their times adjusted after the loop, because
 * that needs the collected points.
 */
#include "replay/lidar_data.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "util/error.hpp"

namespace odometry {
namespace {

static_assert(std::endian::native == std::endian::little,
              "recorded lidar records are little-endian and read in place");

// The values are matched against the plain `int` model code. A new model needs a case both in
// `lidarRecordSize` and in the decoding loop.
enum LidarModel {
    LIVOX_MID70 = 0,
    OUSTER_OS0_64 = 1,
    HESAI_XT32 = 2,
    ROBOSENSE_M1 = 3,
    ROBOSENSE_M1_XYZIRT = 4
};

constexpr unsigned HESAI_RINGS = 32;

// Copies the bytes out because a field can be misaligned: the 23-byte record has a double at
// offset 15. Bounds are not checked, so offset plus size must stay within the record.
template <typename T> T field(const char *record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

util::LidarPoint xyzPoint(const char *record) {
    util::LidarPoint point;
    point.x = field<float>(record, 0);
    point.y = field<float>(record, 4);
    point.z = field<float>(record, 8);
    point.valid = true;
    return point;
}

// Moves every point time and the end time by the offset.
void shiftTimes(util::LidarSample &sample, double offset) {
    for (util::LidarPoint &point : sample.points) point.time += offset;
    sample.endTime += offset;
}

} // namespace

std::size_t lidarRecordSize(int model) {
    switch (model) {
    case LIVOX_MID70:
        return 19;
    case OUSTER_OS0_64:
        return 48;
    case HESAI_XT32:
        return 48;
    case ROBOSENSE_M1:
        return 32;
    case ROBOSENSE_M1_XYZIRT:
        return 23;
    default:
        util::throwError("Unknown lidar model code %d.", model);
    }
}

void decodeLidarScan(const std::string &content, int model, double lineTime, double timeOffset,
                     const std::string &source, util::LidarSample &sample) {
    // Looked up before the sample is touched, so an unknown model throws and leaves the old
    // contents in place.
    const std::size_t recordSize = lidarRecordSize(model);
    const std::size_t count = content.size() / recordSize;
    sample.model = model;
    sample.time = lineTime;
    sample.endTime = 0;
    sample.points.clear();
    sample.points.reserve(count);
    auto append = [&sample](const util::LidarPoint &point) {
        sample.points.push_back(point);
        sample.endTime = std::max(sample.endTime, point.time);
    };

    // Hesai: rings 0..31 come in order; missing rings are filled with invalid points.
    unsigned ring = 0;
    double previousTime = lineTime;
    std::size_t badRings = 0;

    for (std::size_t i = 0; i < count; ++i) {
        const char *record = content.data() + i * recordSize;
        util::LidarPoint point = xyzPoint(record);
        switch (model) {
        case LIVOX_MID70:
            // Nanoseconds after the line time: 50,000,000 puts the point 0.05 s after it.
            point.time = lineTime + field<std::uint32_t>(record, 12) / 1e9;
            point.reflectivity = static_cast<float>(field<std::uint8_t>(record, 16));
            append(point);
            break;
        case OUSTER_OS0_64:
            if (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f) break;
            point.intensity = field<float>(record, 16);
            point.time = lineTime + field<std::uint32_t>(record, 20) / 1e9;
            point.reflectivity = static_cast<float>(field<std::uint16_t>(record, 24));
            append(point);
            break;
        case HESAI_XT32: {
            const unsigned recordRing = field<std::uint16_t>(record, 32);
            // Such a ring is never reached by the filling below, which would never end.
            if (recordRing >= HESAI_RINGS) {
                ++badRings;
                break;
            }
            // With ring 30 expected and a record of ring 1, points for 30, 31 and 0 are added
            // first. They take the previous record's time, or the line time before the first
            // record.
            while (ring != recordRing) {
                util::LidarPoint missing;
                missing.time = previousTime;
                append(missing);
                ring = (ring + 1) % HESAI_RINGS;
            }
            point.intensity = field<float>(record, 16);
            point.time = field<double>(record, 24);
            append(point);
            ring = (ring + 1) % HESAI_RINGS;
            previousTime = point.time;
            break;
        }
        case ROBOSENSE_M1:
            point.intensity = field<float>(record, 16);
            if (point.intensity == 0.0f) break;
            point.time = field<double>(record, 24);
            append(point);
            break;
        case ROBOSENSE_M1_XYZIRT:
            point.intensity = static_cast<float>(field<std::uint8_t>(record, 12));
            if (point.intensity == 0.0f) break;
            point.time = field<double>(record, 15);
            append(point);
            break;
        }
    }

    if (badRings > 0) {
        util::warn("Skipped %zu lidar record(s) with a ring index above %u in %s.", badRings,
                   HESAI_RINGS - 1, source.c_str());
    }
    if (sample.points.empty()) return;
    if (model == ROBOSENSE_M1) {
        // The first point lands on the line time and the spacing stays: a first time of 1000.5 on
        // a line at 20.0 moves all times by -980.5.
        shiftTimes(sample, lineTime - sample.points.front().time);
    } else if (model == ROBOSENSE_M1_XYZIRT) {
        // The first record need not be the earliest, so the minimum is searched for; it replaces
        // the line time as the sample's time.
        double first = sample.points.front().time;
        for (const util::LidarPoint &point : sample.points) first = std::min(first, point.time);
        sample.time = first;
        if (timeOffset != 0.0) {
            // `shiftTimes` does not touch `sample.time`, so it is moved here by the same amount.
            sample.time += timeOffset;
            shiftTimes(sample, timeOffset);
        }
    }
}

} // namespace odometry
