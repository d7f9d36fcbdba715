#ifndef TERVALO_CALIB_SRC_CALIBRATION_TARGET_DEFINITION_HPP
#define TERVALO_CALIB_SRC_CALIBRATION_TARGET_DEFINITION_HPP

// Private to the calibration targets: the makers of the five target kinds,
// the readers of target-definition members and the 8-bit working image.
// Every member a kind reads is required: a missing one throws
// std::runtime_error "JSON Parsing failed - provided NVP (<name>) not found",
// one of the wrong type or out of range throws as well. Stateless; any thread.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "calib/calibration/calibration_pattern.hpp"

namespace calib::target {

using Json = nlohmann::json;
using CornerPoints = std::vector<Eigen::Vector4d>;

// Radius in pixels given to every corner the OpenCV detectors find.
constexpr double DETECTED_CORNER_RADIUS = 2.0;

const Json &member(const Json &object, const char *name);
// A JSON integer within int.
int intMember(const Json &object, const char *name);
// A JSON integer of at least 1.
int positiveIntMember(const Json &object, const char *name);
// Any finite JSON number.
double numberMember(const Json &object, const char *name);
// A finite number above 0.
double positiveNumberMember(const Json &object, const char *name);

// Each maker reads the kind's members and writes the corner layout.
std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(const Json &definition, CornerPoints &corners);
std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(const Json &definition, CornerPoints &corners);
std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(const Json &definition, CornerPoints &corners);
std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(const Json &definition, CornerPoints &corners);
std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(const Json &definition,
                                                                     CornerPoints &corners);

// Rows x columns ids r * columns + c at (c * colSpacing, r * rowSpacing, 0).
void checkerboardLayout(int columns, int rows, double rowSpacing, double colSpacing,
                        CornerPoints &corners);
// One line per row of a checkerboard layout.
std::vector<std::vector<int>> checkerboardLines(int columns, int rows);

// The high byte of every 16-bit pixel, as an 8-bit image of the same size.
cv::Mat highByteImage(const GreyImage16 &image);

} // namespace calib::target

#endif
