/*
 * Maps a lidar model name to its number by searching a fixed list.
 */
#include "util/lidar_model.hpp"

#include <array>

#include "util/error.hpp"

namespace util {

int parseLidarModel(const std::string &name) {
    // Positions are the returned numbers, so a new name belongs at the end.
    static const std::array<const char *, 5> names = {
        "Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name == names[i]) return static_cast<int>(i);
    }
    throwError("Unknown lidar model `%s`.", name.c_str());
}

} // namespace util
