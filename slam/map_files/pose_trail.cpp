// The pose-trail JSON lines.

#include "slam/map_files/pose_trail.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>

#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// "#rrggbb" from red (score 0) to green (score 1); scores outside [0, 1]
// (and NaN, as 0) are clamped so that each channel keeps two digits.
std::string loopClosureColor(double score) {
    // NaN is tested first because std::clamp would hand it back unchanged, and converting NaN to
    // int is undefined.
    const double w = std::isnan(score) ? 0.0 : std::clamp(score, 0.0, 1.0);
    // The casts truncate: score 0.25 gives red 191 and green 63, so "#bf3f00".
    const int red = static_cast<int>((1.0 - w) * 255.0);
    const int green = static_cast<int>(w * 255.0);
    return util::formatMessage("#%02x%02x%02x", red, green, 0);
}

// nlohmann::json sorts object keys, so the text comes out in alphabetical key order, not in the
// order of these assignments.
nlohmann::json keyFrameLine(const Map &map, const KeyFrame &keyFrame, const util::SE3 &pose) {
    nlohmann::json line;
    line["id"] = keyFrame.id;
    line["time"] = keyFrame.time;
    const Eigen::Vector3d &position = pose.translation();
    line["position"] = {{"x", position.x()}, {"y", position.y()}, {"z", position.z()}};
    const Eigen::Quaterniond &orientation = pose.rotation();
    line["orientation"] = {{"w", orientation.w()},
                           {"x", orientation.x()},
                           {"y", orientation.y()},
                           {"z", orientation.z()}};
    const auto loopClosures = map.loopClosures(keyFrame.id);
    // Without loop closures both keys are absent. Otherwise one pass fills both arrays, so colour
    // i belongs to id i.
    if (!loopClosures.empty()) {
        nlohmann::json ids = nlohmann::json::array();
        nlohmann::json colors = nlohmann::json::array();
        for (const auto &[otherId, loopClosure] : loopClosures) {
            ids.push_back(otherId);
            colors.push_back(loopClosureColor(loopClosure.score));
        }
        line["loopClosureIds"] = std::move(ids);
        line["loopClosureLinkColors"] = std::move(colors);
    }
    return line;
}

} // namespace

void savePoseTrailJson(const Map &map, const Eigen::Matrix4d &outputTransform,
                       const Eigen::Matrix4d &firstCameraTransform, const std::string &path) {
    std::ofstream out(path);
    out.imbue(std::locale::classic());
    if (!out) {
        util::warn("failed to open %s for writing the pose trail", path.c_str());
        return;
    }
    const util::SE3 outputInverse = util::SE3::fromMatrix(outputTransform).inverse();
    const util::SE3 firstCamera = util::SE3::fromMatrix(firstCameraTransform);
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        // The factors apply from right to left: inverse output transform, first-camera transform,
        // then the key frame's pose. They do not commute, so their order must stay.
        const util::SE3 pose = keyFrame.pose * firstCamera * outputInverse;
        out << keyFrameLine(map, keyFrame, pose).dump() << '\n';
        // Flushing here hands finished lines to the system even if the run stops midway.
        out.flush();
    }
    // A stream's failure state persists, so one check after the loop also catches a write that
    // failed earlier.
    if (!out) util::warn("failed to write the pose trail to %s", path.c_str());
}

} // namespace slam
