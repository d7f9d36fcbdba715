/*
 * Reads square matrices from JSON arrays of rows and writes 4x4 ones back in the same layout. Both
 * readers share one template that checks the key, each size and each type before using a value,
 * and throws at the first mismatch. The matrix is returned only when complete, so a caller never
 * sees a partly read one.
 */
#include "util/json_matrix.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace util {
namespace {

// Element count as the reader sees it: members of an array or object, 0 for
// null, 1 for any other value.
unsigned long valueSize(const nlohmann::json &value) {
    return static_cast<unsigned long>(value.size());
}

template <int N>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json &object, const std::string &key) {
    if (!object.is_object() || !object.contains(key)) {
        throwError("Json has no key: %s", key.c_str());
    }
    // The const operator[] does not insert and requires the key to exist, which the check above
    // ensures.
    const nlohmann::json &value = object[key];
    if (valueSize(value) != N) {
        throwError("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(), valueSize(value));
    }
    // The count alone is not enough: an object with N members passes it too.
    if (!value.is_array()) {
        throwError("Matrix `%s` is not an array of rows.", key.c_str());
    }
    Eigen::Matrix<double, N, N> matrix;
    for (int r = 0; r < N; ++r) {
        const nlohmann::json &row = value[r];
        if (valueSize(row) != N) {
            throwError("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, r, key.c_str(),
                       valueSize(row));
        }
        if (!row.is_array()) {
            throwError("Row #%d of matrix `%s` is not an array.", r, key.c_str());
        }
        for (int c = 0; c < N; ++c) {
            const nlohmann::json &entry = row[c];
            if (!entry.is_number()) {
                throwError("Entry #%d of row #%d of matrix `%s` is not a number.", c, r,
                           key.c_str());
            }
            matrix(r, c) = entry.get<double>();
        }
    }
    return matrix;
}

} // namespace

Eigen::Matrix3d readJsonMatrix3(const nlohmann::json &object, const std::string &key) {
    return readJsonMatrix<3>(object, key);
}

Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key) {
    return readJsonMatrix<4>(object, key);
}

nlohmann::json matrix4ToJson(const Eigen::Matrix4d &matrix) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) {
        // The braced list becomes one JSON array, appended as a single row rather than as four
        // numbers.
        rows.push_back({matrix(r, 0), matrix(r, 1), matrix(r, 2), matrix(r, 3)});
    }
    return rows;
}

} // namespace util
