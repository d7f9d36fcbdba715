// tervalo_replay over malformed recording folders, each derived from a small
// generated recording: every case must end in a clear error (exit 1 with the
// reason) or in a run with the expected warning, and none may crash, hang,
// trip a sanitizer or exit 0 without outputs.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tests/support/malformed_recording.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/recording_generator.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::malformed::addSetting;
using test::malformed::appendText;
using test::malformed::Base;
using test::malformed::editCalibration;
using test::malformed::editLines;
using test::malformed::isFrames;
using test::malformed::isSensor;
using test::malformed::onFramesLine;
using test::malformed::Outcome;
using test::malformed::readText;
using test::malformed::replaceRawVideo;
using test::malformed::writeText;
using MalformedCase = test::malformed::Case;

// Starts from a sound generated recording and damages one aspect of it for each case: the lines of
// data.jsonl, the videos and their sidecars, the calibration or the recording's own settings. Most
// mutations go through editLines or editCalibration, which work on parsed JSON; damage that parsed
// JSON cannot express is done on the raw text. The test looks a row up by index and passes it to
// runCase together with the replay program. The row whose video filter writes a file also carries
// a check on what exists afterwards.
std::vector<MalformedCase> malformedCases() {
    // Renames the type on the sensor lines of type `from` and leaves their times and values alone,
    // so the type is the one thing wrong with them.
    const auto sensorType = [](const char *from, const char *to) {
        return [=](const fs::path &f) {
            // The callback gets a parsed line, which it may change in place, and its index. Its
            // result says whether the line is kept: the case without IMU lines drops lines by
            // returning false.
            editLines(f, [=](json &line, int) {
                if (isSensor(line, from)) line["sensor"]["type"] = to;
                return true;
            });
        };
    };
    // Changes camera 0 alone; cases about a second camera edit the calibration themselves.
    const auto cameraValue = [](const char *key, const json &value) {
        return [=](const fs::path &f) {
            // The assignment replaces the field or adds it if it is absent, as for a model the
            // base calibration may not state.
            editCalibration(f, [&](json &c) { c["cameras"][0][key] = value; });
        };
    };
    const auto setting = [](const char *yaml) {
        return [=](const fs::path &f) { addSetting(f, yaml); };
    };
    // A raw video's sidecar stating another size.
    const auto sidecar = [](const char *video, int width, int height) {
        // The video's bytes stay as they are and are merely divided differently. A gray frame
        // stated as 256x96 takes 24576 bytes, two real frames of 128x96, so 60 recorded frames
        // would read as 30.
        return [=](const fs::path &f) {
            // The sidecar's name is the video's full name plus .json, so data.bin gives
            // data.bin.json, not data.json.
            writeText(f / (std::string(video) + ".json"),
                      json{{"fps", 30}, {"height", height}, {"pixelFormat", "gray"}, {"width", width}}
                          .dump());
        };
    };
    // Captured by copy both in the mutation that names this file in a filter and in the check that
    // looks for it after the run, so the two agree on the path.
    const fs::path outsideFile = fs::temp_directory_path() / "tervalo-malformed-outside.txt";
    // A row holds the name, the base recording, the mutation, the outcome, the expected text and,
    // optionally, a check made with the folder. Numbers in the texts follow from the mutations:
    // the truncated video keeps 20 * 128 * 96 + 1000 = 246760 bytes, which is frames 0 to 19 whole
    // and a part of frame 20, the one reported as unreadable.
    return {
        // data.jsonl as a whole.
        {"empty data.jsonl", Base::MONO, [](const fs::path &f) { writeText(f / "data.jsonl", ""); },
         Outcome::ERROR, "holds no lines"},
        {"binary data.jsonl", Base::MONO,
         [](const fs::path &f) {
             std::string bytes;
             // 151 is odd, so any 256 successive steps give each byte value once, starting 7, 158,
             // 53. The 4096 bytes are 16 such rounds and therefore include line breaks, zero bytes
             // and bytes that are not valid UTF-8, the same on every run.
             for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) % 256));
             writeText(f / "data.jsonl", bytes);
         },
         Outcome::ERROR, "not valid JSON"},
        {"truncated data.jsonl", Base::MONO,
         [](const fs::path &f) {
             const std::string text = readText(f / "data.jsonl");
             // The cut is made by bytes, not at a line break. The expected text relies on it
             // falling inside a line, which leaves that last line incomplete.
             writeText(f / "data.jsonl", text.substr(0, text.size() / 2));
         },
         Outcome::WARNING, "not valid JSON"},
        {"garbage lines", Base::MONO,
         [](const fs::path &f) {
             // This callback keeps the lines as they are; the damage is what is appended next.
             editLines(f, [](json &, int) { return true; });
             // Three kinds of bad line follow the good ones: an object that breaks off after a
             // key, an array, which is valid JSON but no object, and plain words. The recorded
             // lines before them are whole, so the run is expected to go on.
             appendText(f / "data.jsonl", "{\"time\": 1.0, \"sensor\": \n[1, 2]\nnot json\n");
         },
         Outcome::RUNS, "not valid JSON"},
        {"no IMU lines", Base::MONO,
         [](const fs::path &f) { editLines(f, [](json &line, int) { return !line.contains("sensor"); }); },
         Outcome::ERROR, "no IMU samples"},
        {"sensor lines of unknown type", Base::MONO,
         [&](const fs::path &f) {
             sensorType("gyroscope", "gyro")(f);
             sensorType("accelerometer", "acc")(f);
         },
         Outcome::ERROR, "unknown type `gyro`"},
        {"lines of unknown kind", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // The index counts all lines, so this hits the sensor lines among 0, 5, 10 and so
                 // on and leaves the other IMU samples for the run. The time is carried over,
                 // which leaves the unknown key `spam` as the only oddity.
                 if (index % 5 == 0 && line.contains("sensor")) line = {{"time", line["time"]}, {"spam", 1}};
                 return true;
             });
         },
         Outcome::RUNS, "unknown kind {spam}"},
        // Wrong types, missing fields, bad values.
        {"time as text", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // One line in the middle of otherwise good data is enough: a field of the wrong
                 // type is expected to end the run, unlike a line that is not JSON at all.
                 if (index == 20) line["time"] = "soon";
                 return true;
             });
         },
         Outcome::ERROR, "field `time`"},
        {"frame number as text", Base::MONO, [](const fs::path &f) { editLines(f, onFramesLine(3, [](json &l) { l["number"] = "three"; })); },
         Outcome::ERROR, "field `number`"},
        {"frames line without number", Base::MONO, [](const fs::path &f) { editLines(f, onFramesLine(3, [](json &l) { l.erase("number"); })); },
         Outcome::ERROR, "does not contain field `number`"},
        {"frame entry without cameraInd", Base::MONO, [](const fs::path &f) { editLines(f, onFramesLine(2, [](json &l) { l["frames"][0].erase("cameraInd"); })); },
         Outcome::ERROR, "field `cameraInd`"},
        {"sensor without values", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // Two neighbouring lines are tried because either may be a frames line, which the
                 // check for `sensor` leaves alone; the case needs at least one of them to be a
                 // sensor line.
                 if (index == 30 && line.contains("sensor")) line["sensor"].erase("values");
                 if (index == 31 && line.contains("sensor")) line["sensor"].erase("values");
                 return true;
             });
         },
         Outcome::ERROR, "field `values`"},
        {"short sensor values", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // Writes a list of one number, where the case of huge IMU values writes three. As
                 // above, two neighbouring indexes are tried.
                 if (index >= 30 && index < 32 && line.contains("sensor")) line["sensor"]["values"] = {1.0};
                 return true;
             });
         },
         Outcome::ERROR, "field `values`"},
        {"camera index out of range", Base::MONO, [](const fs::path &f) { editLines(f, onFramesLine(1, [](json &l) { l["frames"][0]["cameraInd"] = 352; })); },
         Outcome::ERROR, "camera index 352 is outside 0 to 4"},
        {"camera index 2^63", Base::MONO,
         [](const fs::path &f) {
             // Changes no line's content. The text search that follows depends on the key and its
             // value being written without a space between them.
             editLines(f, [](json &, int) { return true; });
             std::string text = readText(f / "data.jsonl");
             const std::size_t at = text.find("\"cameraInd\":0");
             // Replaces the 13 characters of "cameraInd":0 in the first place they occur. The new
             // value is 2^63, one more than the largest signed 64-bit integer. Had the search
             // found nothing, replace() would throw rather than leave the recording undamaged.
             text.replace(at, 13, "\"cameraInd\":9223372036854775808");
             writeText(f / "data.jsonl", text);
         },
         Outcome::ERROR, "field `cameraInd`"},
        {"negative times", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int) {
                 // All lines move by the same 1000 s, so the order and the spacing of the samples
                 // are kept and only the sign changes; 0.05 becomes -999.95. Such a recording is
                 // expected to run.
                 line["time"] = line["time"].get<double>() - 1000.0;
                 return true;
             });
         },
         Outcome::RUNS, ""},
        {"huge time", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // Finite and valid as JSON, so parsing accepts it and a check of the range has to
                 // refuse it.
                 if (index == 40) line["time"] = 1e300;
                 return true;
             });
         },
         Outcome::ERROR, "is not a time in seconds"},
        {"decreasing times", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 if (index >= 100 && index < 140) line["time"] = 0.05;
                 return true;
             });
         },
         Outcome::WARNING, "unordered frame timestamps"},
        {"IMU values of 1e300", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int index) {
                 // Spoils the sensor lines among 0, 7, 14 and so on and leaves the rest usable.
                 // The square of 1e300 overflows a double, so a single such value taken into the
                 // computation could turn it infinite or NaN.
                 if (index % 7 == 0 && line.contains("sensor")) line["sensor"]["values"] = {1e300, 0.0, 1e300};
                 return true;
             });
         },
         Outcome::RUNS, "sensor values beyond"},
        {"other sensors' values of 1e300", Base::MONO,
         [](const fs::path &f) {
             // One value in each of the three lines is huge: the altitude reading, the latitude
             // and the velocity's x. That makes the 3 in the expected text. The line breaks stand
             // outside the raw strings, where \n would be two plain characters.
             appendText(f / "data.jsonl",
                        R"({"time": 1.0, "sensor": {"type": "altitude", "values": [1e300]}})" "\n"
                        R"({"time": 1.1, "gps": {"latitude": 1e300, "longitude": 0, "altitude": 0, "accuracy": 1}})" "\n"
                        R"({"time": 1.2, "externalVelocity": {"velocity": {"x": 1e300, "y": 0, "z": 0}}})" "\n");
         },
         Outcome::RUNS, "3 values beyond 1e20 (first at line"},
        {"unknown colour format", Base::MONO, [](const fs::path &f) { editLines(f, onFramesLine(0, [](json &l) { l["frames"][0]["colorFormat"] = "encoded_h264"; })); },
         Outcome::ERROR, "Unsupported recorder color format encoded_h264"},
        {"declared size differs from the video", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int) {
                 // The height is left at 96, hence 999x96 in the message. The declaration is wrong
                 // on all frames lines while the video is untouched, and the run is expected to go
                 // by the video.
                 if (isFrames(line)) line["frames"][0]["width"] = 999;
                 return true;
             });
         },
         Outcome::RUNS, "declares 999x96 pixels, the video holds 128x96"},
        {"declared colour format differs from the video", Base::MONO,
         [](const fs::path &f) {
             editLines(f, [](json &line, int) {
                 // The format is a known one that does not fit the gray video, which is tolerated;
                 // an unknown name such as encoded_h264 in the case further up is an error.
                 if (isFrames(line)) line["frames"][0]["colorFormat"] = "rgba";
                 return true;
             });
         },
         Outcome::RUNS, ""},
        {"duplicated frames lines", Base::MONO,
         [](const fs::path &f) {
             // Works on the text because the editLines callback can keep, change or drop a line
             // but not write it twice.
             std::ifstream file(f / "data.jsonl");
             std::string text, line;
             while (std::getline(file, line)) {
                 text += line + "\n";
                 // The comma after the 10 keeps numbers such as 100 from matching. The search also
                 // needs the compact spelling without spaces, and `number` must not be the last
                 // key of its object.
                 if (line.find("\"frames\"") != std::string::npos && line.find("\"number\":10,") != std::string::npos)
                     text += line + "\n";
             }
             // The whole text has been gathered by now, so the file can be closed and then
             // overwritten under the same name.
             file.close();
             writeText(f / "data.jsonl", text);
         },
         Outcome::RUNS, "read forward only"},
        // Videos.
        {"missing video", Base::MONO,
         [](const fs::path &f) {
             fs::remove(f / "data.bin");
             // The sidecar goes with its video, so that nothing of the raw video is left for the
             // program to find.
             fs::remove(f / "data.bin.json");
         },
         Outcome::ERROR, "names an image, but the recording has no video"},
        {"zero-byte video", Base::MONO, [](const fs::path &f) { fs::resize_file(f / "data.bin", 0); },
         Outcome::ERROR, "the video of camera 0 ended at frame #0"},
        {"zero-byte mp4", Base::MONO,
         [](const fs::path &f) {
             fs::remove(f / "data.bin");
             fs::remove(f / "data.bin.json");
             // With the raw video gone, the empty data.mp4 is the only video left, so the run has
             // to try to open it.
             writeText(f / "data.mp4", "");
         },
         Outcome::ERROR, "Could not open video"},
        {"truncated video", Base::MONO,
         [](const fs::path &f) { fs::resize_file(f / "data.bin", 20 * 128 * 96 + 1000); },
         Outcome::WARNING, "Failed to read frame #20"},
        {"video of another size", Base::MONO, [](const fs::path &f) { replaceRawVideo(f, "data.bin", 64, 48, 60); },
         Outcome::WARNING, "the video holds 64x48"},
        {"sidecar with a wrong size", Base::MONO, sidecar("data.bin", 256, 96), Outcome::WARNING,
         "the video holds 256x96"},
        {"huge sidecar size", Base::MONO, sidecar("data.bin", 1000000, 1000000), Outcome::ERROR,
         "video size 1000000x1000000"},
        {"stereo videos of two sizes", Base::STEREO, [](const fs::path &f) { replaceRawVideo(f, "data2.bin", 64, 48, 60); },
         Outcome::ERROR, "differ in size"},
        {"stereo sidecar with a wrong size", Base::STEREO, sidecar("data2.bin", 64, 48),
         Outcome::ERROR, "differ in size"},
        {"PNG frames of another depth", Base::MONO,
         [](const fs::path &f) {
             fs::remove(f / "data.bin");
             fs::remove(f / "data.bin.json");
             // Same count and size as the raw video it replaces; the 16 bits a pixel are the one
             // difference that matters here.
             test::writePngSequence((f / "frames1").string(), test::makeTestFrames(60, 128, 96, CV_16UC1));
         },
         Outcome::ERROR, "does not support 16 bit images"},
        {"folder name with a colon", Base::MONO, [](const fs::path &) {}, Outcome::RUNS, ""},
        // Calibrations.
        {"zero focal length", Base::MONO, cameraValue("focalLengthX", 0), Outcome::ERROR, "`focalLengthX` is 0"},
        {"negative focal length", Base::MONO, cameraValue("focalLengthY", -200), Outcome::ERROR, "`focalLengthY` is -200"},
        {"NaN focal length", Base::MONO,
         [](const fs::path &f) {
             std::string text = readText(f / "calibration.json");
             const std::size_t at = text.find("\"focalLengthX\":");
             // "focalLengthX": is 15 characters long, so the insertion lands right after the colon
             // and turns "focalLengthX":100 into "focalLengthX":NaN,"x":100. The old number gets a
             // key of its own, which leaves NaN as the only syntax error. It is done on the text
             // because JSON has no NaN and the library would write null for it.
             text.insert(at + 15, "NaN,\"x\":");
             writeText(f / "calibration.json", text);
         },
         Outcome::ERROR, "not valid JSON"},
        {"zero image size", Base::MONO, cameraValue("imageWidth", 0), Outcome::ERROR, "image size 0x96"},
        {"huge image size", Base::MONO, cameraValue("imageHeight", 1e9), Outcome::ERROR, "image size 128x1e+09"},
        {"zero imuToCamera", Base::MONO,
         cameraValue("imuToCamera", json::array({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}})),
         Outcome::ERROR, "imuToCamera holds no rotation"},
        {"non-orthonormal imuToCamera", Base::MONO,
         [](const fs::path &f) {
             editCalibration(f, [](json &c) {
                 for (int i = 0; i < 3; ++i) {
                     // Scales the 3x3 rotation part and not the translation in column 3. The rows
                     // then have length 1.02 instead of 1 but keep their directions, so
                     // normalizing can recover the rotation; the all-zero matrix of the case
                     // before has none to recover.
                     for (int j = 0; j < 3; ++j) c["cameras"][0]["imuToCamera"][i][j] = c["cameras"][0]["imuToCamera"][i][j].get<double>() * 1.02;
                 }
             });
         },
         Outcome::RUNS, "automatically normalized"},
        {"huge camera baseline", Base::STEREO,
         [](const fs::path &f) { editCalibration(f, [](json &c) { c["cameras"][1]["imuToCamera"][0][3] = 1e300; }); },
         Outcome::ERROR, "from the IMU; at most 100 m"},
        // No coefficients are the equidistant fisheye model, a valid camera.
        {"Kannala-Brandt without coefficients", Base::MONO, cameraValue("model", "kannala-brandt4"), Outcome::RUNS, ""},
        {"Brown-Conrady without coefficients", Base::MONO, cameraValue("model", "brown-conrady"), Outcome::ERROR,
         "Number of distortion coefficients (0) in the Brown-Conrady camera model must be 8 or 14"},
        // Settings of the recording's own configuration.
        {"negative feature count", Base::MONO, setting("maxTrackedFeatures: -5"), Outcome::ERROR, "`maxTrackedFeatures` is -5"},
        {"huge feature count", Base::MONO, setting("maxTrackedFeatures: 1000000000"), Outcome::ERROR, "`maxTrackedFeatures` is 1000000000"},
        {"huge optical-flow window", Base::MONO, setting("opticalFlowWindow: 100000"), Outcome::ERROR, "`opticalFlowWindow`"},
        {"huge pyramid levels", Base::MONO, setting("opticalFlowLevels: 1000"), Outcome::ERROR, "`opticalFlowLevels`"},
        {"huge frame step", Base::MONO, setting("replayFrameStep: 2147483647"), Outcome::ERROR, "`replayFrameStep`"},
        {"tiny camera rate", Base::MONO, setting("cameraFps: 0.0001"), Outcome::ERROR, "`cameraFps`"},
        {"huge replay queue", Base::MONO, setting("replayQueueSize: 1000000000"), Outcome::RUNS, "Ignoring `replayQueueSize`"},
        {"endless repetition", Base::MONO, setting("replayRepeatCount: 0"), Outcome::RUNS, "Ignoring `replayRepeatCount`"},
        {"video filter reading a file", Base::MONO, setting("videoFilter: drawtext=textfile=/etc/passwd"), Outcome::RUNS,
         "Ignoring `videoFilter`"},
        {"video filter writing a file", Base::MONO,
         [=](const fs::path &f) {
             // A file left by an earlier run would make the check after this run fail, so it is
             // removed first.
             fs::remove(outsideFile);
             addSetting(f, "videoFilter: \"metadata=print:file=" + outsideFile.string() + "\"");
         },
         Outcome::RUNS, "Ignoring `videoFilter`", [=](const fs::path &) { EXPECT_FALSE(fs::exists(outsideFile)); }},
        {"map written outside", Base::MONO, setting("mapSavePath: /tmp/tervalo-malformed-map.bin"), Outcome::RUNS,
         "Ignoring `mapSavePath`"},
        {"lidar file linked outside", Base::MONO,
         [](const fs::path &f) {
             // The name given in data.jsonl is relative and lies inside the folder; only following
             // the link shows that it leads out.
             fs::create_symlink("/etc/passwd", f / "scan.bin");
             appendText(f / "data.jsonl",
                        R"({"time": 1.0, "lidar": {"model": "Livox MID-70", "dataFile": "scan.bin"}})" "\n");
         },
         Outcome::RUNS, "outside the recording folder"},
    };
}

// The fixture adds nothing to TestWithParam; the parameter is the index of a row of
// malformedCases().
class MalformedRecordings : public testing::TestWithParam<std::size_t> {};

TEST_P(MalformedRecordings, EndsInAClearErrorOrAWarnedRun) {
    // The row is a reference into a temporary vector, which lasts until runCase has returned
    // because both are part of one full expression.
    test::malformed::runCase(malformedCases().at(GetParam()), test::malformed::replayProgram());
}

// Names a test after its row instead of its index, so inserting a row does not rename the others.
// The converted names must remain unique, or GoogleTest refuses them.
std::string caseName(const testing::TestParamInfo<std::size_t> &info) {
    return test::malformed::testName(malformedCases().at(info.param).name);
}

// The count comes from the table itself, so a row added above is run without any change here.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedRecordings,
                         testing::Range<std::size_t>(0, malformedCases().size()), caseName);

} // namespace
