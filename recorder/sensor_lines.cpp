/*
 * Builds the JSON object behind each kind of input line; the builders keep no state, so they can
 * be called in any order. VPS input alone takes two steps: collectVpsMatches flattens either match
 * type into one VpsMatches, and vpsLine turns that into JSON. Values that were not given are left
 * out as keys instead of being written as placeholders. jsonStringLine stands apart, since it
 * returns finished text with its newline and not a JSON object.
 */
#include "recorder/sensor_lines.hpp"

#include "recorder/json_encoding.hpp"
#include "util/error.hpp"
#include "util/version.hpp"

namespace recorder {

using nlohmann::json;

namespace {

// json::array fixes the result as an array, so nlohmann's own choice between array and object for
// a braced list plays no part: (1, 2, 3) gives [1.0,2.0,3.0].
json array3(double x, double y, double z) { return json::array({x, y, z}); }

json positionObject(const tervalo::Vector3d &v) { return api::vectorToJson(v); }

} // namespace

json headerLine() { return {{"sdkVersion", TERVALO_SDK_VERSION}, {"version", "1.0.0"}}; }

// Braced pairs that start with a string become object keys, while the vector always becomes an
// array, so a single reading of 2.5 is written as "values":[2.5].
json sensorLine(double t, const char *type, const std::vector<double> &values) {
    return {{"sensor", {{"type", type}, {"values", values}}}, {"time", t}};
}

// The variance goes inside the "sensor" object that sensorLine has built, beside "values", and not
// at the top level of the line.
json speedLine(double t, double speed, double variance) {
    json line = sensorLine(t, "speed", {speed});
    line["sensor"]["variance"] = variance;
    return line;
}

json barometerLine(double t, double pressureHectopascals, const Optional<double> &temperatureKelvins) {
    json barometer = {{"pressureHectopascals", pressureHectopascals}};
    // The test is for presence, not value: a given temperature of 0 is still written.
    if (temperatureKelvins) barometer["temperatureKelvins"] = *temperatureKelvins;
    return {{"barometer", barometer}, {"time", t}};
}

json worldMagneticFieldLine(double t, const tervalo::Vector3d &v) {
    return {{"time", t}, {"worldMagneticField", {{"vector", array3(v.x, v.y, v.z)}}}};
}

namespace {

// Shared body of both collectVpsMatches overloads; `target` picks the three target numbers out of
// a match. Rays, targets and variances each grow by one entry per match, so index i refers to the
// same match in all three.
template <typename Match, typename Target>
VpsMatches collect(const std::vector<Match> &matches, int cameraInd, int defaultCameraIndex,
                   bool wgs, Target target) {
    VpsMatches out;
    out.wgs = wgs;
    // With a default of 2, an index of -1 becomes 2, while 0 is a real camera and stays 0.
    out.cameraInd = cameraInd < 0 ? defaultCameraIndex : cameraInd;
    for (const Match &match : matches) {
        out.rays.push_back({match.ray.x, match.ray.y, match.ray.z});
        out.targets.push_back(target(match));
        out.variances.push_back(match.variance);
        // A NaN variance differs from -1 too.
        if (!(match.variance == -1.0)) out.hasVariances = true;
    }
    return out;
}

} // namespace

VpsMatches collectVpsMatches(const std::vector<tervalo::CameraRayTo3DMatch> &matches, int cameraInd,
                             int defaultCameraIndex) {
    return collect(matches, cameraInd, defaultCameraIndex, false,
                   [](const tervalo::CameraRayTo3DMatch &m) {
                       return std::array<double, 3>{m.point.x, m.point.y, m.point.z};
                   });
}

VpsMatches collectVpsMatches(const std::vector<tervalo::CameraRayToWgsMatch> &matches, int cameraInd,
                             int defaultCameraIndex) {
    // The lambda's order, latitude, longitude, altitude, is what the "latLonAlt" key in vpsLine
    // promises to readers.
    return collect(matches, cameraInd, defaultCameraIndex, true,
                   [](const tervalo::CameraRayToWgsMatch &m) {
                       return std::array<double, 3>{m.coordinates.latitude, m.coordinates.longitude,
                                                    m.coordinates.altitude};
                   });
}

json vpsLine(double t, const VpsMatches &matches) {
    json vps = {{"cameraInd", matches.cameraInd},
                {"rays", matches.rays},
                {matches.wgs ? "latLonAlt" : "points", matches.targets}};
    // Variances are written for all matches or for none: -1 and 0.5 give [-1.0,0.5], while -1 and
    // -1 leave the key out.
    if (matches.hasVariances) vps["variances"] = matches.variances;
    return {{"time", t}, {"vps", vps}};
}

json externalVelocityLine(double t, const tervalo::Vector3d &velocity, const tervalo::Matrix3d &covariance) {
    return {{"externalVelocity",
             {{"velocity", positionObject(velocity)}, {"velocityCovariance", api::matrixToJson(covariance)}}},
            {"time", t}};
}

// The type is resolved to a name before anything is built, so an unknown type throws without
// leaving a partial line.
json globalPoseLine(const tervalo::InputGlobalPose &pose) {
    const char *name = nullptr;
    switch (pose.type) {
    case 0: name = "gps"; break;
    case 1: name = "external"; break;
    case 2: name = "groundTruth"; break;
    default: util::throwError("Unknown pose type %d in recording", pose.type);
    }
    json body = {{"name", name},
                 {"latitude", pose.coordinates.latitude},
                 {"longitude", pose.coordinates.longitude},
                 {"altitude", pose.coordinates.altitude},
                 {"enuPositionCovariance", api::matrixToJson(pose.enuPositionCovariance)}};
    const tervalo::Quaternion &q = pose.enuOrientation;
    // A NaN component counts as given.
    if (!(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0)) body["enuOrientation"] = api::quaternionToJson(q);
    // Zero, negative and NaN variances all fail this test and leave the key out.
    if (pose.enuOrientationVariance > 0) body["enuOrientationVariance"] = pose.enuOrientationVariance;
    return {{"pose", body}, {"time", pose.time}};
}

json namedPoseLine(const std::string &name, const tervalo::Pose &pose) {
    return {{"pose",
             {{"name", name},
              {"orientation", api::quaternionToJson(pose.orientation)},
              {"position", positionObject(pose.position)}}},
            {"time", pose.time}};
}

// Unlike globalPoseLine, this writes the orientation even when all its components are zero. The
// order of the keys here has no effect, as nlohmann's default object sorts them.
json namedWgsPoseLine(const std::string &name, double t, const tervalo::WgsCoordinates &coordinates,
                      const tervalo::Quaternion &orientation) {
    return {{"pose",
             {{"altitude", coordinates.altitude},
              {"enuOrientation", api::quaternionToJson(orientation)},
              {"latitude", coordinates.latitude},
              {"longitude", coordinates.longitude},
              {"name", name}}},
            {"time", t}};
}

json externalPoseLine(const tervalo::Pose &pose, const tervalo::Matrix3d &positionCovariance,
                      double orientationVariance) {
    return {{"externalPose",
             {{"orientation", api::quaternionToJson(pose.orientation)},
              {"orientationVariance", orientationVariance},
              {"position", positionObject(pose.position)},
              {"positionCovariance", api::matrixToJson(positionCovariance)}}},
            {"time", pose.time}};
}

json droppedFrameLine(double t) { return {{"droppedFrame", true}, {"time", t}}; }

// The text is parsed first even where the parsed value goes unused, because that is what rejects
// invalid input before it can reach the lines file.
std::string jsonStringLine(const std::string &text) {
    json value = json::parse(text);
    std::size_t newline = text.find('\n');
    if (newline == std::string::npos) return text + "\n";
    if (newline + 1 == text.size()) return text;
    // Reached when a newline occurs before the end. Such a text would otherwise spread over
    // several lines; dump() joins it into one, with keys sorted, whereas a one-line text keeps its
    // own key order and spacing.
    return value.dump() + "\n";
}

} // namespace recorder
