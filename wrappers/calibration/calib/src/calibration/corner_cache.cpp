/*
 * Stores corner detections and initial target poses in binary files and reads them back only if
 * they fit the dataset and the target. Writers build the whole content in memory before it
 * replaces the file. Readers go through CacheReader, which bounds each count by the bytes left,
 * and then check keys, ids and values. The format has no field names, so each reader must take the
 * fields in exactly the order and width its writer used. A file that cannot be opened just gives
 * false, while a damaged one also gives a warning and leaves the output maps empty.
 */
#include "calib/calibration/corner_cache.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>

#include "util/error.hpp"
#include "util/file_system.hpp"

namespace calib {
namespace {

// Values are copied to and from the files as raw memory, with no conversion of byte order.
static_assert(std::endian::native == std::endian::little, "the cache files are little-endian");

// Writes the object's own bytes, so T must be a plain value without pointers. Keys and poses are
// written field by field, which keeps padding out of the file.
template <typename T>
void writeValue(std::ostream &out, const T &value) {
    out.write(reinterpret_cast<const char *>(&value), sizeof(T));
}

// The 64-bit count comes first, also for an empty list, because CacheReader::block expects it.
template <typename T>
void writeBlock(std::ostream &out, const std::vector<T> &values) {
    writeValue(out, static_cast<std::uint64_t>(values.size()));
    if (!values.empty()) {
        out.write(reinterpret_cast<const char *>(values.data()),
                  static_cast<std::streamsize>(values.size() * sizeof(T)));
    }
}

// Reads values while keeping count of the bytes left, so that no count in
// the file can ask for more memory than the file could fill.
class CacheReader {
public:
    // Measures from the current position to the end and then returns, so a reader can start in the
    // middle of a stream. If the stream cannot tell its position, the rest counts as 0 and any
    // read of a value fails.
    explicit CacheReader(std::istream &in) : in_(in) {
        const std::streampos start = in_.tellg();
        in_.seekg(0, std::ios::end);
        const std::streampos end = in_.tellg();
        in_.seekg(start);
        remaining_ = start >= 0 && end >= start ? static_cast<std::uint64_t>(end - start) : 0;
    }

    // Asks for nothing beyond the measured rest. After a false return the output may be partly
    // filled and must not be used.
    bool bytes(void *data, std::uint64_t size) {
        if (size > remaining_) return false;
        in_.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
        if (static_cast<std::uint64_t>(in_.gcount()) != size) return false;
        remaining_ -= size;
        return true;
    }

    template <typename T>
    bool value(T &out) {
        return bytes(&out, sizeof(T));
    }

    // A count of elements of `elementSize` bytes that the rest of the file can hold.
    bool count(std::uint64_t &n, std::uint64_t elementSize) {
        // Reading n has already taken its 8 bytes off the rest. Dividing, rather than multiplying
        // n by the size, cannot overflow: with 40 bytes left and 16-byte elements, n may be at
        // most 2.
        return value(n) && n <= remaining_ / elementSize;
    }

    template <typename T>
    bool block(std::vector<T> &values) {
        std::uint64_t n = 0;
        if (!count(n, sizeof(T))) return false;
        values.resize(n);
        // The product cannot overflow, since count has just shown that it fits in the rest of the
        // file.
        return n == 0 || bytes(values.data(), n * sizeof(T));
    }

private:
    std::istream &in_;
    std::uint64_t remaining_;
};

// Counterpart of serializeCornerVector: a count, then x and y as doubles, 16 bytes a point.
bool readPoints(CacheReader &reader, std::vector<Eigen::Vector2d> &points) {
    std::uint64_t n = 0;
    if (!reader.count(n, 2 * sizeof(double))) return false;
    points.resize(n);
    for (Eigen::Vector2d &point : points) {
        if (!reader.value(point.x()) || !reader.value(point.y())) return false;
    }
    return true;
}

bool readKey(CacheReader &reader, FrameCameraKey &key) {
    return reader.value(key.frame_time) && reader.value(key.camera_index);
}

// Whether a key names a frame and camera of the dataset.
bool keyFits(const FrameCameraKey &key, const VioDataset &dataset, std::string &problem) {
    // The binary search needs the dataset's frame times in ascending order.
    const std::vector<std::int64_t> &frames = dataset.frame_timestamps();
    if (!std::binary_search(frames.begin(), frames.end(), key.frame_time)) {
        problem = "frame time " + std::to_string(key.frame_time) + " is not in the dataset";
        return false;
    }
    if (key.camera_index >= dataset.camera_count()) {
        problem = "camera " + std::to_string(key.camera_index) + " is not in the dataset";
        return false;
    }
    return true;
}

// The three lists belong together by index, so their lengths are compared before the loop uses one
// index for all of them. Ids must lie in 0 to cornerCount - 1.
bool detectionFits(const CornerDetection &detection, std::size_t cornerCount, std::string &problem) {
    if (detection.corner_ids.size() != detection.corners.size() ||
        detection.corner_radii.size() != detection.corners.size()) {
        problem = "an entry's lists differ in length";
        return false;
    }
    for (std::size_t i = 0; i < detection.corners.size(); ++i) {
        const int id = detection.corner_ids[i];
        if (id < 0 || static_cast<std::size_t>(id) >= cornerCount) {
            problem = "corner id " + std::to_string(id) + " is not on the target";
            return false;
        }
        if (!detection.corners[i].allFinite() || !std::isfinite(detection.corner_radii[i])) {
            problem = "an entry holds a value that is not a number";
            return false;
        }
    }
    return true;
}

// Checks what a well-formed file can still get wrong, such as a cache made for another dataset or
// target. It stops at the first misfit and leaves its description in problem.
bool mapFits(const CornerMap &map, const VioDataset &dataset, const CalibrationPattern &pattern,
             std::string &problem) {
    for (const auto &[key, detection] : map) {
        if (!keyFits(key, dataset, problem) ||
            !detectionFits(detection, pattern.corner_points.size(), problem)) {
            return false;
        }
    }
    return true;
}

// A failed write raises an error, unlike an unusable file on reading, which only leads to a
// warning.
void replaceFile(const std::string &path, const std::ostringstream &content) {
    if (!util::replaceFileContent(path, content.str())) {
        util::throwReportedError("Failed to write %s", path.c_str());
    }
}

void warnIgnored(const std::string &path, const std::string &problem) {
    util::warn("Ignoring %s (%s); computing it again.", path.c_str(), problem.c_str());
}

bool readPose(CacheReader &reader, InitialTargetPose &pose) {
    Eigen::Vector3d translation;
    Eigen::Quaterniond rotation;
    std::uint64_t inliers = 0;
    for (int i = 0; i < 3; ++i) {
        if (!reader.value(translation(i))) return false;
    }
    // The order x, y, z, w is the one writeInitialPoseCache uses. The Quaterniond constructor
    // takes w first, so the parts are filled in by name.
    for (double *c : {&rotation.x(), &rotation.y(), &rotation.z(), &rotation.w()}) {
        if (!reader.value(*c)) return false;
    }
    if (!reader.value(inliers) || !readPoints(reader, pose.reprojections)) return false;
    // A cached rotation is written unit length; anything else is damage.
    if (!translation.allFinite() || !rotation.coeffs().allFinite() ||
        !(std::abs(rotation.norm() - 1.0) < 1e-6)) {
        return false;
    }
    // The transform is built only from finite values and a rotation whose length is within 1e-6 of
    // 1; a length of 1.00001 is refused.
    pose.camera_to_target = lie::SE3(rotation, translation);
    pose.inlier_count = static_cast<std::size_t>(inliers);
    return true;
}

} // namespace

void serializeCornerVector(std::ostream &out, const std::vector<Eigen::Vector2d> &points) {
    writeValue(out, static_cast<std::uint64_t>(points.size()));
    for (const Eigen::Vector2d &point : points) {
        writeValue(out, point.x());
        writeValue(out, point.y());
    }
}

void serializeCornerMap(std::ostream &out, const CornerMap &map) {
    writeValue(out, static_cast<std::uint64_t>(map.size()));
    for (const auto &[key, detection] : map) {
        writeValue(out, key.frame_time);
        writeValue(out, key.camera_index);
        serializeCornerVector(out, detection.corners);
        writeBlock(out, detection.corner_ids);
        writeBlock(out, detection.corner_radii);
    }
}

// Each call starts a new reader at the stream's current position and stops right after its own
// map. Two calls in a row therefore read two maps stored one behind the other.
bool loadCornerMap(std::istream &in, CornerMap &map, std::string &problem) {
    map.clear();
    CacheReader reader(in);
    // The smallest entry is a key and three zero counts.
    constexpr std::uint64_t SMALLEST_ENTRY = 40;
    std::uint64_t count = 0;
    // A key takes 16 bytes and three counts take 24, together 40. With 100 bytes left, a count
    // above 2 is refused before any entry is read.
    if (!reader.count(count, SMALLEST_ENTRY)) {
        problem = "the entry count does not fit the file";
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        FrameCameraKey key;
        CornerDetection detection;
        if (!readKey(reader, key) || !readPoints(reader, detection.corners) ||
            !reader.block(detection.corner_ids) || !reader.block(detection.corner_radii)) {
            problem = "the file ends inside entry " + std::to_string(i);
            return false;
        }
        // If a key occurs twice, the first entry stays and the later one is dropped.
        map.emplace(key, std::move(detection));
    }
    return true;
}

void writeCornerCache(const std::string &path, const CornerMap &detected, const CornerMap &rejected) {
    std::ostringstream content;
    serializeCornerMap(content, detected);
    serializeCornerMap(content, rejected);
    replaceFile(path, content);
}

bool readCornerCache(const std::string &path, const VioDataset &dataset,
                     const CalibrationPattern &pattern, CornerMap &detected, CornerMap &rejected) {
    detected.clear();
    rejected.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string problem;
    // The detected map must be loaded first, as writeCornerCache puts it first. The checks against
    // the dataset and target run only once both maps have been read.
    const bool valid = loadCornerMap(in, detected, problem) && loadCornerMap(in, rejected, problem) &&
                       mapFits(detected, dataset, pattern, problem) &&
                       mapFits(rejected, dataset, pattern, problem);
    if (!valid) {
        warnIgnored(path, problem);
        detected.clear();
        rejected.clear();
    }
    return valid;
}

void writeInitialPoseCache(const std::string &path, const InitialPoseMap &poses) {
    std::ostringstream content;
    writeValue(content, static_cast<std::uint64_t>(poses.size()));
    for (const auto &[key, pose] : poses) {
        writeValue(content, key.frame_time);
        writeValue(content, key.camera_index);
        const Eigen::Vector3d &t = pose.camera_to_target.translation();
        const Eigen::Quaterniond &q = pose.camera_to_target.unitQuaternion();
        // These are seven doubles, translation before rotation; readPose takes them back in this
        // order.
        for (double value : {t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()}) writeValue(content, value);
        writeValue(content, static_cast<std::uint64_t>(pose.inlier_count));
        serializeCornerVector(content, pose.reprojections);
    }
    replaceFile(path, content);
}

bool readInitialPoseCache(const std::string &path, const VioDataset &dataset,
                          const CalibrationPattern &pattern, InitialPoseMap &poses) {
    poses.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    CacheReader reader(in);
    // The smallest entry is a key, the pose, the inlier count and a zero count.
    constexpr std::uint64_t SMALLEST_ENTRY = 88;
    std::string problem;
    std::uint64_t count = 0;
    // The 88 bytes are 16 for the key, 56 for seven doubles, 8 for the inlier count and 8 for the
    // count of points.
    bool valid = reader.count(count, SMALLEST_ENTRY);
    if (!valid) problem = "the entry count does not fit the file";
    const std::size_t cornerCount = pattern.corner_points.size();
    for (std::uint64_t i = 0; valid && i < count; ++i) {
        FrameCameraKey key;
        InitialTargetPose pose;
        if (!readKey(reader, key) || !readPose(reader, pose)) {
            problem = "entry " + std::to_string(i) + " is cut short or damaged";
            valid = false;
        } else if (!keyFits(key, dataset, problem)) {
            valid = false;
        } else if (!pose.reprojections.empty() && pose.reprojections.size() != cornerCount) {
            // A pose may come without reprojections, but otherwise needs one for each corner of
            // the target.
            problem = "an entry's reprojections do not match the target";
            valid = false;
        } else {
            poses.emplace(key, std::move(pose));
        }
    }
    if (!valid) {
        warnIgnored(path, problem);
        poses.clear();
    }
    return valid;
}

} // namespace calib
