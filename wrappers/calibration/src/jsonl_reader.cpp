/*
 * Streams a recording's JSON lines to the callbacks that the caller has set. Each line is parsed
 * on its own and dispatched by its keys: sensor samples, camera frames, and poses, which may share
 * a line with either. Callbacks run synchronously in file order, and a callback that is not set
 * means its data is skipped. Lines that are not objects or have no time are ignored, while
 * malformed JSON throws and ends the read.
 */
#include "tervalo/calibration/jsonl_reader.hpp"

#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "replay/json_vector.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

using json = nlohmann::json;

// Treats an explicit null like a missing key. The contains test must come first, because indexing
// a const object with an absent key is undefined.
bool hasValue(const json &object, const char *key) {
    return object.contains(key) && !object[key].is_null();
}

// The recorder writes cameras in index order, but a line may list them in any
// order; the first record of an index wins.
std::vector<JsonlReader::FrameParameters> frameRecords(const json &line) {
    const double time = line.at("time").get<double>();
    std::map<int, JsonlReader::FrameParameters> byIndex;
    for (const json &frame : line.at("frames")) {
        JsonlReader::FrameParameters record;
        record.time = time;
        if (hasValue(frame, "cameraParameters")) {
            const json &camera = frame["cameraParameters"];
            if (hasValue(camera, "focalLengthX")) record.focalLengthX = camera["focalLengthX"].get<double>();
            if (hasValue(camera, "focalLengthY")) record.focalLengthY = camera["focalLengthY"].get<double>();
            if (hasValue(camera, "principalPointX")) {
                record.principalPointX = camera["principalPointX"].get<double>();
            }
            if (hasValue(camera, "principalPointY")) {
                record.principalPointY = camera["principalPointY"].get<double>();
            }
            // One missing or non-positive focal length is enough to replace both with the shared
            // value: X 500 and Y 0 with focalLength 510 gives 510 for both.
            if ((record.focalLengthX <= 0 || record.focalLengthY <= 0) &&
                camera.contains("focalLength")) {
                record.focalLengthX = record.focalLengthY = camera["focalLength"].get<double>();
            }
        }
        record.cameraInd = frame.at("cameraInd").get<int>();
        if (hasValue(line, "number")) record.number = line["number"].get<int>();
        if (hasValue(frame, "missingBitmap")) record.hasBitmap = !frame["missingBitmap"].get<bool>();
        // emplace leaves an existing entry alone, which is what makes the first record win.
        byIndex.emplace(record.cameraInd, record);
    }
    std::vector<JsonlReader::FrameParameters> records;
    // Requires the indices to run from 0 without gaps, so that a record's position equals its
    // camera index. Indices 0 and 2 give a size of 2, the lookup of 1 fails, and the line is
    // rejected with an exception.
    for (int i = 0; i < static_cast<int>(byIndex.size()); ++i) {
        const auto found = byIndex.find(i);
        if (found == byIndex.end()) {
            throw std::out_of_range("frames line without camera index " + std::to_string(i));
        }
        records.push_back(found->second);
    }
    return records;
}

// Position and orientation must be objects with all their components; other
// entries are skipped.
bool readPose(const json &entry, double time, JsonlReader::Pose &pose) {
    if (!entry.is_object() || !entry.contains("position") || !entry.contains("orientation")) {
        return false;
    }
    const json &position = entry["position"];
    const json &orientation = entry["orientation"];
    // All keys are checked before the pose is written, so a rejected entry leaves it untouched.
    // Only presence is tested: a component that is not a number still throws in the conversion
    // below.
    for (const char *key : {"x", "y", "z"}) {
        if (!position.is_object() || !position.contains(key)) return false;
    }
    for (const char *key : {"w", "x", "y", "z"}) {
        if (!orientation.is_object() || !orientation.contains(key)) return false;
    }
    pose.time = time;
    pose.qw = orientation["w"].get<double>();
    pose.qx = orientation["x"].get<double>();
    pose.qy = orientation["y"].get<double>();
    pose.qz = orientation["z"].get<double>();
    pose.px = position["x"].get<double>();
    pose.py = position["y"].get<double>();
    pose.pz = position["z"].get<double>();
    return true;
}

} // namespace

void JsonlReader::read(const std::string &path, const std::string &poseName) const {
    std::ifstream file(path);
    if (!file) util::throwReportedError("data.jsonl file not found");

    // Held as JSON so that it compares directly with an entry's name; a name that is not a string
    // is simply unequal.
    const json selectedName = poseName;
    std::string text;
    while (std::getline(file, text)) {
        const json line = json::parse(text);
        if (!line.is_object() || !line.contains("time")) continue;

        if (line.contains("sensor") && line["sensor"].is_object() &&
            line["sensor"].contains("type")) {
            const json &sensor = line["sensor"];
            const double time = line["time"].get<double>();
            const std::string type = sensor["type"].get<std::string>();
            if (type == "gyroscope" || type == "accelerometer") {
                const Eigen::Vector3d v = odometry::jsonToVector3d(sensor.at("values"));
                // Other sensor types never get here, so whatever is not a gyroscope is an
                // accelerometer.
                const auto &callback = type == "gyroscope" ? onGyroscope : onAccelerometer;
                if (callback) callback(time, v.x(), v.y(), v.z());
            }
        } else if (line.contains("frames")) {
            if (!onFrames) continue;
            const std::vector<FrameParameters> records = frameRecords(line);
            // An empty frames array produces no call, so the callback can rely on at least one
            // record.
            if (!records.empty()) onFrames(records);
        }

        if (!onPose) continue;
        // A line holding both keys can report two poses with the same time, groundTruth first.
        for (const char *key : {"groundTruth", "pose"}) {
            if (!line.contains(key)) continue;
            const json &entry = line[key];
            // The name filter applies to "pose" only; groundTruth passes whatever name was asked
            // for. The key is compared as a string because comparing the char pointers would not
            // compare the text.
            if (key == std::string("pose") && !poseName.empty()) {
                if (!entry.is_object() || !entry.contains("name") || entry["name"] != selectedName) {
                    continue;
                }
            }
            Pose pose;
            if (readPose(entry, line["time"].get<double>(), pose)) onPose(pose);
        }
    }
}

} // namespace tervalo::calibration
