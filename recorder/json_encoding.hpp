#ifndef TERVALO_API_JSON_ENCODING_HPP
#define TERVALO_API_JSON_ENCODING_HPP

// JSON encodings of the public value types shared by the output's JSON form
// and the output conversion: vector {"x","y","z"}, quaternion
// {"w","x","y","z"}, 3x3 matrix as three row arrays. Pure functions.

#include <nlohmann/json_fwd.hpp>

#include "tervalo/types.hpp"

namespace api {

nlohmann::json vectorToJson(const tervalo::Vector3d &v);
nlohmann::json quaternionToJson(const tervalo::Quaternion &q);
nlohmann::json matrixToJson(const tervalo::Matrix3d &m);

} // namespace api

#endif
