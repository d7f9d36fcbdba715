#ifndef TERVALO_CALIB_CALIBRATION_CORNER_CACHE_HPP
#define TERVALO_CALIB_CALIBRATION_CORNER_CACHE_HPP

// The calibration's cache files, which spare a second run over the same
// dataset the corner detection and the initial pose computation:
// - "detected_corners.cereal": the accepted, then the rejected corner map;
// - "init_poses.cereal": the initial poses in key order.
// Values are written back to back as raw little-endian bytes, with no header
// (cereal's binary archive layout): a map is its entry count (uint64), then
// per entry frame_time (int64), camera_index (uint64), the corner count and
// the corners (x, y doubles), the id count and the ids (int32), the radius
// count and the radii (doubles). A pose entry is the key, the translation
// (3 doubles), the quaternion (x, y, z, w), inlier_count (uint64), the
// reprojection count and the reprojections.
// Reading checks every count against the bytes left in the file and every
// entry against the dataset (frame keys, camera count) and the target
// (corner ids); a file that fails is ignored with a warning, so the caller
// computes the results again. Files are replaced whole (written beside and
// renamed). Stateless functions; any thread, one file at a time.

#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration/corner_detection.hpp"
#include "calib/calibration/initial_poses.hpp"

namespace calib {

inline constexpr const char *CORNER_CACHE_FILE = "detected_corners.cereal";
inline constexpr const char *POSE_CACHE_FILE = "init_poses.cereal";

// The count, then x and y of every point.
void serializeCornerVector(std::ostream &out, const std::vector<Eigen::Vector2d> &points);
// One corner map, entries in the map's iteration order.
void serializeCornerMap(std::ostream &out, const CornerMap &map);
// Reads one map into an emptied `map`; false with the reason when the bytes
// do not hold one (entries read so far stay). A repeated key keeps its first entry.
bool loadCornerMap(std::istream &in, CornerMap &map, std::string &problem);

// Throws ("Tervalo ERROR: ...") when the file cannot be written.
void writeCornerCache(const std::string &path, const CornerMap &detected, const CornerMap &rejected);
// False when the file does not open (silently) or does not fit the dataset
// and target (with a warning); both maps are then empty.
bool readCornerCache(const std::string &path, const VioDataset &dataset,
                     const CalibrationPattern &pattern, CornerMap &detected, CornerMap &rejected);

void writeInitialPoseCache(const std::string &path, const InitialPoseMap &poses);
bool readInitialPoseCache(const std::string &path, const VioDataset &dataset,
                          const CalibrationPattern &pattern, InitialPoseMap &poses);

} // namespace calib

#endif
