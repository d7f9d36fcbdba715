/*
 * Turns a recording's data.jsonl into InputLine values, one per read() call, so a replay can feed
 * them on in file order. read() fetches a bounded line, parses it and hands the object to
 * readKind, whose branches fill the fields of the InputLine that match the line's key. Lines that
 * can't be used are counted by kind and passed over, while a bad field inside a recognised line
 * ends in an error naming the file, line and field. Frame rate, frame numbers and depth pairing
 * come from separate scans that open their own stream, so they leave the position of read() alone.
 * The frame number queries give an answer only after estimateFps has run.
 */
#include "replay/input_jsonl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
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
#include "util/recording_file.hpp"
#include "util/json_number.hpp"
#include "util/lidar_model.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;

// Cameras a frames line may name.
constexpr int MAX_CAMERA_INDEX = 4;
// Metres per depth-map unit that a depth camera may use.
constexpr double MIN_DEPTH_SCALE = 1e-6;
constexpr double MAX_DEPTH_SCALE = 100.0;

// False for a value that is not an object, so callers can probe nested values of unknown type
// without an exception. A key whose value is null still counts as present; hasValue is the
// stricter test.
bool has(const json &object, const char *key) { return object.is_object() && object.contains(key); }

bool hasValue(const json &object, const char *key) {
    return has(object, key) && !object[key].is_null();
}

// Comparing a JSON value with a string is false for other JSON types, so a null or numeric type is
// simply not an IMU type and nothing throws.
bool isImuType(const json &type) {
    return type == "gyroscope" || type == "accelerometer" || type == "magnetometer";
}

// Whether any number in the value is beyond what the session takes (1e20 in
// magnitude: every input check's limit).
bool holdsHugeNumber(const json &value) {
    constexpr double LIMIT = 1e20;
    // Written as a negated comparison so that NaN, which fails every comparison, also counts as
    // huge.
    if (value.is_number_float()) return !(std::abs(value.get<double>()) <= LIMIT);
    if (value.is_number()) return std::abs(value.get<double>()) > LIMIT;
    if (value.is_structured()) {
        // Iterating over a JSON object visits its values, so the recursion reaches numbers at any
        // depth and stops at the first huge one.
        for (const json &item : value) {
            if (holdsHugeNumber(item)) return true;
        }
    }
    return false;
}

// Element i of an array; a short array is std::out_of_range, a non-array the
// JSON library's type error.
const json &element(const json &array, std::size_t i) {
    if (array.is_array() && i >= array.size()) {
        throw std::out_of_range("JSON array has no element " + std::to_string(i));
    }
    return array.at(i);
}

// Uses the first three elements and ignores further ones; a shorter array throws through
// element().
tervalo::Vector3d vector3(const json &array) {
    const Eigen::Vector3d v = jsonToVector3d(array);
    return {v.x(), v.y(), v.z()};
}

// All three keys are required: a missing key or a null value throws, and read() turns that into an
// error with the line number.
tervalo::Vector3d xyz(const json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(),
            object.at("z").get<double>()};
}

// Reads the components by name and stores them in x, y, z, w order. The quaternion is taken as
// recorded, with no normalisation here.
tervalo::Quaternion xyzw(const json &object) {
    return {object.at("x").get<double>(), object.at("y").get<double>(),
            object.at("z").get<double>(), object.at("w").get<double>()};
}

// The input is an array of rows, so the number at rows[1][2] lands in matrix[1][2]. Fewer than
// three rows, or a row with fewer than three numbers, throws; extra ones are ignored.
tervalo::Matrix3d matrix3(const json &rows) {
    tervalo::Matrix3d matrix{};
    for (std::size_t i = 0; i < 3; ++i) {
        const json &row = element(rows, i);
        for (std::size_t j = 0; j < 3; ++j) matrix[i][j] = element(row, j).get<double>();
    }
    return matrix;
}

// True when the pose may be used. The output is overwritten even on false, so callers copy it into
// the line only on true. A pose without an orientation is accepted and keeps the all-zero
// quaternion, which is no rotation and so marks the orientation as absent.
bool readPose(const json &object, const char *label, double time, tervalo::Pose &pose) {
    pose.time = time;
    pose.position = {0, 0, 0};
    pose.orientation = {0, 0, 0, 0};
    if (!has(object, "position")) return false;
    const json &position = object["position"];
    // A position that is null, not an object or has a null x is reported and rejected without
    // ending the replay, unlike a missing position, which is rejected silently.
    if (!hasValue(position, "x")) {
        util::warn("Invalid position in `%s` pose.", label);
        return false;
    }
    pose.position = xyz(position);
    if (!has(object, "orientation")) return true;
    const json &orientation = object["orientation"];
    // An orientation that is present but empty rejects the whole pose, even though its position
    // has been read.
    if (!hasValue(orientation, "x")) {
        util::warn("Invalid orientation in `%s` pose.", label);
        return false;
    }
    pose.orientation = xyzw(orientation);
    return true;
}

// Shared by the gps and rtkgps lines and by external poses given in latitude and longitude. The
// three coordinates are required; the covariance and orientation have fallbacks.
tervalo::InputGlobalPose gnssFix(const json &object, double time) {
    tervalo::InputGlobalPose pose;
    if (!has(object, "enuPositionCovariance")) {
        // A recorded covariance wins over the accuracies. Without one, an accuracy of 3 and no
        // verticalAccuracy gives 3 for both, and with neither field both are 1.
        const double accuracy = object.value("accuracy", 1.0);
        const double vertical = object.value("verticalAccuracy", accuracy);
        pose.enuPositionCovariance = tervalo::buildCovarianceMatrix(accuracy, vertical);
    } else {
        pose.enuPositionCovariance = matrix3(object["enuPositionCovariance"]);
    }
    pose.time = time;
    pose.coordinates = {object.at("latitude").get<double>(), object.at("longitude").get<double>(),
                        object.at("altitude").get<double>()};
    // Zero orientation and variance -1 mean that no orientation is known. They are replaced only
    // when both fields are present, since one without the other is not used here.
    pose.enuOrientation = {0, 0, 0, 0};
    pose.enuOrientationVariance = -1;
    if (has(object, "enuOrientation") && has(object, "enuOrientationVariance")) {
        pose.enuOrientation = xyzw(object["enuOrientation"]);
        pose.enuOrientationVariance = object["enuOrientationVariance"].get<double>();
    }
    pose.type = 0;
    return pose;
}

// Sequential reading uses the members file, current and lineNumber. Methods that scan the whole
// recording use local streams and counters instead, so they may be called before or between reads.
class InputJSONL : public InputI {
public:
    InputJSONL(const std::string &folder, const CommandLineParameters *parameters,
               bool readInitialisationPoses)
        : folder(folder), parameters(parameters), readInitialisationPoses(readInitialisationPoses) {
        // The pointer is kept, not the parameters behind it, so they must outlive this reader.
        // They are looked up again on each use through odometryParameters().
        TERVALO_CHECK(parameters != nullptr);
        path = util::joinPath(folder, "data.jsonl");
        if (util::recordingFilePath(folder, "data.jsonl").empty()) {
            util::throwError("Could not open %s.", util::shortenedPath(path).c_str());
        }
        file.open(path);
        if (!file.is_open()) util::throwError("Could not open %s.", path.c_str());
        bool isImageFolder = false;
        // Videos are counted from index 0 up to the first gap: with videos 0, 1 and 3 present the
        // count is 2. The image folder flag is only a required output argument here; videoPath()
        // is what reports it to callers.
        videoPath0 = findVideoPath(folder, 0, isImageFolder);
        if (!videoPath0.empty()) {
            count = 1;
            while (!findVideoPath(folder, count, isImageFolder).empty()) ++count;
        }
    }

    // False means the end of the data and nothing else. A blank, skipped or ignored line returns
    // true with the InputLine left cleared, so callers must check which fields are set.
    bool read(InputLine &line) override {
        line.clear();
        // lineNumber advances only after a successful read, so the number of the line about to be
        // read is passed for the message about an overlong line.
        if (!readLine(file, current, lineNumber + 1)) {
            // The summary is given once, however often read() is called at the end; restart()
            // allows it again.
            if (!endReported) reportSkippedLines();
            endReported = true;
            return false;
        }
        ++lineNumber;
        // A file with CRLF line ends leaves a carriage return here. It has to go before the blank
        // test, which looks for spaces and tabs only, and before the text is passed on as raw
        // JSON.
        if (!current.empty() && current.back() == '\r') current.pop_back();

        // Blank lines are not counted as skipped and neither lengthen nor break a run of unusable
        // lines.
        if (current.find_first_not_of(" \t") == std::string::npos) return true;

        json object;
        try {
            object = json::parse(current);
        } catch (const json::parse_error &e) {
            // Comes before the warning because it throws once the run is too long, and then the
            // file is refused as a whole.
            countUnusable();
            if (countSkipped("not valid JSON")) {
                util::warn("Failed to parse JSONL input: `%.200s`", printable(current).c_str());
                util::warn("exception %s (%s line %llu)", printable(e.what()).c_str(),
                           shortPath().c_str(),
                           static_cast<unsigned long long>(lineNumber));
            }
            return true;
        }
        // Text such as `5` or `[1, 2]` is valid JSON but has no keys to read, so it counts towards
        // the unusable run just like a parse failure.
        if (!object.is_object()) {
            countUnusable();
            skip("not a JSON object", "");
            return true;
        }
        // One JSON object is enough to end the run, even if it is then skipped for lacking a time.
        unusableRun = 0;
        // Tested before `time`, because a line with a version gives no input and should not be
        // reported as lacking a time.
        if (object.contains("version")) return true;
        if (!object.contains("time")) {
            skip("without `time`", "");
            return true;
        }
        try {
            // Read through at() so that `field` names the key if the conversion fails.
            line.time = at(object, "time").get<double>();
            // The finite test is needed as well as the limit: a NaN compares false with
            // MAX_ABS_TIME and would pass the second test alone.
            if (!std::isfinite(line.time) || std::abs(line.time) > MAX_ABS_TIME) {
                util::throwError("`time` %g is not a time in seconds", line.time);
            }
            // When asked for, initialisation poses are taken before the other kinds and the rest
            // of the line is not looked at. Otherwise readKind treats globalPose as a key to
            // ignore.
            if (readInitialisationPoses && object.contains("globalPose")) {
                field = "globalPose";
                readInitialisationPose(object["globalPose"], line);
                return true;
            }
            readKind(object, line);
        } catch (const std::exception &e) {
            // Name the input: the file, the line, the field and what was wrong.
            const std::string what = withoutPrefix(e.what());
            util::throwError("%s line %llu, field `%s`: %.120s", shortPath().c_str(),
                             static_cast<unsigned long long>(lineNumber), field.c_str(),
                             what.c_str());
        }
        return true;
    }

    std::uint64_t skippedLineCount() const override { return skippedTotal; }

    std::string skippedLinesReport() const override {
        std::string text;
        for (const auto &[kind, entry] : skipped) {
            if (!text.empty()) text += "; ";
            text += std::to_string(entry.count) + " " + kind + " (first at line " +
                    std::to_string(entry.firstLine) + ")";
        }
        return text;
    }

    void restart() override {
        file.close();
        file.clear();
        file.open(path);
        lineNumber = 0;
        unusableRun = 0;
        endReported = false;
    }

    std::string videoPath(int cameraIndex, bool &isImageFolder) const override {
        return findVideoPath(folder, cameraIndex, isImageFolder);
    }

    std::string dataPath() const override { return path; }

    int videoCount() const override { return count; }

    // Derives the rate from the second and the last frames line, leaving the first out. It needs
    // at least three such lines, and sets fps to -1 and returns false when there is no usable
    // span. As a side effect it records the frame numbers that frameNumberSpan() and
    // largestFrameNumber() return.
    bool estimateFps(double &fps) override {
        fps = -1;
        std::ifstream stream(path);
        std::string text;
        int frameLines = 0;
        json second, last;
        // Forgets an earlier scan, so that noteFrameNumber starts a new span at the first number
        // it meets.
        numberSpanKnown = false;
        for (std::uint64_t number = 1; readLine(stream, text, number); ++number) {
            // A frames line always holds this text; parsing every line would be slow.
            if (text.find("frames") == std::string::npos) continue;
            // With exceptions off, a broken line gives a discarded value and is passed over.
            // Counting and reporting such lines is left to read().
            json parsed = json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("frames"))
                continue;
            ++frameLines;
            noteFrameNumber(parsed);
            // The second frames line is one end of the measured span, so a missing number or time
            // there is an error and not a reason to pass the line over.
            if (frameLines == 2) {
                if (!parsed.contains("number")) {
                    util::throwError("`frames` line does not contain field `number`.");
                }
                if (!parsed.contains("time")) {
                    util::throwError("`frames` line does not contain field `time`.");
                }
                // A copy, because the same object is moved into `last` just below.
                second = parsed;
            }
            last = std::move(parsed);
        }
        if (frameLines == 0) {
            util::warn("No frame data found in data.jsonl.");
            return false;
        }
        if (frameLines <= 2) return false;
        std::int64_t dn = 0;
        try {
            // Both numbers are limited to the int32 range by integer(), so the difference cannot
            // overflow 64 bits.
            dn = integer(last, "number") - integer(second, "number");
        } catch (const std::exception &e) {
            util::throwError("%s: a frames line's field `number`: %s", shortPath().c_str(),
                             withoutPrefix(e.what()).c_str());
        }
        const double dt = at(last, "time").get<double>() - at(second, "time").get<double>();
        // Repeated or backward numbers or times give no rate, and a zero dt must not reach the
        // division.
        if (dn <= 0 || dt <= 0) return false;
        // Rounded to a whole rate: from frame 1 at 0.10 s to frame 31 at 1.10 s is 30 frames in
        // 1.00 s, so 30, and a measured 29.97 also becomes 30.
        fps = std::round(static_cast<double>(dn) / dt);
        return true;
    }

    // Decides from the first readable frames line alone: its second array entry must have a
    // positive depth scale. Each type is checked before conversion, so an odd value answers false
    // here and the error, if any, comes from read().
    bool pairsDepth() const override {
        std::ifstream stream(path);
        std::string text;
        for (std::uint64_t number = 1; readLine(stream, text, number); ++number) {
            if (text.find("frames") == std::string::npos) continue;
            const json parsed = json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("frames")) continue;
            const json &frames = parsed["frames"];
            if (!frames.is_array() || frames.size() < 2 || !frames[1].is_object()) return false;
            const json &second = frames[1];
            // The same rule as in readFrames: an explicit hasDepth of false overrides the scale,
            // while a missing hasDepth does not.
            const bool refused = second.contains("hasDepth") && second["hasDepth"].is_boolean() &&
                                 !second["hasDepth"].get<bool>();
            return !refused && second.contains("depthScale") && second["depthScale"].is_number() &&
                   second["depthScale"].get<double>() > 0;
        }
        return false;
    }

    // The numbers of the first and last frames lines in file order, which need not be the smallest
    // and largest. They mean something only when this returns true.
    bool frameNumberSpan(std::int64_t &first, std::int64_t &last) const override {
        first = firstFrameNumber;
        last = lastFrameNumber;
        return numberSpanKnown;
    }

    // Differs from the last number when the numbering steps back: for 0, 1, 2, 1 the last is 1 and
    // the largest 2.
    bool largestFrameNumber(std::int64_t &largest) const override {
        largest = largestNumber;
        return numberSpanKnown;
    }

private:
    // How often one kind of line was skipped, and the 1-based line where it was first seen.
    struct SkippedKind {
        std::uint64_t count = 0;
        std::uint64_t firstLine = 0;
    };

    // One line of data.jsonl, of bounded length: a file without line breaks
    // (or a device behind the name) must not fill the memory.
    bool readLine(std::istream &stream, std::string &text, std::uint64_t number) const {
        // The line number is a parameter because the scanning methods keep their own count, while
        // lineNumber follows read() only.
        try {
            return util::readBoundedLine(stream, text, MAX_LINE_BYTES);
        } catch (const std::length_error &) {
            util::throwError("%s line %llu is longer than %zu bytes: not a line of a recording.",
                             shortPath().c_str(), static_cast<unsigned long long>(number),
                             MAX_LINE_BYTES);
        }
    }

    // A long run of lines that are not even JSON objects is not a recording
    // (random or binary data): stop rather than read it to its end.
    void countUnusable() {
        // The run may reach 9999 lines without harm; the 10000th throws. Any JSON object in
        // between starts the count again.
        if (++unusableRun < MAX_UNUSABLE_RUN) return;
        util::throwError("%s: the %llu lines up to line %llu are not JSON objects; this is not "
                         "a recording's data.",
                         shortPath().c_str(), static_cast<unsigned long long>(unusableRun),
                         static_cast<unsigned long long>(lineNumber));
    }

    // Lines whose number is missing or not stored as an integer leave the span unchanged. No
    // exception is raised for them, as read() checks the field properly later.
    void noteFrameNumber(const json &frames) {
        if (!frames.contains("number") || !frames["number"].is_number_integer()) return;
        const std::int64_t number = frames["number"].get<std::int64_t>();
        // The first number found also seeds the maximum, so the initial zeros never take part in
        // the comparison.
        if (!numberSpanKnown) firstFrameNumber = largestNumber = number;
        lastFrameNumber = number;
        largestNumber = std::max(largestNumber, number);
        numberSpanKnown = true;
    }

    // Counts a skipped line of the kind; true when it is to be warned about.
    bool countSkipped(const std::string &kind) {
        // Looking up a new kind creates its entry with zero counts. The test below sees the count
        // before the increment, and the report check sees it with this line included.
        SkippedKind &entry = skipped[kind];
        if (entry.count++ == 0) entry.firstLine = lineNumber;
        ++skippedTotal;
        return util::isLogarithmicReport(entry.count);
    }

    // A line the reader cannot use: counted per kind, warned about on the
    // 1st, 10th, 100th, ... line of its kind, and summed up at the end.
    void skip(const std::string &kind, const std::string &detail) {
        // Has to run before the warning is built, because the message prints the count that
        // includes this line.
        if (!countSkipped(kind)) return;
        util::warn("%s line %llu skipped (%s, %llu so far)%s%.80s: `%.80s`", shortPath().c_str(),
                   static_cast<unsigned long long>(lineNumber), kind.c_str(),
                   static_cast<unsigned long long>(skipped[kind].count),
                   detail.empty() ? "" : ": ", withoutPrefix(detail).c_str(),
                   printable(current).c_str());
    }

    // Binary data must not reach the terminal.
    static std::string printable(const std::string &text) {
        std::string result = text.substr(0, 200);
        for (char &c : result) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7f) c = '?';
        }
        return result;
    }

    void reportSkippedLines() const {
        // No line was ever read, so the file is empty. This gets its own warning because the skip
        // count is zero as well and would otherwise end the report in silence.
        if (lineNumber == 0) {
            util::warn("%s holds no lines.", shortPath().c_str());
            return;
        }
        if (skippedTotal == 0) return;
        util::warn("%s: %llu of %llu lines skipped: %s.", shortPath().c_str(),
                   static_cast<unsigned long long>(skippedTotal),
                   static_cast<unsigned long long>(lineNumber), skippedLinesReport().c_str());
    }

    // The folder's last component and the file name: short enough that a
    // message names the input before it reaches its length limit.
    std::string shortPath() const {
        // A trailing slash would leave an empty last component, so it goes first: `/data/run1/`
        // gives `run1/data.jsonl`. A name over 60 characters is cut to `...` and its last 57,
        // which is 60 again and keeps the distinguishing end.
        const std::string trimmed = util::stripTrailingSlash(folder);
        const std::size_t slash = trimmed.find_last_of('/');
        const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        return (name.size() > 60 ? "..." + name.substr(name.size() - 57) : name) + "/data.jsonl";
    }

    // The message without the system's prefix or the JSON library's error id
    // ("[json.exception.type_error.302] "), which says nothing to a user.
    static std::string withoutPrefix(const std::string &text) {
        // A search from position 0 only is a prefix test. For "[json.exception.type_error.302]
        // type must be number" the part after "] " remains; other messages go to the util
        // function.
        if (text.rfind("[json.exception.", 0) == 0) {
            const std::size_t end = text.find("] ");
            if (end != std::string::npos) return text.substr(end + 2);
        }
        return util::withoutErrorPrefix(text);
    }

    // Stores the key before the lookup, so a missing key is named in the error just like one of
    // the wrong type. Reading a field through this method is what keeps the message of read()
    // accurate.
    const json &at(const json &object, const char *key) {
        field = key;
        return object.at(key);
    }

    // A whole-number field within [low, high] (by default an int32); the JSON
    // library's own conversion of a float such as 1e300 would be undefined.
    std::int64_t integer(const json &object, const char *key, std::int64_t low = INT32_MIN,
                         std::int64_t high = INT32_MAX) {
        const json &value = at(object, key);
        std::int64_t number = 0;
        // The default limits are those of int32, so callers that keep them can cast the result to
        // int32 without loss.
        if (!util::jsonWholeNumber(value, low, high, number)) {
            util::throwError("%.40s is not a whole number in [%lld, %lld]", value.dump().c_str(),
                             static_cast<long long>(low), static_cast<long long>(high));
        }
        return number;
    }

    // A 3-vector of sensor values that a physical sensor can give.
    tervalo::Vector3d sensorVector(const json &sensor, double limit, const char *unit,
                                   bool &plausible) {
        const tervalo::Vector3d v = vector3(at(sensor, "values"));
        // Each axis is tested by itself, with the limit still allowed. A NaN fails the comparison
        // and so counts as implausible.
        plausible = std::abs(v.x) <= limit && std::abs(v.y) <= limit && std::abs(v.z) <= limit;
        // An implausible sample is counted as a skipped line and does not end the replay. The
        // vector is still returned, so the caller must look at `plausible` before storing it.
        if (!plausible) {
            skip(std::string("sensor values beyond ") + std::to_string(static_cast<int>(limit)) +
                     " " + unit,
                 "");
        }
        return v;
    }

    // The first matching key in this chain decides what the line is, and its other keys are then
    // not read as inputs. The order matters for lines with more than one known key and for the two
    // forms of `pose`.
    void readKind(const json &object, InputLine &line) {
        const double time = line.time;
        // Clears the `time` left by read(), so that an error raised before the next at() is not
        // blamed on it.
        field = "";
        // No sensor gives such numbers; the session would refuse them and end
        // the whole replay. Frames lines and the IMU have checks of their own.
        const bool imu = object.contains("sensor") && object["sensor"].is_object() &&
                         isImuType(object["sensor"].value("type", json()));
        // A barometer line holding 1e25, for example, is dropped and the replay goes on.
        if (!object.contains("frames") && !imu && holdsHugeNumber(object)) {
            skip("values beyond 1e20", "");
            return;
        }
        if (object.contains("sensor")) {
            readSensor(object["sensor"], line);
        } else if (object.contains("barometer")) {
            const json &barometer = object["barometer"];
            InputLine::Barometer sample;
            sample.pressureHectopascals = at(barometer, "pressureHectopascals").get<double>();
            if (has(barometer, "temperatureKelvins")) {
                sample.temperatureKelvins = at(barometer, "temperatureKelvins").get<double>();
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
            // A pose with a latitude has to be picked out before the general pose branch. It is
            // handled by its own list of names and does not depend on the configured external pose
            // name.
            readWgsPose(object["pose"], line);
        } else if (object.contains("pose")) {
            const json &pose = object["pose"];
            readNamedPose(at(pose, "name").get<std::string>(), pose, line);
        } else if (object.contains("trigger")) {
            const json &trigger = object["trigger"];
            // A trigger without a tag is accepted and leaves the InputLine without one.
            if (has(trigger, "tag")) line.triggerTag = static_cast<std::int32_t>(integer(trigger, "tag"));
        } else if (object.contains("vps")) {
            readVps(object["vps"], line);
        } else if (object.contains("externalVelocity")) {
            const json &velocity = object["externalVelocity"];
            InputLine::ExternalVelocity sample;
            sample.velocity = xyz(at(velocity, "velocity"));
            if (has(velocity, "velocityCovariance")) {
                sample.covariance = matrix3(velocity["velocityCovariance"]);
            }
            line.externalVelocity = sample;
        } else if (object.contains("worldMagneticField")) {
            line.worldMagneticField = vector3(at(object["worldMagneticField"], "vector"));
        } else {
            bool passedThrough = false;
            for (const char *key :
                 {"groundTruth", "ARKit", "arengine", "arcore", "realsense", "output"}) {
                if (!object.contains(key)) continue;
                passedThrough = true;
                // A copy, so that the rename below does not change `current`, which holds the line
                // as it was recorded.
                std::string text = current;
                const std::size_t at = text.find("output");
                // The line `{"output":1,"time":2}` is passed on as
                // `{"outputPrevious":1,"time":2}`; the six characters replaced are the word
                // itself, without its quotes.
                if (std::string(key) == "output" && at != std::string::npos) {
                    // The replayed session writes its own outputs; keep the recorded ones apart.
                    text.replace(at, 6, "outputPrevious");
                }
                line.rawJson = std::move(text);
                break;
            }
            // Lines that other tools write and the replay has no use for.
            static const char *const IGNORED[] = {"droppedFrame", "globalPose", "gpsTime"};
            // Lines with these keys are dropped without being counted as skipped, so the skip
            // report lists only kinds that nobody expected.
            bool known = passedThrough;
            for (const char *key : IGNORED) known = known || object.contains(key);
            if (!known) {
                // The key names become part of the kind, so each set of keys is counted
                // separately. The JSON object iterates in sorted order, which makes
                // {"time":1,"foo":2,"bar":3} and the same keys in another order both "{bar,foo}".
                // Cutting keys and stopping after 60 characters bounds the text at 101.
                std::string keys;
                for (const auto &item : object.items()) {
                    if (item.key() == "time") continue;
                    keys += (keys.empty() ? "" : ",") + item.key().substr(0, 40);
                    if (keys.size() > 60) break;
                }
                skip("of unknown kind {" + keys + "}", "");
            }
        }
    }

    // Stores one sample in the field that matches the sensor type. Three-axis types pass through a
    // plausibility limit, and an unknown type is skipped and counted under its name.
    void readSensor(const json &sensor, InputLine &line) {
        field = "sensor";
        const std::string type = at(sensor, "type").get<std::string>();
        field = "sensor." + type.substr(0, 40);
        bool plausible = true;
        if (type == "gyroscope") {
            const tervalo::Vector3d v = sensorVector(sensor, MAX_GYROSCOPE, "rad/s", plausible);
            if (plausible) line.gyroscope = v;
        } else if (type == "accelerometer") {
            const tervalo::Vector3d v = sensorVector(sensor, MAX_ACCELERATION, "m/s^2", plausible);
            if (plausible) line.accelerometer = v;
        } else if (type == "magnetometer") {
            const tervalo::Vector3d v = sensorVector(sensor, MAX_MAGNETIC_FIELD, "uT", plausible);
            if (plausible) line.magnetometer = v;
        } else if (type == "altitude") {
            // Only the first value is used here, and likewise for heading and speed; an empty
            // array throws.
            line.altitude = static_cast<float>(element(at(sensor, "values"), 0).get<double>());
        } else if (type == "heading") {
            line.heading = static_cast<float>(element(at(sensor, "values"), 0).get<double>());
        } else if (type == "speed") {
            InputLine::Speed speed;
            speed.speed = element(at(sensor, "values"), 0).get<float>();
            // A variance of -1 stands for one that was not recorded.
            speed.variance = has(sensor, "variance") ? at(sensor, "variance").get<float>() : -1.0f;
            line.speed = speed;
        } else {
            skip("sensor lines of unknown type `" + type.substr(0, 40) + "`", "");
        }
    }

    // Builds one frame per camera, placed by cameraInd and not by its order in the array. Optional
    // fields that are absent keep the defaults of InputFrame, while a present field of the wrong
    // type is an error for the whole line.
    void readFrames(const json &object, InputLine &line) {
        if (!object.contains("number")) {
            util::throwError("`frames` line does not contain field `number`.");
        }
        if (object.contains("shouldSkip") && at(object, "shouldSkip").get<bool>())
            line.shouldSkip = true;
        // The recorder counts frames from 0; a preloaded video is indexed so.
        line.frameNumber = static_cast<std::int32_t>(integer(object, "number", 0));
        // Set even when the array turns out empty, so a frames line can still be told from other
        // lines.
        line.frames.emplace();
        std::vector<InputFrame> &frames = *line.frames;
        field = "frames";
        const json &entries = object["frames"];
        if (!entries.is_array()) util::throwError("`frames` of a frames line is not an array.");
        for (const json &entry : entries) {
            InputFrame frame = newFrame(line.time);
            // A camera's own time replaces the line's time; null is treated as absent.
            if (hasValue(entry, "time")) frame.time = at(entry, "time").get<double>();
            if (hasValue(entry, "cameraParameters")) {
                const json &camera = entry["cameraParameters"];
                api::CameraParameters &p = frame.cameraParameters;
                if (hasValue(camera, "focalLengthX"))
                    p.focalLengthX = at(camera, "focalLengthX").get<double>();
                if (hasValue(camera, "focalLengthY"))
                    p.focalLengthY = at(camera, "focalLengthY").get<double>();
                if (hasValue(camera, "principalPointX")) {
                    p.principalPointX = at(camera, "principalPointX").get<double>();
                }
                if (hasValue(camera, "principalPointY")) {
                    p.principalPointY = at(camera, "principalPointY").get<double>();
                }
                // The single focalLength is a fallback that overwrites both axes as soon as either
                // is not positive: 500 and 0 with a focalLength of 510 become 510 and 510.
                if ((!(p.focalLengthX > 0) || !(p.focalLengthY > 0)) &&
                    hasValue(camera, "focalLength")) {
                    p.focalLengthX = p.focalLengthY = at(camera, "focalLength").get<double>();
                }
            }
            // Any whole number; the range is checked below.
            const std::int64_t cameraIndex = integer(entry, "cameraInd", INT64_MIN, INT64_MAX);
            if (has(entry, "features")) {
                // Every feature needs an id and a point of at least two numbers. The order of the
                // recording is kept.
                for (const json &feature : entry["features"]) {
                    const auto id = static_cast<std::int32_t>(integer(feature, "id"));
                    const json &point = at(feature, "point");
                    frame.features.push_back(
                        {id, element(point, 0).get<float>(), element(point, 1).get<float>()});
                }
            }
            if (has(entry, "colorFormat")) {
                frame.colorFormat =
                    recorder::colorFormatFromString(at(entry, "colorFormat").get<std::string>());
            }
            if (has(entry, "missingBitmap"))
                frame.missingBitmap = at(entry, "missingBitmap").get<bool>();
            // An explicit hasDepth of false switches depth off whatever the scale says. Without
            // that field a positive depthScale is enough to declare depth.
            const bool depthRefused = has(entry, "hasDepth") && !at(entry, "hasDepth").get<bool>();
            if (!depthRefused && has(entry, "depthScale") &&
                at(entry, "depthScale").get<double>() > 0) {
                frame.depthScale = at(entry, "depthScale").get<double>();
                // A scale of zero or below means no depth and passes quietly, but a positive one
                // outside the range is an error. Millimetre maps, with 0.001, lie well inside.
                if (!(frame.depthScale >= MIN_DEPTH_SCALE && frame.depthScale <= MAX_DEPTH_SCALE)) {
                    util::throwError("%g is no depth unit; it must lie in [%g, %g] metres",
                                     frame.depthScale, MIN_DEPTH_SCALE, MAX_DEPTH_SCALE);
                }
                frame.hasDepth = true;
                // The recorded flag has the opposite sense, so it is negated. It is looked at only
                // for frames that do have depth.
                if (has(entry, "aligned")) frame.depthUnaligned = !at(entry, "aligned").get<bool>();
            }
            if (has(entry, "width")) frame.width = static_cast<std::int32_t>(integer(entry, "width"));
            if (has(entry, "height")) frame.height = static_cast<std::int32_t>(integer(entry, "height"));
            // Without its own size the depth map is taken to be as large as the image, so width
            // and height must be read first.
            frame.depthWidth =
                has(entry, "depthWidth") ? static_cast<std::int32_t>(integer(entry, "depthWidth")) : frame.width;
            frame.depthHeight =
                has(entry, "depthHeight") ? static_cast<std::int32_t>(integer(entry, "depthHeight"))
                                          : frame.height;
            if (has(entry, "exposureTimeSeconds")) {
                frame.exposureTimeSeconds = at(entry, "exposureTimeSeconds").get<float>();
            }
            if (has(entry, "gain")) frame.gain = at(entry, "gain").get<float>();
            if (has(entry, "descriptorPath"))
                frame.descriptorPath = at(entry, "descriptorPath").get<std::string>();

            // Checked before the vector grows, because the index sets its size and a negative one
            // would become huge in the cast. `field` is set again since later reads have changed
            // it.
            if (cameraIndex < 0 || cameraIndex > MAX_CAMERA_INDEX) {
                field = "cameraInd";
                util::throwError("camera index %lld is outside 0 to %d",
                                 static_cast<long long>(cameraIndex), MAX_CAMERA_INDEX);
            }
            // Missing lower indices are filled with placeholders that carry only the line's time:
            // a lone camera 2 gives three frames, with 0 and 1 empty. If an index occurs twice,
            // the later entry replaces the earlier one.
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

    // Loads the scan from a separate file named by the line. A file that is outside the folder or
    // not found leaves line.lidar unset and the replay goes on; other failures are thrown.
    void readLidar(const json &lidar, InputLine &line) {
        const std::string dataFile = at(lidar, "dataFile").get<std::string>();
        const std::string filePath = util::joinPath(folder, dataFile);
        // The name comes from the recording and may hold `..` parts, so it is tested before any
        // file is looked up.
        if (!util::isPathInsideFolder(folder, dataFile)) {
            if (util::isLogarithmicReport(++outsidePaths)) {
                util::warn("Lidar data file `%s` is outside the recording folder; ignored.",
                           dataFile.c_str());
            }
            return;
        }
        // Warned about only once per reader, since a recording copied without its scans would
        // repeat this for each lidar line.
        if (util::recordingFilePath(folder, dataFile).empty()) {
            if (!lidarWarned) util::warn("Lidar data file(s) not found: %s", filePath.c_str());
            lidarWarned = true;
            return;
        }
        // Far more than one scan.
        constexpr std::size_t MAX_LIDAR_FILE_BYTES = std::size_t{256} << 20;
        const std::string content =
            util::readRecordingFile(folder, dataFile, MAX_LIDAR_FILE_BYTES);
        const int model = util::parseLidarModel(at(lidar, "model").get<std::string>());
        // Created only after the file and the model have been read, so an ignored file never shows
        // up as an empty scan. The decoder fills it in place.
        line.lidar.emplace();
        decodeLidarScan(content, model, line.time, odometryParameters().lidarTimeOffsetSeconds,
                        filePath, *line.lidar);
    }

    // Handles a `pose` line given in latitude and longitude. The name selects the type: 0 for gps,
    // as in gnssFix, 1 for external and 2 for ground truth. Other names are dropped without being
    // counted.
    void readWgsPose(const json &pose, InputLine &line) {
        const std::string name = at(pose, "name").get<std::string>();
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
        entry.coordinates = {at(pose, "latitude").get<double>(), at(pose, "longitude").get<double>(),
                             at(pose, "altitude").get<double>()};
        // Unlike gnssFix, this does not look at accuracy fields, and it takes the orientation and
        // its variance independently of each other.
        entry.enuPositionCovariance = has(pose, "enuPositionCovariance")
                                          ? matrix3(pose["enuPositionCovariance"])
                                          : IDENTITY_MATRIX3;
        entry.enuOrientation = has(pose, "enuOrientation") ? xyzw(pose["enuOrientation"])
                                                           : tervalo::Quaternion{0, 0, 0, 0};
        entry.enuOrientationVariance = has(pose, "enuOrientationVariance")
                                           ? at(pose, "enuOrientationVariance").get<double>()
                                           : -1.0;
        entry.type = type;
        line.pose = entry;
    }

    // Only the pose whose name equals the configured replayExternalPoseName is used, so a
    // recording may hold several pose tracks and replay one. The others are passed over silently.
    void readNamedPose(const std::string &name, const json &object, InputLine &line) {
        if (name == "externalPose" && vpsPoseSeen) return;
        if (name != odometryParameters().replayExternalPoseName) return;
        // Reached for `externalPose` lines only, as readKind sends a `pose` with a latitude to
        // readWgsPose. The result is then a global pose and not an absolute one.
        if (has(object, "latitude")) {
            line.pose = gnssFix(object, line.time);
            return;
        }
        InputLine::AbsolutePose absolute;
        absolute.orientationVariance =
            has(object, "orientationVariance") ? at(object, "orientationVariance").get<double>() : 1.0;
        if (has(object, "positionCovariance")) {
            absolute.positionCovariance = matrix3(object["positionCovariance"]);
        }
        // The orientation variance defaults to 1 and a missing covariance keeps the default of the
        // struct. Nothing is stored if the position or orientation was rejected.
        if (readPose(object, "externalPose", line.time, absolute.pose))
            line.absolutePose = absolute;
    }

    // Reads the camera index, the ray matches and, if the settings ask for it, the pose. The rays
    // are required even when the line has no targets for them.
    void readVps(const json &vps, InputLine &line) {
        const ParametersOdometry &settings = odometryParameters();
        line.vpsCameraIndex = has(vps, "cameraInd")
                                  ? static_cast<std::int32_t>(integer(vps, "cameraInd"))
                                  : settings.vpsDefaultCameraIndex;
        const json &rays = at(vps, "rays");
        if (has(vps, "points") && has(vps, "latLonAlt")) {
            util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", "
                       "this entry is skipped");
        } else if (has(vps, "points")) {
            line.vpsPoints = readMatches<tervalo::CameraRayTo3DMatch>(vps, rays, vps["points"]);
        } else if (has(vps, "latLonAlt")) {
            line.vpsCoordinates =
                readMatches<tervalo::CameraRayToWgsMatch>(vps, rays, vps["latLonAlt"]);
        }
        // The pose is used only when both settings are on; otherwise recorded external poses stay
        // in force, because vpsPoseSeen is not set.
        if (has(vps, "pose") && settings.useVps && settings.replayVpsPoseAsExternalPose) {
            vpsPoseSeen = true;
            const json &pose = vps["pose"];
            InputLine::AbsolutePose absolute;
            if (!readPose(pose, "pose", line.time, absolute.pose)) return;
            absolute.orientationVariance =
                has(pose, "orientationVariance") ? at(pose, "orientationVariance").get<double>() : 1.0;
            if (has(pose, "positionCovariance")) {
                absolute.positionCovariance = matrix3(pose["positionCovariance"]);
            }
            line.absolutePose = absolute;
        }
    }

    // Pairs ray i with target i and stops at the shorter list, so five rays and three targets give
    // three matches. The two match types differ only in where the target is stored.
    template <typename Match>
    static std::vector<Match> readMatches(const json &vps, const json &rays, const json &targets) {
        std::vector<Match> matches;
        for (std::size_t i = 0; i < rays.size() && i < targets.size(); ++i) {
            Match match;
            match.ray = vector3(element(rays, i));
            const tervalo::Vector3d target = vector3(element(targets, i));
            // Decided at compile time, because each match type has only one of the two members and
            // the other branch would not compile for it.
            if constexpr (std::is_same_v<Match, tervalo::CameraRayTo3DMatch>) {
                match.point = target;
            } else {
                match.coordinates = {target.x, target.y, target.z};
            }
            // Marks the variance as not given, until the optional list below replaces it.
            match.variance = -1;
            matches.push_back(match);
        }
        if (has(vps, "variances")) {
            const json &variances = vps["variances"];
            // Runs over the matches, so a list with too few variances throws while surplus ones
            // are ignored.
            for (std::size_t i = 0; i < matches.size(); ++i) {
                matches[i].variance = element(variances, i).get<double>();
            }
        }
        return matches;
    }

    // Coordinates, orientation and velocity are all required, since a starting state without one
    // of them is an error. Only the position covariance may be absent.
    void readInitialisationPose(const json &global, InputLine &line) {
        InputLine::InitialisationPose pose;
        pose.time = line.time;
        const json &coordinates = at(global, "coordinates");
        pose.latitude = at(coordinates, "latitude").get<double>();
        pose.longitude = at(coordinates, "longitude").get<double>();
        pose.altitude = at(coordinates, "altitude").get<double>();
        pose.orientation = xyzw(at(global, "orientation"));
        if (has(global, "enuPositionCovariance")) {
            pose.positionCovariance = matrix3(global["enuPositionCovariance"]);
        }
        pose.velocity = xyz(at(global, "velocity"));
        line.initialisationPose = pose;
    }

    const ParametersOdometry &odometryParameters() const { return parameters->parameters.odometry; }

    // Beyond these a time or a sample is not a measurement (seconds, rad/s,
    // m/s^2, microtesla).
    static constexpr double MAX_ABS_TIME = 1e10;
    // This and the next two limits apply to each axis. A sample exactly at the limit is still
    // accepted.
    static constexpr double MAX_GYROSCOPE = 1000.0;
    static constexpr double MAX_ACCELERATION = 10000.0;
    static constexpr double MAX_MAGNETIC_FIELD = 1e7;
    // A frames line with thousands of features is a few hundred kilobytes.
    static constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;
    static constexpr std::uint64_t MAX_UNUSABLE_RUN = 10000;

    // The 1-based number of the line read() fetched last; 0 means that none has been read.
    std::uint64_t lineNumber = 0;
    // The key being read, for error messages.
    std::string field;
    // Keyed by the text shown in the warnings, so two lines fall under one count only if their
    // descriptions are identical.
    std::map<std::string, SkippedKind> skipped;
    std::uint64_t skippedTotal = 0;
    std::uint64_t unusableRun = 0;
    bool endReported = false;
    // Tells whether the three numbers below hold anything. estimateFps clears it and
    // noteFrameNumber sets it.
    bool numberSpanKnown = false;
    std::int64_t firstFrameNumber = 0;
    std::int64_t lastFrameNumber = 0;
    std::int64_t largestNumber = 0;

    const std::string folder;
    std::string videoPath0;
    std::string path;
    // Used by read() and restart() alone, so its position is the replay's position.
    std::ifstream file;
    // The line being read; also the text of a raw JSON line.
    std::string current;
    // Not owned; the constructor has checked that it is not null.
    const CommandLineParameters *parameters;
    const bool readInitialisationPoses;
    int count = 0;
    bool lidarWarned = false;
    std::uint64_t outsidePaths = 0;
    // Once a VPS pose was used, recorded external poses are ignored.
    bool vpsPoseSeen = false;
};

} // namespace

// Has external linkage, unlike the helpers above, and vector3() builds on it. Extra elements are
// ignored and a short array throws std::out_of_range.
Eigen::Vector3d jsonToVector3d(const json &array) {
    return {element(array, 0).get<double>(), element(array, 1).get<double>(),
            element(array, 2).get<double>()};
}

// The class lies in an unnamed namespace, so other source files can create the reader only through
// this function. It never returns null: a data file that can't be opened throws from the
// constructor.
std::unique_ptr<InputI> createInputJsonl(const std::string &folder,
                                         const CommandLineParameters *parameters,
                                         bool readInitialisationPoses) {
    return std::make_unique<InputJSONL>(folder, parameters, readInitialisationPoses);
}

} // namespace odometry
