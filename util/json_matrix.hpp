#ifndef TERVALO_UTIL_JSON_MATRIX_HPP
#define TERVALO_UTIL_JSON_MATRIX_HPP

// Matrices in JSON documents as arrays of rows (calibration files and reports).
// Pure functions, callable from any thread.

#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

namespace util {

// M(r, c) = object[key][r][c]. Throws std::runtime_error ("Tervalo error: ...")
// when the key is missing, the value is not 3 rows of 3 numbers.
Eigen::Matrix3d readJsonMatrix3(const nlohmann::json &object, const std::string &key);

// The same for 4 rows of 4 numbers.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key);

// [[M(0,0), ..., M(0,3)], ..., [M(3,0), ..., M(3,3)]].
nlohmann::json matrix4ToJson(const Eigen::Matrix4d &matrix);

} // namespace util

#endif
