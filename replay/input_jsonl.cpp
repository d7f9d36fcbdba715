#include "replay/input_jsonl.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/command_line_parameters.hpp"
#include "recorder/color_format.hpp"
#include "replay/input_line.hpp"
#include "replay/json_vector.hpp"
#include "replay/lidar_data.hpp"
#include "replay/video_input.hpp"
#include "tervalo/helpers.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/lidar_model.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;

// Cameras a frames line may name.
constexpr int MAX_CAMERA_INDEX = 4;

bool has(const json &object, const char *key) { return object.is_object() && object.contains(key); }

bool hasValue(const json &object, const char *key) {
    return has(object, key) && !object[key].is_null();
}

// Element i of an array; a short array is std::out_of_range, a non-array the
// JSON library's type error.
const json &element(const json &array, std::size_t i) {
    if (array.is_array() && i >= array.size()) {
        throw std::out_of_range("JSON array has no element " + std::to_string(i));
    }
    return array.at(i);
}

tervalo::Vector3d vector3(const json &array) {
    const Eigen::Vector3d v = jsonToVector3d(array);
    return {v.x(), v.y(), v.z()};
}

tervalo::Vector3d xyz(const json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(),
            object.at("z").get<double>()};
}

tervalo::Quaternion xyzw(const json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(),
            object.at("z").get<double>(), object.at("w").get<double>()};
}

tervalo::Matrix3d matrix3(const json &rows) {
    tervalo::Matrix3d matrix{};
    for (std::size_t i = 0; i < 3; ++i) {
        const json &row = element(rows, i);
        for (std::size_t j = 0; j < 3; ++j) matrix[i][j] = element(row, j).get<double>();
    }
    return matrix;
}

bool readPose(const json &object, const char *label, double time, tervalo::Pose &pose) {
    pose.time = time;
    pose.position = {0, 0, 0};
    pose.orientation = {0, 0, 0, 0};
    if (!has(object, "position")) return false;
    const json &position = object["position"];
    if (!hasValue(position, "x")) {
        util::warn("Invalid position in `%s` pose.", label);
        return false;
    }
    pose.position = xyz(position);
    if (!has(object, "orientation")) return true;
    const json &orientation = object["orientation"];
    if (!hasValue(orientation, "x")) {
        util::warn("Invalid orientation in `%s` pose.", label);
        return false;
    }
    pose.orientation = xyzw(orientation);
    return true;
}

tervalo::InputGlobalPose gnssFix(const json &object, double time) {
    tervalo::InputGlobalPose pose;
    if (!has(object, "enuPositionCovariance")) {
        const double accuracy = object.value("accuracy", 1.0);
        const double vertical = object.value("verticalAccuracy", accuracy);
        pose.enuPositionCovariance = tervalo::buildCovarianceMatrix(accuracy, vertical);
    } else {
        pose.enuPositionCovariance = matrix3(object["enuPositionCovariance"]);
    }
    pose.time = time;
    pose.coordinates = {object.at("latitude").get<double>(), object.at("longitude").get<double>(),
                        object.at("altitude").get<double>()};
    pose.enuOrientation = {0, 0, 0, 0};
    pose.enuOrientationVariance = -1;
    if (has(object, "enuOrientation") && has(object, "enuOrientationVariance")) {
        pose.enuOrientation = xyzw(object["enuOrientation"]);
        pose.enuOrientationVariance = object["enuOrientationVariance"].get<double>();
    }
    pose.type = 0;
    return pose;
}

class InputJSONL : public InputI {
public:
    InputJSONL(const std::string &folder, const CommandLineParameters *parameters,
               bool readInitialisationPoses)
        : folder(folder), parameters(parameters), readInitialisationPoses(readInitialisationPoses) {
        TERVALO_CHECK(parameters != nullptr);
        path = util::joinPath(folder, "data.jsonl");
        file.open(path);
        if (!file.is_open()) util::throwError("Could not open %s.", path.c_str());
        bool isImageFolder = false;
        videoPath0 = findVideoPath(folder, 0, isImageFolder);
        if (!videoPath0.empty()) {
            count = 1;
            while (!findVideoPath(folder, count, isImageFolder).empty()) ++count;
        }
    }

    bool read(InputLine &line) override {
        line.clear();
        if (!std::getline(file, current)) return false;
        if (!current.empty() && current.back() == '\r') current.pop_back();

        json object;
        try {
            object = json::parse(current);
        } catch (const json::parse_error &e) {
            util::warn("Failed to parse JSONL input: `%s`", current.c_str());
            util::warn("exception %s", e.what());
            return true;
        }
        if (!object.is_object() || object.contains("version")) return true;
        if (!object.contains("time")) return true;
        line.time = object["time"].get<double>();

        if (readInitialisationPoses && object.contains("globalPose")) {
            readInitialisationPose(object["globalPose"], line);
            return true;
        }
        readKind(object, line);
        return true;
    }

    void restart() override {
        file.close();
        file.clear();
        file.open(path);
    }

    std::string videoPath(int cameraIndex, bool &isImageFolder) const override {
        return findVideoPath(folder, cameraIndex, isImageFolder);
    }

    std::string dataPath() const override { return path; }

    int videoCount() const override { return count; }

    bool estimateFps(double &fps) override {
        fps = -1;
        std::ifstream stream(path);
        std::string text;
        int frameLines = 0;
        json second, last;
        while (std::getline(stream, text)) {
            // A frames line always holds this text; parsing every line would be slow.
            if (text.find("frames") == std::string::npos) continue;
            json parsed = json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("frames"))
                continue;
            ++frameLines;
            if (frameLines == 2) {
                if (!parsed.contains("number")) {
                    util::throwError("`frames` line does not contain field `number`.");
                }
                if (!parsed.contains("time")) {
                    util::throwError("`frames` line does not contain field `time`.");
                }
                second = parsed;
            }
            last = std::move(parsed);
        }
        if (frameLines == 0) {
            util::warn("No frame data found in data.jsonl.");
            return false;
        }
        if (frameLines <= 2) return false;
        const std::int64_t dn = std::int64_t{last.at("number").get<std::int32_t>()} -
                                second["number"].get<std::int32_t>();
        const double dt = last.at("time").get<double>() - second["time"].get<double>();
        if (dn <= 0 || dt <= 0) return false;
        fps = std::round(static_cast<double>(dn) / dt);
        return true;
    }

private:
    void readKind(const json &object, InputLine &line) {
        const double time = line.time;
        if (object.contains("sensor")) {
            readSensor(object["sensor"], line);
        } else if (object.contains("barometer")) {
            const json &barometer = object["barometer"];
            InputLine::Barometer sample;
            sample.pressureHectopascals = barometer.at("pressureHectopascals").get<double>();
            if (has(barometer, "temperatureKelvins")) {
                sample.temperatureKelvins = barometer["temperatureKelvins"].get<double>();
            }
            line.barometer = sample;
        } else if (object.contains("frames")) {
            readFrames(object, line);
        } else if (object.contains("lidar")) {
            readLidar(object["lidar"], line);
        } else if (object.contains("depth")) {
            // Depth lines carry nothing that the replay feeds.
        } else if (object.contains("gps")) {
            line.pose = gnssFix(object["gps"], time);
        } else if (object.contains("rtkgps")) {
            line.pose = gnssFix(object["rtkgps"], time);
        } else if (object.contains("externalPose")) {
            readNamedPose("externalPose", object["externalPose"], line);
        } else if (object.contains("pose") && has(object["pose"], "latitude")) {
            readWgsPose(object["pose"], line);
        } else if (object.contains("pose")) {
            const json &pose = object["pose"];
            readNamedPose(pose.at("name").get<std::string>(), pose, line);
        } else if (object.contains("trigger")) {
            const json &trigger = object["trigger"];
            if (has(trigger, "tag")) line.triggerTag = trigger["tag"].get<std::int32_t>();
        } else if (object.contains("vps")) {
            readVps(object["vps"], line);
        } else if (object.contains("externalVelocity")) {
            const json &velocity = object["externalVelocity"];
            InputLine::ExternalVelocity sample;
            sample.velocity = xyz(velocity.at("velocity"));
            if (has(velocity, "velocityCovariance")) {
                sample.covariance = matrix3(velocity["velocityCovariance"]);
            }
            line.externalVelocity = sample;
        } else if (object.contains("worldMagneticField")) {
            line.worldMagneticField = vector3(object["worldMagneticField"].at("vector"));
        } else {
            for (const char *key :
                 {"groundTruth", "ARKit", "arengine", "arcore", "realsense", "output"}) {
                if (!object.contains(key)) continue;
                std::string text = current;
                const std::size_t at = text.find("output");
                if (std::string(key) == "output" && at != std::string::npos) {
                    // The replayed session writes its own outputs; keep the recorded ones apart.
                    text.replace(at, 6, "outputPrevious");
                }
                line.rawJson = std::move(text);
                break;
            }
        }
    }

    void readSensor(const json &sensor, InputLine &line) {
        const std::string type = sensor.at("type").get<std::string>();
        if (type == "gyroscope") {
            line.gyroscope = vector3(sensor.at("values"));
        } else if (type == "accelerometer") {
            line.accelerometer = vector3(sensor.at("values"));
        } else if (type == "magnetometer") {
            line.magnetometer = vector3(sensor.at("values"));
        } else if (type == "altitude") {
            line.altitude = static_cast<float>(element(sensor.at("values"), 0).get<double>());
        } else if (type == "heading") {
            line.heading = static_cast<float>(element(sensor.at("values"), 0).get<double>());
        } else if (type == "speed") {
            InputLine::Speed speed;
            speed.speed = element(sensor.at("values"), 0).get<float>();
            speed.variance = has(sensor, "variance") ? sensor["variance"].get<float>() : -1.0f;
            line.speed = speed;
        }
    }

    void readFrames(const json &object, InputLine &line) {
        if (!object.contains("number")) {
            util::throwError("`frames` line does not contain field `number`.");
        }
        if (object.contains("shouldSkip") && object["shouldSkip"].get<bool>())
            line.shouldSkip = true;
        line.frameNumber = object["number"].get<std::int32_t>();
        line.frames.emplace();
        std::vector<InputFrame> &frames = *line.frames;
        const json &entries = object["frames"];
        if (!entries.is_array()) util::throwError("`frames` of a frames line is not an array.");
        for (const json &entry : entries) {
            InputFrame frame = newFrame(line.time);
            if (hasValue(entry, "time")) frame.time = entry["time"].get<double>();
            if (hasValue(entry, "cameraParameters")) {
                const json &camera = entry["cameraParameters"];
                api::CameraParameters &p = frame.cameraParameters;
                if (hasValue(camera, "focalLengthX"))
                    p.focalLengthX = camera["focalLengthX"].get<double>();
                if (hasValue(camera, "focalLengthY"))
                    p.focalLengthY = camera["focalLengthY"].get<double>();
                if (hasValue(camera, "principalPointX")) {
                    p.principalPointX = camera["principalPointX"].get<double>();
                }
                if (hasValue(camera, "principalPointY")) {
                    p.principalPointY = camera["principalPointY"].get<double>();
                }
                if ((!(p.focalLengthX > 0) || !(p.focalLengthY > 0)) &&
                    hasValue(camera, "focalLength")) {
                    p.focalLengthX = p.focalLengthY = camera["focalLength"].get<double>();
                }
            }
            const int cameraIndex = entry.at("cameraInd").get<int>();
            if (has(entry, "features")) {
                for (const json &feature : entry["features"]) {
                    const json &point = feature.at("point");
                    frame.features.push_back({feature.at("id").get<std::int32_t>(),
                                              element(point, 0).get<float>(),
                                              element(point, 1).get<float>()});
                }
            }
            if (has(entry, "colorFormat")) {
                frame.colorFormat =
                    recorder::colorFormatFromString(entry["colorFormat"].get<std::string>());
            }
            if (has(entry, "missingBitmap"))
                frame.missingBitmap = entry["missingBitmap"].get<bool>();
            const bool depthRefused = has(entry, "hasDepth") && !entry["hasDepth"].get<bool>();
            if (!depthRefused && has(entry, "depthScale") &&
                entry["depthScale"].get<double>() > 0) {
                frame.depthScale = entry["depthScale"].get<double>();
                frame.hasDepth = true;
                if (has(entry, "aligned")) frame.depthUnaligned = !entry["aligned"].get<bool>();
            }
            if (has(entry, "width")) frame.width = entry["width"].get<std::int32_t>();
            if (has(entry, "height")) frame.height = entry["height"].get<std::int32_t>();
            frame.depthWidth =
                has(entry, "depthWidth") ? entry["depthWidth"].get<std::int32_t>() : frame.width;
            frame.depthHeight =
                has(entry, "depthHeight") ? entry["depthHeight"].get<std::int32_t>() : frame.height;
            if (has(entry, "exposureTimeSeconds")) {
                frame.exposureTimeSeconds = entry["exposureTimeSeconds"].get<float>();
            }
            if (has(entry, "gain")) frame.gain = entry["gain"].get<float>();
            if (has(entry, "descriptorPath"))
                frame.descriptorPath = entry["descriptorPath"].get<std::string>();

            TERVALO_CHECK(cameraIndex >= 0 && cameraIndex <= MAX_CAMERA_INDEX);
            const std::size_t index = static_cast<std::size_t>(cameraIndex);
            while (frames.size() <= index) frames.push_back(newFrame(line.time));
            frames[index] = std::move(frame);
        }
    }

    static InputFrame newFrame(double time) {
        InputFrame frame;
        frame.time = time;
        return frame;
    }

    void readLidar(const json &lidar, InputLine &line) {
        const std::string dataFile = lidar.at("dataFile").get<std::string>();
        const std::string filePath = util::joinPath(folder, dataFile);
        if (!util::isPathInsideFolder(dataFile)) {
            if (util::isLogarithmicReport(++outsidePaths)) {
                util::warn("Lidar data file `%s` is outside the recording folder; ignored.",
                           dataFile.c_str());
            }
            return;
        }
        std::ifstream data(filePath, std::ios::binary);
        if (!data.is_open()) {
            if (!lidarWarned) util::warn("Lidar data file(s) not found: %s", filePath.c_str());
            lidarWarned = true;
            return;
        }
        const std::string content{std::istreambuf_iterator<char>(data),
                                  std::istreambuf_iterator<char>()};
        const int model = util::parseLidarModel(lidar.at("model").get<std::string>());
        line.lidar.emplace();
        decodeLidarScan(content, model, line.time, odometryParameters().lidarTimeOffsetSeconds,
                        filePath, *line.lidar);
    }

    void readWgsPose(const json &pose, InputLine &line) {
        const std::string name = pose.at("name").get<std::string>();
        int type;
        if (name == "gps") {
            type = 0;
        } else if (name == "external" || name == "externalPose") {
            type = 1;
        } else if (name == "groundTruth") {
            type = 2;
        } else {
            return;
        }
        tervalo::InputGlobalPose entry;
        entry.time = line.time;
        entry.coordinates = {pose.at("latitude").get<double>(), pose.at("longitude").get<double>(),
                             pose.at("altitude").get<double>()};
        entry.enuPositionCovariance = has(pose, "enuPositionCovariance")
                                          ? matrix3(pose["enuPositionCovariance"])
                                          : IDENTITY_MATRIX3;
        entry.enuOrientation = has(pose, "enuOrientation") ? xyzw(pose["enuOrientation"])
                                                           : tervalo::Quaternion{0, 0, 0, 0};
        entry.enuOrientationVariance = has(pose, "enuOrientationVariance")
                                           ? pose["enuOrientationVariance"].get<double>()
                                           : -1.0;
        entry.type = type;
        line.pose = entry;
    }

    void readNamedPose(const std::string &name, const json &object, InputLine &line) {
        if (name == "externalPose" && vpsPoseSeen) return;
        if (name != odometryParameters().replayExternalPoseName) return;
        if (has(object, "latitude")) {
            line.pose = gnssFix(object, line.time);
            return;
        }
        InputLine::AbsolutePose absolute;
        absolute.orientationVariance =
            has(object, "orientationVariance") ? object["orientationVariance"].get<double>() : 1.0;
        if (has(object, "positionCovariance")) {
            absolute.positionCovariance = matrix3(object["positionCovariance"]);
        }
        if (readPose(object, "externalPose", line.time, absolute.pose))
            line.absolutePose = absolute;
    }

    void readVps(const json &vps, InputLine &line) {
        const ParametersOdometry &settings = odometryParameters();
        line.vpsCameraIndex = has(vps, "cameraInd") ? vps["cameraInd"].get<std::int32_t>()
                                                    : settings.vpsDefaultCameraIndex;
        const json &rays = vps.at("rays");
        if (has(vps, "points") && has(vps, "latLonAlt")) {
            util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", "
                       "this entry is skipped");
        } else if (has(vps, "points")) {
            line.vpsPoints = readMatches<tervalo::CameraRayTo3DMatch>(vps, rays, vps["points"]);
        } else if (has(vps, "latLonAlt")) {
            line.vpsCoordinates =
                readMatches<tervalo::CameraRayToWgsMatch>(vps, rays, vps["latLonAlt"]);
        }
        if (has(vps, "pose") && settings.useVps && settings.replayVpsPoseAsExternalPose) {
            vpsPoseSeen = true;
            const json &pose = vps["pose"];
            InputLine::AbsolutePose absolute;
            if (!readPose(pose, "pose", line.time, absolute.pose)) return;
            absolute.orientationVariance =
                has(pose, "orientationVariance") ? pose["orientationVariance"].get<double>() : 1.0;
            if (has(pose, "positionCovariance")) {
                absolute.positionCovariance = matrix3(pose["positionCovariance"]);
            }
            line.absolutePose = absolute;
        }
    }

    template <typename Match>
    static std::vector<Match> readMatches(const json &vps, const json &rays, const json &targets) {
        std::vector<Match> matches;
        for (std::size_t i = 0; i < rays.size() && i < targets.size(); ++i) {
            Match match;
            match.ray = vector3(element(rays, i));
            const tervalo::Vector3d target = vector3(element(targets, i));
            if constexpr (std::is_same_v<Match, tervalo::CameraRayTo3DMatch>) {
                match.point = target;
            } else {
                match.coordinates = {target.x, target.y, target.z};
            }
            match.variance = -1;
            matches.push_back(match);
        }
        if (has(vps, "variances")) {
            const json &variances = vps["variances"];
            for (std::size_t i = 0; i < matches.size(); ++i) {
                matches[i].variance = element(variances, i).get<double>();
            }
        }
        return matches;
    }

    void readInitialisationPose(const json &global, InputLine &line) {
        InputLine::InitialisationPose pose;
        pose.time = line.time;
        const json &coordinates = global.at("coordinates");
        pose.latitude = coordinates.at("latitude").get<double>();
        pose.longitude = coordinates.at("longitude").get<double>();
        pose.altitude = coordinates.at("altitude").get<double>();
        pose.orientation = xyzw(global.at("orientation"));
        if (has(global, "enuPositionCovariance")) {
            pose.positionCovariance = matrix3(global["enuPositionCovariance"]);
        }
        pose.velocity = xyz(global.at("velocity"));
        line.initialisationPose = pose;
    }

    const ParametersOdometry &odometryParameters() const { return parameters->parameters.odometry; }

    const std::string folder;
    std::string videoPath0;
    std::string path;
    std::ifstream file;
    // The line being read; also the text of a raw JSON line.
    std::string current;
    const CommandLineParameters *parameters;
    const bool readInitialisationPoses;
    int count = 0;
    bool lidarWarned = false;
    std::uint64_t outsidePaths = 0;
    // Once a VPS pose was used, recorded external poses are ignored.
    bool vpsPoseSeen = false;
};

} // namespace

Eigen::Vector3d jsonToVector3d(const json &array) {
    return {element(array, 0).get<double>(), element(array, 1).get<double>(),
            element(array, 2).get<double>()};
}

std::unique_ptr<InputI> createInputJsonl(const std::string &folder,
                                         const CommandLineParameters *parameters,
                                         bool readInitialisationPoses) {
    return std::make_unique<InputJSONL>(folder, parameters, readInitialisationPoses);
}

} // namespace odometry
