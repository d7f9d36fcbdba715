/*
 * Reads a JSON file of tag placements and turns it into a list of checked definitions, or throws
 * at the first entry that fails. The text is parsed as a whole, then each element passes through
 * the field helpers, which convert loosely typed numbers and matrix rows, before the finished
 * definition joins the list. The helpers keep no state and carry the path only for their messages.
 * A caller sees the complete list or an exception, not a partial result.
 */
#include "slam/apriltag/april_tag_definition.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <Eigen/Core>
#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/file_system.hpp"

namespace slam {

namespace {

using Json = nlohmann::json;

[[noreturn]] void invalidField(const std::string &path, const char *key) {
    util::throwError("An AprilTag in %s has an invalid value for field '%s'", path.c_str(), key);
}

// Integers as they are, floating-point values truncated toward zero, true
// and false as 1 and 0.
double numberOf(const Json &value, const std::string &path, const char *key) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number_integer()) return double(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return double(value.get<std::uint64_t>());
    if (value.is_number_float()) return value.get<double>();
    invalidField(path, key);
}

// Truncation comes before the range test, so 3.9 becomes 3 and 2147483647.5 still fits as
// 2147483647. The test is written as a negated conjunction so that NaN fails it too, because
// converting an out-of-range double to an integer is undefined.
std::int32_t idOf(const Json &value, const std::string &path) {
    const double number = std::trunc(numberOf(value, path, "id"));
    if (!(number >= -2147483648.0 && number <= 2147483647.0)) invalidField(path, "id");
    return std::int32_t(number);
}

// The outer array holds rows, so entry [r][c] lands in matrix(r, c) and the translation is the
// last element of the first three rows. Unlike the scalar fields, true and false are refused here.
Eigen::Matrix4d matrixOf(const Json &value, const std::string &path) {
    if (!value.is_array()) invalidField(path, "tagToWorld");
    TERVALO_CHECK(value.size() == 4);
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
        const Json &row = value[std::size_t(r)];
        if (!row.is_array()) invalidField(path, "tagToWorld");
        // Each row's length is tested before indexing, since reading past the end of a const JSON
        // array is undefined.
        TERVALO_CHECK(row.size() == 4);
        for (int c = 0; c < 4; ++c) {
            const Json &entry = row[std::size_t(c)];
            if (!entry.is_number()) invalidField(path, "tagToWorld");
            matrix(r, c) = entry.get<double>();
        }
    }
    return matrix;
}

// A rotation block that is orthonormal with determinant 1 within 1e-3 and an
// exact bottom row; any NaN fails.
bool isValidTransform(const Eigen::Matrix4d &matrix) {
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    // The two measures complement each other: a mirrored rotation is perfectly orthogonal but has
    // determinant -1, giving an error of 2, while a shear can keep determinant 1 and fails
    // orthogonality. A uniform scale of 1.001 gives about 1.003 and is rejected.
    const double determinantError = std::abs(1.0 - rotation.determinant());
    const double orthogonalityError = (Eigen::Matrix3d::Identity() - rotation * rotation.transpose()).norm();
    return determinantError <= 0.001 && orthogonalityError <= 0.001 && matrix(3, 0) == 0.0 &&
           matrix(3, 1) == 0.0 && matrix(3, 2) == 0.0 && matrix(3, 3) == 1.0;
}

} // namespace

std::vector<AprilTagDefinition> readAprilTagDefinitions(const std::string &path) {
    if (!util::canOpenFile(path)) util::throwError("Cannot open file: %s", path.c_str());
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions turned off, a syntax error yields a discarded value, which lets the message
    // name the file.
    Json document = Json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) util::throwError("Could not parse json file: %s", path.c_str());
    if (!document.is_array()) {
        util::throwError("AprilTag definition file %s must hold a JSON array", path.c_str());
    }
    std::vector<AprilTagDefinition> definitions;
    std::set<std::int32_t> seen;
    for (const Json &element : document) {
        // All four keys are confirmed before any is read, because operator[] on a const object
        // requires the key to exist. An element that is not an object is reported as missing 'id',
        // the first key tried.
        for (const char *key : {"id", "tagToWorld", "size", "family"}) {
            if (!element.is_object() || !element.contains(key)) {
                util::throwError("An AprilTag in %s is missing field '%s'", path.c_str(), key);
            }
        }
        AprilTagDefinition definition;
        definition.id = idOf(element["id"], path);
        const Eigen::Matrix4d matrix = matrixOf(element["tagToWorld"], path);
        // Uniqueness is by id alone, so two tags of different families cannot share one.
        if (seen.count(definition.id)) {
            util::throwError("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str());
        }
        if (!isValidTransform(matrix)) {
            util::throwError("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                             definition.id);
        }
        definition.size = float(numberOf(element["size"], path, "size"));
        if (!element["family"].is_string()) invalidField(path, "family");
        definition.family = element["family"].get<std::string>();
        definition.tagToWorld = util::SE3::fromMatrix(matrix);
        definitions.push_back(definition);
        seen.insert(definition.id);
    }
    return definitions;
}

} // namespace slam
