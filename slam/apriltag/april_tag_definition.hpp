#ifndef TERVALO_SLAM_APRILTAG_APRIL_TAG_DEFINITION_HPP
#define TERVALO_SLAM_APRILTAG_APRIL_TAG_DEFINITION_HPP

// slam::AprilTagDefinition and its file reader: which AprilTag markers stand
// where in the map. The file is a JSON array of objects with "id", "size",
// "family" and "tagToWorld" (a 4 x 4 row-major homogeneous transform, tag
// frame to map frame, the tag in the z = 0 plane of its frame). The file is
// user input: every malformed entry ends in an exception, never an abort.
// A plain value and a stateless function, usable from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "util/se3.hpp"

namespace slam {

struct AprilTagDefinition {
    std::int32_t id = 0;
    // Edge length of the square whose corners the detector reports.
    float size = 0.0f;
    std::string family;
    util::SE3 tagToWorld;
};

// The definitions in file order. Throws std::runtime_error ("Tervalo error: "
// + message) for an unreadable file, invalid JSON, a missing key, a
// duplicate id, a tagToWorld that is not a rigid transform, and for values
// of the wrong type or shape.
std::vector<AprilTagDefinition> readAprilTagDefinitions(const std::string &path);

} // namespace slam

#endif
