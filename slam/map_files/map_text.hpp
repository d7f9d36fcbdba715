#ifndef TERVALO_SLAM_MAP_FILES_MAP_TEXT_HPP
#define TERVALO_SLAM_MAP_FILES_MAP_TEXT_HPP

// Saving a map at the end of a run (saveMap), chosen by the end of the path:
// ".csv", ".ply" and ".pcd" write a point cloud as text; "._" writes both a
// PCD cloud (path without "._" plus ".pcd") and the binary map without point
// clouds (plus ".bin"); any other path gets the binary map with point clouds.
// A cloud is dense (every key frame's points carried into map coordinates)
// unless the path ends with ".sparse." and three more characters or no key
// frame has points; then it holds the map points.
//
// The text writers use the classic locale and "\n" line ends whatever the
// stream's settings, which they restore afterwards. Called on the SLAM
// thread at shutdown; the map is only read. Failures throw std::runtime_error
// ("Tervalo error: ...").

#include <iosfwd>
#include <string>

namespace slam {

struct Map;

// The text formats of writeMapText.
enum MapTextFormat : int { MAP_TEXT_PCD = 0, MAP_TEXT_CSV = 1, MAP_TEXT_PLY = 2 };

void saveMap(const Map &map, const std::string &path);

// Replaces the file at `path` with the cloud in `format` (0 PCD, 1 CSV,
// 2 PLY; another value throws "Unkown text format!").
void writeMapText(const Map &map, const std::string &path, int format, bool sparse);

// One format each; false when the stream has failed.
bool writeMapCsv(const Map &map, bool sparse, std::ostream &out);
bool writeMapPcd(const Map &map, bool sparse, std::ostream &out);
bool writeMapPly(const Map &map, bool sparse, std::ostream &out);

} // namespace slam

#endif
