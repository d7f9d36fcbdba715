/*
 * Reads checked values out of a JSON target definition, lays out checkerboard corners and reduces
 * 16-bit images to 8 bits. The readers build on each other: the positive variants call the plain
 * ones, which fetch through a common lookup, so an absent member fails in the same way everywhere.
 * Checkerboard corners and lines share one row-by-row id order and must be changed together.
 */
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "util/error.hpp"

namespace calib::target {

// Returns a reference into the object, which must outlive it. The contains test is also what makes
// the lookup valid, as operator[] on a const object requires the key to exist.
const Json &member(const Json &object, const char *name) {
    if (!object.is_object() || !object.contains(name)) {
        throw std::runtime_error(std::string("JSON Parsing failed - provided NVP (") + name +
                                 ") not found");
    }
    return object[name];
}

int intMember(const Json &object, const char *name) {
    const Json &value = member(object, name);
    bool inRange = false;
    // Unsigned values are tested first because they also count as integers: 2^64 - 1 read as a
    // signed number would become -1 and pass the range check. A number written as 5.0 is stored as
    // floating point and matches neither branch.
    if (value.is_number_unsigned()) {
        inRange = value.get<unsigned long long>() <= static_cast<unsigned long long>(INT_MAX);
    } else if (value.is_number_integer()) {
        const long long v = value.get<long long>();
        inRange = v >= INT_MIN && v <= INT_MAX;
    }
    if (!inRange) {
        throw std::runtime_error(std::string("JSON Parsing failed - NVP (") + name +
                                 ") is not an integer");
    }
    return value.get<int>();
}

int positiveIntMember(const Json &object, const char *name) {
    const int value = intMember(object, name);
    if (value < 1) util::throwReportedError("Calibration pattern member `%s` must be positive.", name);
    return value;
}

double numberMember(const Json &object, const char *name) {
    const Json &value = member(object, name);
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        throw std::runtime_error(std::string("JSON Parsing failed - NVP (") + name +
                                 ") is not a number");
    }
    return value.get<double>();
}

double positiveNumberMember(const Json &object, const char *name) {
    const double value = numberMember(object, name);
    if (!(value > 0)) util::throwReportedError("Calibration pattern member `%s` must be positive.", name);
    return value;
}

void checkerboardLayout(int columns, int rows, double rowSpacing, double colSpacing,
                        CornerPoints &corners) {
    // The cast makes the product a size_t: 50000 x 50000 corners would exceed int.
    corners.resize(static_cast<std::size_t>(columns) * rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // With 4 columns, row 1 and column 2 fill entry 6 at (2 * colSpacing, rowSpacing).
            corners[static_cast<std::size_t>(r) * columns + c] =
                Eigen::Vector4d(c * colSpacing, r * rowSpacing, 0.0, 1.0);
        }
    }
}

// For 3 columns and 2 rows the lines are 0, 1, 2 and 3, 4, 5.
std::vector<std::vector<int>> checkerboardLines(int columns, int rows) {
    std::vector<std::vector<int>> lines(rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) lines[r].push_back(r * columns + c);
    }
    return lines;
}

cv::Mat highByteImage(const GreyImage16 &image) {
    cv::Mat grey(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1);
    for (std::size_t y = 0; y < image.height; ++y) {
        // Input rows are taken to follow each other without padding, while the output asks cv::Mat
        // for each row's start.
        const std::uint16_t *in = image.ptr + y * image.width;
        std::uint8_t *out = grey.ptr<std::uint8_t>(static_cast<int>(y));
        // 4660 (0x1234) becomes 18 (0x12), and values below 256 become 0.
        for (std::size_t x = 0; x < image.width; ++x) out[x] = static_cast<std::uint8_t>(in[x] >> 8);
    }
    return grey;
}

} // namespace calib::target
