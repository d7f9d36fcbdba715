/*
 * Chooses a calibration target maker from words in the definition text and keeps the corner layout
 * it produces. The constructor and createPattern() share one selection path, so layout and
 * detector come from the same text.
 */
#include "calib/calibration/calibration_pattern.hpp"

#include "util/error.hpp"
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

namespace calib {
namespace {

bool contains(const std::string &text, const char *word) {
    return text.find(word) != std::string::npos;
}

std::unique_ptr<AbstractCalibrationPattern> makeTarget(const std::string &text,
                                                       std::vector<Eigen::Vector4d> &corners) {
    using namespace target;
    // The first kind word found anywhere in the text decides.
    decltype(&makeAprilGrid) maker = nullptr;
    // The order settles texts that hold several kind words: one with both "custom" and "tagCols"
    // becomes a custom target.
    if (contains(text, "checkerboard")) {
        maker = makeCheckerboard;
    } else if (contains(text, "custom")) {
        maker = makeCustomTarget;
    } else if (contains(text, "ext_checker")) {
        maker = makeExternalCheckerboard;
    } else if (contains(text, "aprilgrid") || contains(text, "tagCols")) {
        maker = makeAprilGrid;
    } else if (contains(text, "circlegrid")) {
        maker = makeCircleGrid;
    } else {
        util::throwReportedError("Unknown calibration pattern type");
    }
    // Parsing follows the choice, so text without a kind word fails as an unknown type even when
    // it is malformed JSON.
    return maker(Json::parse(text), corners);
}

} // namespace

CalibrationPattern::CalibrationPattern(const std::string &definitionText)
    : definition{definitionText} {
    makeTarget(definition.text, corner_points);
}

std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::createPattern() const {
    // The layout is the constructor's; this one is discarded.
    std::vector<Eigen::Vector4d> corners;
    return makeTarget(definition.text, corners);
}

} // namespace calib
