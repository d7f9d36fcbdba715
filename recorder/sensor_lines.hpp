#ifndef TERVALO_RECORDER_SENSOR_LINES_HPP
#define TERVALO_RECORDER_SENSOR_LINES_HPP

// The data.jsonl lines of sensor, pose and auxiliary inputs, built as JSON
// objects whose compact serialisation is the line (keys sorted, doubles in
// their shortest round-trip form). Pure functions, callable from any thread;
// the recorder calls them on its writer thread.

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tervalo/inputs.hpp"
#include "tervalo/types.hpp"
#include "util/optional.hpp"

namespace recorder {

// {"sdkVersion":"1.53.1","version":"1.0.0"}
nlohmann::json headerLine();

// {"sensor":{"type":type,"values":[...]},"time":t}
nlohmann::json sensorLine(double t, const char *type, const std::vector<double> &values);
nlohmann::json speedLine(double t, double speed, double variance);
nlohmann::json barometerLine(double t, double pressureHectopascals,
                             const Optional<double> &temperatureKelvins);
nlohmann::json worldMagneticFieldLine(double t, const tervalo::Vector3d &v);

// The matches of one VPS input, collected on the caller's thread.
struct VpsMatches {
    int cameraInd = 0;
    bool wgs = false;  // targets are latitude, longitude, altitude
    bool hasVariances = false;  // some variance differs from -1
    std::vector<std::array<double, 3>> rays;
    std::vector<std::array<double, 3>> targets;
    std::vector<double> variances;
};
// A negative camera index becomes defaultCameraIndex.
VpsMatches collectVpsMatches(const std::vector<tervalo::CameraRayTo3DMatch> &matches,
                             int cameraInd, int defaultCameraIndex);
VpsMatches collectVpsMatches(const std::vector<tervalo::CameraRayToWgsMatch> &matches,
                             int cameraInd, int defaultCameraIndex);
nlohmann::json vpsLine(double t, const VpsMatches &matches);

nlohmann::json externalVelocityLine(double t, const tervalo::Vector3d &velocity,
                                    const tervalo::Matrix3d &covariance);
// Throws std::runtime_error for a pose type other than 0, 1 and 2.
nlohmann::json globalPoseLine(const tervalo::InputGlobalPose &pose);
nlohmann::json namedPoseLine(const std::string &name, const tervalo::Pose &pose);
nlohmann::json namedWgsPoseLine(const std::string &name, double t,
                                const tervalo::WgsCoordinates &coordinates,
                                const tervalo::Quaternion &orientation);
nlohmann::json externalPoseLine(const tervalo::Pose &pose,
                                const tervalo::Matrix3d &positionCovariance,
                                double orientationVariance);
nlohmann::json droppedFrameLine(double t);

// The exact text (with its line end) that a caller-made JSON text becomes:
// one-line text as given plus a newline, a text already ending in its only
// newline unchanged, a multi-line text serialised compactly. Throws
// nlohmann::json::parse_error when the text is not one JSON value.
std::string jsonStringLine(const std::string &text);

} // namespace recorder

#endif
