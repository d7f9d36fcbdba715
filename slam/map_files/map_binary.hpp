#ifndef TERVALO_SLAM_MAP_FILES_MAP_BINARY_HPP
#define TERVALO_SLAM_MAP_FILES_MAP_BINARY_HPP

// The binary map file: a slam::Map kept from one run to the next (descriptor
// table, map points with their descriptor observations, cameras with their
// models, key frames with poses, odometry link, observations, loop closures,
// point cloud and constraint marks), headed by the version of the system that
// wrote it. Little-endian fields, no padding or markers.
//
// Not stored: loop-closure scores (loaded as 1), frame indexes, link kinds
// (loaded as relative poses), the latest key frame, landmarks, frame
// descriptors, motion and inertial records, the marginalisation prior. Camera
// ids below 1 000 000 gain 1 000 000 when loaded.
//
// A file is outside input: the reader checks every count against the bytes
// left before allocating and every reference (previous key frame, observed
// map point, descriptor) against what it has read, and reports any malformed
// content by returning false. The writer never writes what the reader
// refuses. Called on the SLAM thread; the map is used by that thread only.

#include <iosfwd>
#include <string>

namespace slam {

struct Map;

// Writes the whole map (without the latest key frame); with
// `withPointClouds` false every cloud is written empty. False when the
// stream failed. An observation without measurements is left out.
bool writeMapBinary(const Map &map, std::ostream &out, bool withPointClouds);

// Clears the map and fills it from the stream. Throws std::runtime_error
// "Binary map version (...) must be the same as the SDK version (...)" for a
// file of another version unless `skipVersionCheck`; false when the stream
// ends early or the content is malformed (the map is then partly filled).
bool readMapBinary(Map &map, std::istream &in, bool skipVersionCheck);

// Reads the file at `path`; throws "failed to open <path> for reading" or
// "failed to read map from <path>" (and the version error above).
void loadMap(Map &map, const std::string &path, bool skipVersionCheck);

// Reads only the version at the head of the file at `path` and throws what
// loadMap would throw for a file that cannot be opened, does not start like
// a map or has another version: a session can refuse such a map before it
// runs, without reading the whole file twice.
void checkMapFile(const std::string &path, bool skipVersionCheck);

} // namespace slam

#endif
