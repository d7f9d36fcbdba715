/*
 * Turns vectors and quaternions into objects with named components and matrices into nested
 * arrays, row by row; a component that is not finite is dumped as null.
 */
#include "recorder/json_encoding.hpp"

#include <nlohmann/json.hpp>

namespace api {

nlohmann::json vectorToJson(const tervalo::Vector3d &v) {
    return {{"x", v.x}, {"y", v.y}, {"z", v.z}};
}

nlohmann::json quaternionToJson(const tervalo::Quaternion &q) {
    return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

nlohmann::json matrixToJson(const tervalo::Matrix3d &m) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto &row : m) rows.push_back(nlohmann::json::array({row[0], row[1], row[2]}));
    return rows;
}

} // namespace api
