/*
 * Exercises the JSONL input reader end to end against files written into a temporary folder. The
 * main test joins a table of rows into one data.jsonl, reads it back record by record through a
 * single reader, and compares the inputs present, the time, the text on standard error or the
 * exception with what each row expects. Because one reader serves the whole table, row order
 * matters: warning counts, VPS poses and already reported lidar files carry over from line to
 * line. Smaller tests cover initialisation poses, the frame rate estimate and the lookup of video
 * files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/command_line_parameters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/input_line.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using odometry::InputLine;
using tervalo::ColorFormat;
using tervalo::Matrix3d;

// The inputs a record carries, in record order.
std::string presentInputs(const InputLine &line) {
    // The order of this list is the order of the names in the result, and the rows compare that
    // result as one string, so moving an entry breaks rows that expect two inputs, such as
    // `frames,skip`. The trigger has no optional; a tag of -1 counts as absent.
    std::vector<std::pair<bool, const char *>> flags{
        {line.accelerometer.has_value(), "accelerometer"},
        {line.gyroscope.has_value(), "gyroscope"},
        {line.barometer.has_value(), "barometer"},
        {line.magnetometer.has_value(), "magnetometer"},
        {line.worldMagneticField.has_value(), "worldMagneticField"},
        {line.altitude.has_value(), "altitude"},
        {line.heading.has_value(), "heading"},
        {line.speed.has_value(), "speed"},
        {line.vpsPoints.has_value(), "vpsPoints"},
        {line.vpsCoordinates.has_value(), "vpsCoordinates"},
        {line.frames.has_value(), "frames"},
        {line.bitmaps.has_value(), "bitmaps"},
        {line.pose.has_value(), "pose"},
        {line.lidar.has_value(), "lidar"},
        {line.externalVelocity.has_value(), "externalVelocity"},
        {line.absolutePose.has_value(), "absolutePose"},
        {line.rawJson.has_value(), "rawJson"},
        {line.lineFeatures.has_value(), "lineFeatures"},
        {line.initialisationPose.has_value(), "initialisationPose"},
        {line.triggerTag != -1, "trigger"},
        {line.shouldSkip, "skip"},
    };
    std::string text;
    // Names are joined with commas and no spaces. A VPS line that also holds a pose gives
    // `vpsPoints,absolutePose`.
    for (const auto &[present, name] : flags) {
        if (!present) continue;
        if (!text.empty()) text += ",";
        text += name;
    }
    return text;
}

// Builds the expected covariances. `diagonal(1, 1, 1)` is the identity, which the reader is
// expected to fill in when a line gives no covariance.
Matrix3d diagonal(double a, double b, double c) { return {{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

// Compares within a few units in the last place, so decimal literals such as 0.01 match after
// parsing without demanding identical bits.
void expectVector(const tervalo::Vector3d &v, double x, double y, double z) {
    EXPECT_DOUBLE_EQ(v.x, x);
    EXPECT_DOUBLE_EQ(v.y, y);
    EXPECT_DOUBLE_EQ(v.z, z);
}

// The arguments are in x, y, z, w order. An identity rotation is 0, 0, 0, 1, while four zeros are
// what the reader gives when a global or external pose has no orientation.
void expectQuaternion(const tervalo::Quaternion &q, double x, double y, double z, double w) {
    EXPECT_DOUBLE_EQ(q.x, x);
    EXPECT_DOUBLE_EQ(q.y, y);
    EXPECT_DOUBLE_EQ(q.z, z);
    EXPECT_DOUBLE_EQ(q.w, w);
}

// Checks an entry that no JSON object described, or one that gave nothing usable: sizes,
// intrinsics and depth scale stay at -1, the colour format is BGR and there is no depth. The time
// is the one value taken from the line, hence the parameter.
void expectDefaultFrame(const odometry::InputFrame &frame, double time) {
    EXPECT_EQ(frame.cameraParameters.focalLengthX, -1);
    EXPECT_EQ(frame.cameraParameters.focalLengthY, -1);
    EXPECT_EQ(frame.cameraParameters.principalPointX, -1);
    EXPECT_EQ(frame.cameraParameters.principalPointY, -1);
    EXPECT_DOUBLE_EQ(frame.time, time);
    EXPECT_EQ(frame.colorFormat, ColorFormat::BGR);
    EXPECT_FALSE(frame.hasDepth);
    EXPECT_EQ(frame.depthScale, -1);
    EXPECT_EQ(frame.width, -1);
    EXPECT_EQ(frame.depthWidth, -1);
    EXPECT_TRUE(frame.features.empty());
}

// Copies bytes with memcpy because a field may start at an unaligned offset, such as the double at
// byte 15 of the 23-byte record. The record must already hold `offset + sizeof(T)` bytes, since
// nothing grows it. Callers name T explicitly where the field width matters, because a plain
// integer literal would otherwise be written as an int.
template <typename T> void putAt(std::string &record, std::size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof(T));
}

// Every lidar layout used here starts with three floats, so `size` must be at least 12. The
// remaining bytes are zero, which means that a field a caller does not set reads as 0.
std::string xyzRecord(std::size_t size, float x, float y, float z) {
    std::string record(size, '\0');
    putAt(record, 0, x);
    putAt(record, 4, y);
    putAt(record, 8, z);
    return record;
}

// One lidar scan file per model, with the cases that each model treats specially.
void writeLidarFiles(const std::string &folder) {
    // Packed 19-byte records. The integer at byte 12 is a time offset in nanoseconds: 500000000 on
    // a line at 1.0 gives a point at 1.5. The byte at 16 is the reflectivity.
    std::string livox = xyzRecord(19, 1, 2, 3);
    putAt<std::uint32_t>(livox, 12, 500000000);
    putAt<std::uint8_t>(livox, 16, 7);
    // Its time offset stays zero, so the later point has the earlier time. The scan's end must
    // therefore come from the largest time and not from the last record.
    std::string livox2 = xyzRecord(19, 4, 5, 6);
    putAt<std::uint8_t>(livox2, 16, 9);
    // The four trailing bytes are shorter than a record, and the matching row still expects
    // exactly two points.
    test::writeBinaryFile(folder + "/livox.bin", livox + livox2 + "part");

    // The offset of 1000 ns is small enough to show lost precision (1.000001 expected), and the
    // reflectivity of 300 does not fit in one byte, so a read of the wrong width would be noticed.
    std::string ouster = xyzRecord(48, 1, 0, 0);
    putAt<float>(ouster, 16, 2.5f);
    putAt<std::uint32_t>(ouster, 20, 1000);
    putAt<std::uint16_t>(ouster, 24, 300);
    // The first record lies at the origin and is expected to be dropped, which leaves one point
    // from two records.
    test::writeBinaryFile(folder + "/ouster.bin", xyzRecord(48, 0, 0, 0) + ouster);

    // The double at byte 24 is an absolute time, unlike the offsets of the two layouts above. The
    // ring index at byte 32 decides which slot the point takes.
    auto hesai = [](unsigned ring, double timestamp) {
        std::string record = xyzRecord(48, 1, 1, 1);
        putAt<float>(record, 16, 0.75f);
        putAt<double>(record, 24, timestamp);
        putAt<std::uint16_t>(record, 32, static_cast<std::uint16_t>(ring));
        return record;
    };
    // Ring 3 comes first so that rings 0 to 2 need filling, and ring 40 lies above the limit of
    // 31. The rejected record has the latest time, 11.0, so it would show in the scan's end if it
    // were counted.
    test::writeBinaryFile(folder + "/hesai.bin", hesai(3, 10.0) + hesai(40, 11.0) + hesai(4, 10.5));

    // An intensity of 0 marks the record that the reader is expected to leave out.
    auto robosense = [](float intensity, double timestamp) {
        std::string record = xyzRecord(32, 1, 2, 3);
        putAt<float>(record, 16, intensity);
        putAt<double>(record, 24, timestamp);
        return record;
    };
    // The dropped record has the earliest time. If it served as the reference, the kept points
    // would land 50 seconds late instead of at 5.0 and 5.25.
    test::writeBinaryFile(folder + "/robosense.bin",
                          robosense(0, 50.0) + robosense(1, 100.0) + robosense(2, 100.25));

    // Intensity is one byte here, and the double that follows at byte 15 is unaligned.
    auto xyzirt = [](std::uint8_t intensity, double timestamp) {
        std::string record = xyzRecord(23, 1, 2, 3);
        putAt<std::uint8_t>(record, 12, intensity);
        putAt<double>(record, 15, timestamp);
        return record;
    };
    // The kept times run backwards, 20.5 then 20.0, so the scan's start and end have to be found
    // by minimum and maximum. The zero-intensity record at 1.0 would become the minimum if it were
    // not dropped first.
    test::writeBinaryFile(folder + "/xyzirt.bin",
                          xyzirt(3, 20.5) + xyzirt(0, 1.0) + xyzirt(4, 20.0));
}

// Ties one input line to everything its read must produce. In `warning` and `error` a leading `~`
// asks for the rest of the text anywhere in the output. Without it a warning must match from the
// start of the output, so a row can leave off a tail that varies, such as a JSON parser message.
struct Row {
    // The trailing parameters have defaults so that a plain row can stop after its time. A row
    // that expects a warning but has no check must pass nullptr in between, and one that expects
    // only an error also passes an empty warning.
    Row(std::string text, std::string present, double time,
        std::function<void(const InputLine &)> check = nullptr, std::string warning = "",
        std::string error = "")
        : text(std::move(text)), present(std::move(present)), time(time), check(std::move(check)),
          warning(std::move(warning)), error(std::move(error)) {}

    // One line of data.jsonl, without its line end.
    std::string text;
    // presentInputs of the record.
    std::string present;
    // Compared only when no error is expected. It is 0 for lines that give no record time, while a
    // sensor line of unknown type keeps its own time, such as 1.5.
    double time = 0;
    // Runs last, after the inputs present and the time were compared. Left empty when those two
    // say enough.
    std::function<void(const InputLine &)> check;
    // Expected on standard error; empty: nothing may be printed.
    std::string warning;
    // Expected exception: its exact text, a prefix ending in "x:" for the
    // internal check, "out_of_range" or "json" for those exception types.
    std::string error;
};

// The recorder's lines and the reader's edge cases, read in this order from one
// file, so that state carried between lines (VPS poses, warned lidar files) is
// exercised too. Every line after a failed one must read normally.
std::vector<Row> rows(const std::string &folder) {
    return {
        {R"({"sdkVersion":"1.53.1","version":"1.0.0"})", "", 0},
        // Lines that carry nothing usable are counted and warned about by
        // kind, on the 1st, 10th, 100th, ... of a kind.
        {"{}", "", 0, nullptr, "~line 2 skipped (without `time`, 1 so far): `{}`"},
        {"[1,2]", "", 0, nullptr, "~line 3 skipped (not a JSON object, 1 so far): `[1,2]`"},
        {R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})", "", 0},
        {R"({"time": 1,)", "", 0, nullptr,
         "Tervalo WARN: Failed to parse JSONL input: `{\"time\": 1,`\nTervalo WARN: exception "},
        {R"({"sensor":{"type":"gyroscope","values":[0.01,-0.02,0.5]},"time":12.5})"
         "\r",
         "gyroscope", 12.5,
         [](const InputLine &l) { expectVector(*l.gyroscope, 0.01, -0.02, 0.5); }},
        {R"({"sensor":{"type":"accelerometer","values":[0.0,9.81,-1e-05]},"time":3.0})",
         "accelerometer", 3,
         [](const InputLine &l) { expectVector(*l.accelerometer, 0, 9.81, -1e-5); }},
        {R"({"sensor":{"type":"magnetometer","values":[10.0,20.0,30.0]},"time":3.0})",
         "magnetometer", 3, [](const InputLine &l) { expectVector(*l.magnetometer, 10, 20, 30); }},
        {R"({"sensor":{"type":"altitude","values":[1.100000023841858]},"time":4.0})", "altitude", 4,
         [](const InputLine &l) { EXPECT_EQ(*l.altitude, 1.1f); }},
        {R"({"sensor":{"type":"heading","values":[-45.5]},"time":4.0})", "heading", 4,
         [](const InputLine &l) { EXPECT_EQ(*l.heading, -45.5f); }},
        {R"({"time": 1.5, "sensor": {"type": "speed", "values": [2.0]}})", "speed", 1.5,
         [](const InputLine &l) {
             // With no `variance` in the line the reader reports -1, which marks it as unknown;
             // the next row gives 0.25 and expects it back.
             EXPECT_EQ(l.speed->speed, 2.0f);
             EXPECT_EQ(l.speed->variance, -1.0f);
         }},
        {R"({"sensor":{"type":"speed","values":[1.5],"variance":0.25},"time":12.5})", "speed", 12.5,
         [](const InputLine &l) { EXPECT_EQ(l.speed->variance, 0.25f); }},
        {R"({"time":1.5,"sensor":{"type":"temperature","values":[20]}})", "", 1.5, nullptr,
         "~skipped (sensor lines of unknown type `temperature`, 1 so far)"},
        {R"({"barometer":{"pressureHectopascals":990.5,"temperatureKelvins":293.5},"time":12.5})",
         "barometer", 12.5,
         [](const InputLine &l) {
             // The temperature is optional: the row after this one leaves it out and expects it
             // unset, whereas a missing pressure is an error further down.
             EXPECT_EQ(l.barometer->pressureHectopascals, 990.5);
             EXPECT_EQ(l.barometer->temperatureKelvins, 293.5);
         }},
        {R"({"barometer":{"pressureHectopascals":990.5},"time":12.5})", "barometer", 12.5,
         [](const InputLine &l) { EXPECT_FALSE(l.barometer->temperatureKelvins); }},
        {R"({"time":2.0,"worldMagneticField":{"vector":[1.0,-2.0,3.0]}})", "worldMagneticField", 2,
         [](const InputLine &l) { expectVector(*l.worldMagneticField, 1, -2, 3); }},
        {R"({"externalVelocity":{"velocity":{"x":1.0,"y":2.0,"z":3.0},"velocityCovariance":[[2.0,0.0,0.0],[0.0,3.0,0.0],[0.0,0.0,4.0]]},"time":2.0})",
         "externalVelocity", 2,
         [](const InputLine &l) {
             // Three different diagonal values show that the matrix is taken from the line and is
             // not the identity used when it is missing.
             expectVector(l.externalVelocity->velocity, 1, 2, 3);
             EXPECT_EQ(l.externalVelocity->covariance, diagonal(2, 3, 4));
         }},
        {R"({"externalVelocity":{"velocity":{"x":1.0,"y":2.0,"z":3.0}},"time":2.0})",
         "externalVelocity", 2,
         [](const InputLine &l) { EXPECT_EQ(l.externalVelocity->covariance, diagonal(1, 1, 1)); }},
        {R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"frames":[{"cameraInd":0}],"number":1,"time":2})",
         "gyroscope", 2},
        {R"({"droppedFrame":true,"time":2.5})", "", 2.5},
        // A mono frame as the recorder writes it.
        {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":400,"width":640}],"number":0,"time":1.5})",
         "frames", 1.5,
         [](const InputLine &l) {
             // Frame number 0 is a real number, distinct from the -1 of a record without frames.
             EXPECT_EQ(l.frameNumber, 0);
             // A failed ASSERT leaves only this lambda. It guards the indexing below, and the loop
             // over the rows still continues.
             ASSERT_EQ(l.frames->size(), 1u);
             const odometry::InputFrame &f = (*l.frames)[0];
             EXPECT_EQ(f.colorFormat, ColorFormat::GRAY);
             EXPECT_EQ(f.width, 640);
             EXPECT_EQ(f.height, 400);
             // The line gives no depth size, so the colour size of 640 by 400 is expected to stand
             // in for it.
             EXPECT_EQ(f.depthWidth, 640);
             EXPECT_EQ(f.depthHeight, 400);
             EXPECT_EQ(f.cameraParameters.focalLengthX, -1);
             // The entry has no time of its own and takes that of the line.
             EXPECT_DOUBLE_EQ(f.time, 1.5);
             EXPECT_FALSE(f.exposureTimeSeconds);
         }},
        // Only camera 1: camera 0 gets a default entry.
        {R"({"frames":[{"cameraInd":1,"time":3.25,"colorFormat":"rgb","missingBitmap":true,"exposureTimeSeconds":0.01,"gain":2.0,"descriptorPath":"freak2/00000007.bin","features":[{"id":4,"point":[1.5,2.5]},{"id":9,"point":[3.0,4.0]}],"cameraParameters":{"focalLengthX":300.0,"focalLengthY":301.0,"principalPointX":32.0,"principalPointY":24.0}}],"number":7,"shouldSkip":true,"time":3.0})",
         "frames,skip", 3,
         [](const InputLine &l) {
             EXPECT_EQ(l.frameNumber, 7);
             // Entries are placed by camera index, not by their order in the JSON: a lone entry
             // for index 1 makes a vector of two.
             ASSERT_EQ(l.frames->size(), 2u);
             expectDefaultFrame((*l.frames)[0], 3.0);
             const odometry::InputFrame &f = (*l.frames)[1];
             // An entry's own time wins over the line's time of 3.0, which the default entry
             // before it receives.
             EXPECT_DOUBLE_EQ(f.time, 3.25);
             EXPECT_EQ(f.colorFormat, ColorFormat::RGB);
             EXPECT_TRUE(f.missingBitmap);
             EXPECT_EQ(f.exposureTimeSeconds, 0.01f);
             EXPECT_EQ(f.gain, 2.0f);
             EXPECT_EQ(f.descriptorPath, "freak2/00000007.bin");
             // Features keep the order of the JSON array, so id 9 is the second one.
             ASSERT_EQ(f.features.size(), 2u);
             EXPECT_EQ(f.features[1].id, 9);
             EXPECT_EQ(f.features[1].x, 3.0f);
             EXPECT_EQ(f.features[0].y, 2.5f);
             EXPECT_EQ(f.cameraParameters.focalLengthY, 301.0);
             EXPECT_EQ(f.cameraParameters.principalPointY, 24.0);
         }},
        // The second entry of a camera replaces the first; camera 4 is the last allowed.
        {R"({"frames":[{"cameraInd":0,"width":1},{"cameraInd":0,"width":2},{"cameraInd":4}],"number":8,"time":3})",
         "frames", 3,
         [](const InputLine &l) {
             // The highest index, 4, sets the size to five. Cameras 1 to 3 are gaps and get
             // default entries; index 3 is checked as a sample.
             ASSERT_EQ(l.frames->size(), 5u);
             EXPECT_EQ((*l.frames)[0].width, 2);
             expectDefaultFrame((*l.frames)[3], 3.0);
         }},
        {R"({"frames":[{"cameraInd":5}],"number":9,"time":3})", "", 0, nullptr, "",
         "~, field `cameraInd`: camera index 5 is outside 0 to 4"},
        // Focal-length fill; "features": null, as the recorder writes it for a feature-less entry.
        {R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":500,"focalLength":400}},{"cameraInd":1,"cameraParameters":{"focalLengthX":500,"focalLengthY":510,"focalLength":400}},{"cameraInd":2,"cameraParameters":null,"features":null}],"number":10,"time":3})",
         "frames", 3,
         [](const InputLine &l) {
             const auto &frames = *l.frames;
             // The common `focalLength` replaces both values unless X and Y are both given. Here
             // only X (500) is present, so both become 400.
             EXPECT_EQ(frames[0].cameraParameters.focalLengthX, 400);
             EXPECT_EQ(frames[0].cameraParameters.focalLengthY, 400);
             // With X and Y both present the common value of 400 is ignored.
             EXPECT_EQ(frames[1].cameraParameters.focalLengthX, 500);
             EXPECT_EQ(frames[1].cameraParameters.focalLengthY, 510);
             // A null `cameraParameters` or `features` counts the same as an absent key and does
             // not raise a type error.
             expectDefaultFrame(frames[2], 3.0);
         }},
        // Depth: refused by hasDepth, a zero scale, unaligned, aligned with its own size.
        {R"({"frames":[{"cameraInd":0,"hasDepth":false,"depthScale":0.001},{"cameraInd":1,"depthScale":0},{"cameraInd":2,"depthScale":0.001,"aligned":false},{"cameraInd":3,"depthScale":0.002,"aligned":true,"hasDepth":true,"type":"depth","width":10,"height":8,"depthWidth":5,"depthHeight":4,"colorFormat":"gray16"}],"number":11,"time":3})",
         "frames", 3,
         [](const InputLine &l) {
             const auto &frames = *l.frames;
             // An explicit `hasDepth` of false wins over a positive scale, and the scale is left
             // at its default too.
             EXPECT_FALSE(frames[0].hasDepth);
             EXPECT_EQ(frames[0].depthScale, -1);
             // A scale of 0 means no depth, and it is stored as -1 rather than 0.
             EXPECT_FALSE(frames[1].hasDepth);
             EXPECT_EQ(frames[1].depthScale, -1);
             // A positive scale alone turns depth on; the entry has no `hasDepth` key. `aligned`
             // set to false becomes `depthUnaligned` set to true.
             EXPECT_TRUE(frames[2].hasDepth);
             EXPECT_TRUE(frames[2].depthUnaligned);
             EXPECT_EQ(frames[2].depthScale, 0.001);
             EXPECT_TRUE(frames[3].hasDepth);
             EXPECT_FALSE(frames[3].depthUnaligned);
             EXPECT_EQ(frames[3].colorFormat, ColorFormat::GRAY16);
             // The entry states a depth size, so 5 by 4 is kept beside the colour size of 10 by 8
             // and the fallback does not apply.
             EXPECT_EQ(frames[3].width, 10);
             EXPECT_EQ(frames[3].depthWidth, 5);
             EXPECT_EQ(frames[3].depthHeight, 4);
         }},
        {R"({"frames":[{"cameraInd":0,"colorFormat":"encoded_h264"}],"number":12,"time":3})", "", 0,
         nullptr, "", "~, field `colorFormat`: Unsupported recorder color format encoded_h264"},
        {R"({"frames":[{"cameraInd":0}],"time":3})", "", 0, nullptr, "",
         "~`frames` line does not contain field `number`."},
        {R"({"frames":[],"number":13,"time":3.5})", "frames", 3.5,
         [](const InputLine &l) { EXPECT_TRUE(l.frames->empty()); }},
        {R"({"time": 3, "trigger": {}})", "", 3},
        {R"({"time":12.5,"trigger":{"tag":3}})", "trigger", 12.5,
         [](const InputLine &l) { EXPECT_EQ(l.triggerTag, 3); }},
        // Global poses as the recorder writes them.
        {R"({"pose":{"altitude":12.0,"enuPositionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,4.0]],"latitude":60.25,"longitude":24.5,"name":"gps"},"time":12.5})",
         "pose", 12.5,
         [](const InputLine &l) {
             // The type follows the pose's name: 0 for `gps`, 1 for `external` and 2 for
             // `groundTruth`. An unlisted name such as `rtk` gives no pose, although the line
             // still yields a record with its time.
             EXPECT_EQ(l.pose->type, 0);
             EXPECT_DOUBLE_EQ(l.pose->time, 12.5);
             EXPECT_EQ(l.pose->coordinates.latitude, 60.25);
             EXPECT_EQ(l.pose->coordinates.longitude, 24.5);
             EXPECT_EQ(l.pose->coordinates.altitude, 12.0);
             EXPECT_EQ(l.pose->enuPositionCovariance, diagonal(1, 1, 4));
             // A missing orientation is shown by an all-zero quaternion together with a variance
             // of -1, so it cannot be mistaken for the identity rotation.
             expectQuaternion(l.pose->enuOrientation, 0, 0, 0, 0);
             EXPECT_EQ(l.pose->enuOrientationVariance, -1);
         }},
        {R"({"pose":{"altitude":1.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"enuOrientationVariance":0.01,"enuPositionCovariance":[[2.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,2.0]],"latitude":1.0,"longitude":2.0,"name":"groundTruth"},"time":13})",
         "pose", 13,
         [](const InputLine &l) {
             // Here the orientation is the identity and has a variance, the counterpart of the
             // zero quaternion above.
             EXPECT_EQ(l.pose->type, 2);
             expectQuaternion(l.pose->enuOrientation, 0, 0, 0, 1);
             EXPECT_EQ(l.pose->enuOrientationVariance, 0.01);
         }},
        {R"({"pose":{"altitude":1.0,"latitude":1.0,"longitude":2.0,"name":"external"},"time":13})",
         "pose", 13,
         [](const InputLine &l) {
             // No covariance in the line gives the identity matrix.
             EXPECT_EQ(l.pose->type, 1);
             EXPECT_EQ(l.pose->enuPositionCovariance, diagonal(1, 1, 1));
         }},
        {R"({"pose":{"altitude":1.0,"latitude":1.0,"longitude":2.0,"name":"rtk"},"time":13})", "",
         13},
        // GNSS fixes: accuracy to covariance.
        {R"({"gps":{"latitude":60.0,"longitude":25.0,"altitude":3.0,"accuracy":2},"time":14})",
         "pose", 14,
         [](const InputLine &l) {
             EXPECT_EQ(l.pose->type, 0);
             // Accuracy is a standard deviation, so it is squared: 2 becomes 4. Without a vertical
             // accuracy the same value is used on the third axis; the next row gives 3 and expects
             // 9 there.
             EXPECT_EQ(l.pose->enuPositionCovariance, diagonal(4, 4, 4));
             expectQuaternion(l.pose->enuOrientation, 0, 0, 0, 0);
             EXPECT_EQ(l.pose->enuOrientationVariance, -1);
         }},
        {R"({"rtkgps":{"latitude":60.0,"longitude":25.0,"altitude":3.0,"accuracy":2,"verticalAccuracy":3},"time":14})",
         "pose", 14,
         [](const InputLine &l) { EXPECT_EQ(l.pose->enuPositionCovariance, diagonal(4, 4, 9)); }},
        {R"({"gps":{"latitude":60.0,"longitude":25.0,"altitude":3.0,"enuOrientation":{"x":0,"y":0,"z":1,"w":0},"enuOrientationVariance":0.5},"time":14})",
         "pose", 14,
         [](const InputLine &l) {
             // With neither accuracy nor covariance in the fix, the identity is used.
             EXPECT_EQ(l.pose->enuPositionCovariance, diagonal(1, 1, 1));
             expectQuaternion(l.pose->enuOrientation, 0, 0, 1, 0);
             EXPECT_EQ(l.pose->enuOrientationVariance, 0.5);
         }},
        // External poses, before any VPS pose.
        {R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":-1.0,"position":{"x":1.0,"y":2.0,"z":0.5},"positionCovariance":[[3.0,0.0,0.0],[0.0,3.0,0.0],[0.0,0.0,3.0]]},"time":15.0})",
         "absolutePose", 15,
         [](const InputLine &l) {
             const auto &pose = *l.absolutePose;
             EXPECT_DOUBLE_EQ(pose.pose.time, 15);
             expectVector(pose.pose.position, 1, 2, 0.5);
             expectQuaternion(pose.pose.orientation, 0, 0, 0, 1);
             // A variance of -1 written in the line is passed through unchanged and not replaced
             // by a default.
             EXPECT_EQ(pose.orientationVariance, -1);
             EXPECT_EQ(pose.positionCovariance, diagonal(3, 3, 3));
         }},
        {R"({"pose":{"name":"externalPose","position":{"x":1.0,"y":2.0,"z":3.0}},"time":15.5})",
         "absolutePose", 15.5,
         [](const InputLine &l) {
             // The same kind of pose written under `pose` with most keys missing. The orientation
             // is all zeros as for global poses, but the missing orientation variance becomes 1
             // here, not -1.
             expectQuaternion(l.absolutePose->pose.orientation, 0, 0, 0, 0);
             EXPECT_EQ(l.absolutePose->orientationVariance, 1);
             EXPECT_EQ(l.absolutePose->positionCovariance, diagonal(1, 1, 1));
         }},
        {R"({"pose":{"name":"externalPose","position":{"x":null,"y":2.0,"z":3.0}},"time":15.5})",
         "", 15.5, nullptr, "Tervalo WARN: Invalid position in `externalPose` pose.\n"},
        {R"({"pose":{"name":"tag","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":0.5}},"time":12.5})",
         "", 12.5},
        // VPS matches.
        {R"({"time":16,"vps":{"cameraInd":1,"points":[[1,2,3],[4,5,6]],"rays":[[0,0,1],[0,1,0],[1,0,0]],"variances":[0.5,-1]}})",
         "vpsPoints", 16,
         [](const InputLine &l) {
             // The camera index comes from the line; without the key it is 0, as the next check
             // expects.
             EXPECT_EQ(l.vpsCameraIndex, 1);
             // The number of points sets the size: the third ray has no partner and is ignored. A
             // `variances` list that is too short is an error instead, as a later row shows.
             ASSERT_EQ(l.vpsPoints->size(), 2u);
             expectVector((*l.vpsPoints)[1].point, 4, 5, 6);
             expectVector((*l.vpsPoints)[1].ray, 0, 1, 0);
             EXPECT_EQ((*l.vpsPoints)[0].variance, 0.5);
             // A negative variance is passed through as given. It is also the value used when the
             // line has no `variances` at all.
             EXPECT_EQ((*l.vpsPoints)[1].variance, -1);
         }},
        {R"({"time":12.5,"vps":{"latLonAlt":[[60.25,24.5,12.0]],"rays":[[0.0,0.0,1.0]]}})",
         "vpsCoordinates", 12.5,
         [](const InputLine &l) {
             EXPECT_EQ(l.vpsCameraIndex, 0);
             // `latLonAlt` fills the coordinate list in place of the point list; a line that holds
             // both is skipped with a warning.
             ASSERT_EQ(l.vpsCoordinates->size(), 1u);
             EXPECT_EQ((*l.vpsCoordinates)[0].coordinates.latitude, 60.25);
             EXPECT_EQ((*l.vpsCoordinates)[0].coordinates.altitude, 12.0);
             EXPECT_EQ((*l.vpsCoordinates)[0].variance, -1);
         }},
        {R"({"time":16,"vps":{"points":[[1,2,3]],"latLonAlt":[[1,2,3]],"rays":[[0,0,1]]}})", "", 16,
         nullptr,
         "Tervalo WARN: vps entry may not simulatenously contain \"points\" and \"latLonAlt\", "
         "this entry is skipped\n"},
        {R"({"time":16,"vps":{"points":[[1,2,3],[4,5,6]],"rays":[[0,0,1],[0,1,0]],"variances":[0.5]}})",
         "", 0, nullptr, "", "~JSON array has no element 1"},
        // A VPS pose is used; from now on "externalPose" lines are ignored.
        {R"({"time":17,"vps":{"points":[],"rays":[],"pose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0,"w":1},"orientationVariance":0.2}}})",
         "vpsPoints,absolutePose", 17,
         [](const InputLine &l) {
             // The empty point list still counts as present, so the record carries `vpsPoints` as
             // well as the pose. After this row an external pose line yields only its time.
             expectVector(l.absolutePose->pose.position, 1, 2, 3);
             EXPECT_EQ(l.absolutePose->orientationVariance, 0.2);
         }},
        {R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":-1.0,"position":{"x":1.0,"y":2.0,"z":0.5},"positionCovariance":[[3.0,0.0,0.0],[0.0,3.0,0.0],[0.0,0.0,3.0]]},"time":18.0})",
         "", 18},
        // Lines handed on whole.
        {R"({"time":2,"output":{"x":1}})", "rawJson", 2,
         [](const InputLine &l) {
             // The top-level key `output` comes back as `outputPrevious`, with the rest of the
             // line unchanged.
             EXPECT_EQ(*l.rawJson, R"({"time":2,"outputPrevious":{"x":1}})");
         }},
        {R"({"groundTruth":{"output":1},"time":2})", "rawJson", 2,
         [](const InputLine &l) {
             // Only a top-level key is renamed; the nested `output` stays as it is.
             EXPECT_EQ(*l.rawJson, R"({"groundTruth":{"output":1},"time":2})");
         }},
        // Lidar scans, one file per model.
        {R"({"lidar":{"model":"Livox MID-70","dataFile":"livox.bin"},"time":1.0})", "lidar", 1,
         [](const InputLine &l) {
             const util::LidarSample &s = *l.lidar;
             EXPECT_EQ(s.model, 0);
             ASSERT_EQ(s.points.size(), 2u);
             // Line time 1.0 plus 500000000 ns. The configured lidar offset of 0.5 is not added
             // for this model, otherwise 2.0 would be expected.
             EXPECT_DOUBLE_EQ(s.points[0].time, 1.5);
             EXPECT_EQ(s.points[0].reflectivity, 7);
             EXPECT_EQ(s.points[1].z, 6);
             // The largest point time, which belongs to the first point.
             EXPECT_DOUBLE_EQ(s.endTime, 1.5);
         }},
        {R"({"lidar":{"model":"Ouster OS0-64","dataFile":"ouster.bin"},"time":1.0})", "lidar", 1,
         [](const InputLine &l) {
             const util::LidarSample &s = *l.lidar;
             // The record at the origin is gone, so the remaining one has index 0.
             ASSERT_EQ(s.points.size(), 1u);
             EXPECT_EQ(s.points[0].intensity, 2.5f);
             EXPECT_EQ(s.points[0].reflectivity, 300);
             // Line time 1.0 plus 1000 ns.
             EXPECT_DOUBLE_EQ(s.points[0].time, 1.000001);
         }},
        // Ring 3 first: three invalid points at the line's time; ring 40 is rejected.
        {R"({"lidar":{"model":"Hesai PandarXT-32","dataFile":"hesai.bin"},"time":9.0})", "lidar", 9,
         [](const InputLine &l) {
             const util::LidarSample &s = *l.lidar;
             // Three fillers for rings 0 to 2, then rings 3 and 4. Ring 40 takes no slot, so ring
             // 4 directly follows ring 3.
             ASSERT_EQ(s.points.size(), 5u);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_FALSE(s.points[i].valid);
                 EXPECT_EQ(s.points[i].time, 9.0);
                 EXPECT_EQ(s.points[i].x, 0);
             }
             EXPECT_TRUE(s.points[3].valid);
             // The record's own time is used as it is; the line's time of 9.0 appears only in the
             // fillers.
             EXPECT_EQ(s.points[3].time, 10.0);
             EXPECT_EQ(s.points[3].intensity, 0.75f);
             EXPECT_EQ(s.points[4].time, 10.5);
             // The rejected record's 11.0 does not extend the scan.
             EXPECT_EQ(s.endTime, 10.5);
         },
         "Tervalo WARN: Skipped 1 lidar record(s) with a ring index above 31 in " + folder +
             "/hesai.bin.\n"},
        {R"({"lidar":{"model":"RoboSense M1","dataFile":"robosense.bin"},"time":5.0})", "lidar", 5,
         [](const InputLine &l) {
             const util::LidarSample &s = *l.lidar;
             ASSERT_EQ(s.points.size(), 2u);
             // Times are moved so that the first kept point falls on the line's time: 100.0
             // becomes 5.0, and 100.25 becomes 5.25.
             EXPECT_DOUBLE_EQ(s.points[0].time, 5.0);
             EXPECT_DOUBLE_EQ(s.points[1].time, 5.25);
             EXPECT_DOUBLE_EQ(s.endTime, 5.25);
             EXPECT_DOUBLE_EQ(s.time, 5.0);
         }},
        // Lidar time offset 0.5.
        {R"({"lidar":{"model":"RoboSense M1 XYZIRT","dataFile":"xyzirt.bin"},"time":1.0})", "lidar",
         1,
         [](const InputLine &l) {
             const util::LidarSample &s = *l.lidar;
             ASSERT_EQ(s.points.size(), 2u);
             // The start is the smallest kept time, 20.0, plus the offset of 0.5. The line's time
             // of 1.0 is not used for it.
             EXPECT_DOUBLE_EQ(s.time, 20.5);
             // Points keep their file order, so the first one is later than the second: 20.5 +
             // 0.5, then 20.0 + 0.5.
             EXPECT_DOUBLE_EQ(s.points[0].time, 21.0);
             EXPECT_DOUBLE_EQ(s.points[1].time, 20.5);
             EXPECT_EQ(s.points[1].intensity, 4);
             EXPECT_DOUBLE_EQ(s.endTime, 21.0);
         }},
        {R"({"lidar":{"model":"Livox MID-70","dataFile":"missing.bin"},"time":1.0})", "", 1,
         nullptr, "Tervalo WARN: Lidar data file(s) not found: " + folder + "/missing.bin\n"},
        {R"({"lidar":{"model":"Livox MID-70","dataFile":"missing.bin"},"time":1.0})", "", 1},
        {R"({"lidar":{"model":"Livox MID-70","dataFile":"../outside.bin"},"time":1.0})", "", 1,
         nullptr,
         "Tervalo WARN: Lidar data file `../outside.bin` is outside the recording folder; "
         "ignored.\n"},
        // Also refused (an existing file), without repeating the warning.
        {R"({"lidar":{"model":"Livox MID-70","dataFile":"/etc/hostname"},"time":1.0})", "", 1},
        {R"({"lidar":{"model":"Velodyne","dataFile":"livox.bin"},"time":1.0})", "", 0, nullptr, "",
         "~, field `model`: Unknown lidar model `Velodyne`."},
        // Bad values fail the read; the next line is read normally.
        // Errors name the file, the line and the field.
        {R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})", "", 0, nullptr, "",
         "~, field `values`: JSON array has no element 2"},
        {R"({"time":"soon","sensor":{"type":"gyroscope","values":[1,2,3]}})", "", 0, nullptr, "",
         "~, field `time`: type must be number, but is string"},
        {R"({"barometer":{"temperatureKelvins":293.5},"time":12.5})", "", 0, nullptr, "",
         "~, field `pressureHectopascals`: key 'pressureHectopascals' not found"},
        // Samples no sensor can give are skipped like unusable lines.
        {R"({"sensor":{"type":"accelerometer","values":[1e300,0,0]},"time":19})", "", 19, nullptr,
         "~skipped (sensor values beyond 10000 m/s^2, 1 so far)"},
        {R"({"time":1e300,"sensor":{"type":"gyroscope","values":[1,2,3]}})", "", 0, nullptr, "",
         "~, field `time`: `time` 1e+300 is not a time in seconds"},
        {R"({"sensor":{"type":"gyroscope","values":[4,5,6]},"time":20})", "gyroscope", 20,
         [](const InputLine &l) { expectVector(*l.gyroscope, 4, 5, 6); }},
    };
}

// Runs `read` and matches its exception against the form chosen in `row.error`. Call it only for a
// row with a non-empty error, since the first character selects the form.
void expectError(const Row &row, const std::function<void()> &read) {
    if (row.error[0] == '~') {
        // The reader's own error: the file and line, then the given text.
        const std::string text = test::exceptionText<std::runtime_error>(read);
        // The file and line prefix is checked separately so that rows need not repeat the folder,
        // which differs from run to run.
        EXPECT_NE(text.find("/data.jsonl line "), std::string::npos) << text;
        // `substr(1)` removes the `~` marker before the search.
        EXPECT_NE(text.find(row.error.substr(1)), std::string::npos) << text;
    } else if (row.error == "out_of_range") {
        EXPECT_THROW(read(), std::out_of_range);
    } else if (row.error == "json") {
        EXPECT_THROW(read(), nlohmann::json::exception);
    } else {
        const std::string text = test::exceptionText<std::runtime_error>(read);
        // The length test comes first because `size() - 2` would wrap around for a shorter text.
        if (row.error.size() >= 2 && row.error.compare(row.error.size() - 2, 2, "x:") == 0) {
            // `rfind` with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(text.rfind(row.error, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, row.error);
        }
    }
}

// Writes the table as one recording and steps a single reader through it, one `read` per row. The
// lidar files must exist before their rows are read, because the same folder holds both.
TEST(JsonlReader, ReadsEveryLineKind) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    writeLidarFiles(folder);
    const std::vector<Row> table = rows(folder);
    std::string data;
    // Each row adds exactly one line end, which keeps rows and file lines in step.
    for (const Row &row : table) data += row.text + "\n";
    test::writeTextFile(folder + "/data.jsonl", data);

    CommandLineParameters parameters;
    // The VPS pose row expects its pose in `absolutePose` with this option on.
    parameters.parameters.odometry.useVps = true;
    // Set for the whole table, although only the XYZIRT row expects times shifted by it.
    parameters.parameters.odometry.lidarTimeOffsetSeconds = 0.5;
    // The last argument leaves initialisation poses off; the next test covers both settings.
    auto reader = odometry::createInputJsonl(folder, &parameters, false);

    for (const Row &row : table) {
        // Adds the JSON line to the failure messages, since the assertions below are shared by all
        // rows.
        SCOPED_TRACE(row.text);
        InputLine line;
        // A used record is cleared first.
        line.frameNumber = 99;
        // Left over on purpose: if `read` did not clear the record, `accelerometer` would show up
        // in rows that do not expect it, and 99 would fail the frame number check.
        line.accelerometer = tervalo::Vector3d{};
        // Captured separately for each row so that a warning is tied to the line that caused it.
        // The capture must be ended before the next row starts another one.
        testing::internal::CaptureStderr();
        bool more = false;
        if (row.error.empty()) {
            more = reader->read(line);
        } else {
            expectError(row, [&] { reader->read(line); });
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        // Silence is checked too, which is how the rows show that a repeated warning is not
        // printed again.
        if (row.warning.empty()) {
            EXPECT_EQ(printed, "");
        } else if (row.warning[0] == '~') {
            EXPECT_NE(printed.find(row.warning.substr(1)), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed.rfind(row.warning, 0), 0u) << printed;
        }
        // After an exception the contents of the record are not examined. What counts is that the
        // next row reads normally, so the reader must have moved past the failed line.
        if (!row.error.empty()) continue;
        // Fatal, because data that ends early would make every later row fail as well.
        ASSERT_TRUE(more);
        EXPECT_EQ(presentInputs(line), row.present);
        EXPECT_DOUBLE_EQ(line.time, row.time);
        // A line with both a sensor and `frames` yields only the sensor, so its `number` must not
        // reach the record either.
        if (!line.frames) {
            EXPECT_EQ(line.frameNumber, -1);
        }
        // An empty std::function throws when called, so rows without a check are skipped here.
        if (row.check) row.check(line);
    }
    InputLine line;
    // Asked twice to show that the end of the data is a lasting state and not an error on the
    // second call.
    EXPECT_FALSE(reader->read(line));
    EXPECT_FALSE(reader->read(line));

    // A restart reads the data again from its first line.
    reader->restart();
    // The first lines include unusable ones that may print warnings again. The output is captured
    // only to keep it out of the test log.
    testing::internal::CaptureStderr();
    // Six reads reach the gyroscope row: the version line, the four unusable lines and then that
    // row. Each of them returns true, even without a usable input.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(reader->read(line));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(line.gyroscope);
    expectVector(*line.gyroscope, 0.01, -0.02, 0.5);
}

// One line holds both a global pose and a gyroscope sample, so the flag given at creation decides
// which of the two the record carries.
TEST(JsonlReader, InitialisationPosesOnlyWhenAsked) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    test::writeTextFile(
        folder + "/data.jsonl",
        R"({"time":5.0,"globalPose":{"coordinates":{"latitude":60.0,"longitude":25.0,"altitude":10.0},"orientation":{"x":0,"y":0,"z":0,"w":1},"velocity":{"x":1,"y":2,"z":3},"enuPositionCovariance":[[2,0,0],[0,2,0],[0,0,2]]},"sensor":{"type":"gyroscope","values":[1,2,3]}})"
        "\n");
    CommandLineParameters parameters;

    auto withPoses = odometry::createInputJsonl(folder, &parameters, true);
    InputLine line;
    ASSERT_TRUE(withPoses->read(line));
    // With the flag on, the pose takes the whole line and the gyroscope sample is not reported.
    EXPECT_EQ(presentInputs(line), "initialisationPose");
    // Refers into `line`, so the checks through it must come before `line` is read into again.
    const InputLine::InitialisationPose &pose = *line.initialisationPose;
    EXPECT_EQ(pose.time, 5.0);
    EXPECT_EQ(pose.latitude, 60.0);
    EXPECT_EQ(pose.altitude, 10.0);
    expectVector(*pose.velocity, 1, 2, 3);
    expectQuaternion(*pose.orientation, 0, 0, 0, 1);
    EXPECT_EQ(pose.positionCovariance, diagonal(2, 2, 2));
    // The line has no velocity covariance, so the identity is expected, while the position
    // covariance comes from the data.
    EXPECT_EQ(pose.velocityCovariance, diagonal(1, 1, 1));

    // With the flag off, the same line gives only the sensor sample.
    auto withoutPoses = odometry::createInputJsonl(folder, &parameters, false);
    ASSERT_TRUE(withoutPoses->read(line));
    EXPECT_EQ(presentInputs(line), "gyroscope");
}

// Covers a normal estimate, too few frames, no frames at all, a frames line without a time, and
// frame numbers that stand still.
TEST(JsonlReader, EstimatesTheFrameRateFromFramesLines) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    CommandLineParameters parameters;
    // Overwrites data.jsonl and opens a new reader on every call, so no estimate depends on an
    // earlier one.
    auto estimate = [&](const std::string &data, double &fps) {
        test::writeTextFile(folder + "/data.jsonl", data);
        return odometry::createInputJsonl(folder, &parameters, false)->estimateFps(fps);
    };

    // Frames 1..31 at 0.0, 0.033, ..., 0.99: lines 2 and 31 give round(29 / 0.957).
    std::string data;
    for (int n = 1; n <= 31; ++n) {
        // The frames array may be empty: the estimate needs only the number and the time.
        data += nlohmann::json{{"frames", nlohmann::json::array()},
                               {"number", n},
                               {"time", (n - 1) * 0.033}}
                    .dump() +
                "\n";
        // Other lines, also ones that mention frames, are not counted.
        data += R"({"time":0.5,"sensor":{"type":"gyroscope","values":[0,0,0]},"note":"frames"})"
                "\n";
        // Broken JSON that begins like a frames line. It must neither count as a frame nor stop
        // the estimate.
        data += R"({"frames" )"
                "\n";
    }
    double fps = 0;
    EXPECT_TRUE(estimate(data, fps));
    // 29 / 0.957 is about 30.3, and the rounded value is compared exactly.
    EXPECT_EQ(fps, 30);

    // Two frames are too few for a rate, even though 0.1 s apart would suggest 10 per second.
    const std::string two = R"({"frames":[],"number":0,"time":0.0})"
                            "\n"
                            R"({"frames":[],"number":1,"time":0.1})"
                            "\n";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(estimate(two, fps));
    // `fps` held 30 from the call above, so -1 shows that a failed estimate overwrites it.
    EXPECT_EQ(fps, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // With no frames line at all the estimate fails with a warning, unlike the silent failure for
    // too few frames.
    EXPECT_FALSE(estimate(R"({"time":1,"sensor":{"type":"gyroscope","values":[0,0,0]}})"
                          "\n",
                          fps));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: No frame data found in data.jsonl.\n");

    // A missing time raises an exception instead of merely giving no rate.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  estimate(R"({"frames":[],"number":0,"time":0.0})"
                           "\n"
                           R"({"frames":[],"number":1})"
                           "\n",
                           fps);
              }),
              "Tervalo error: `frames` line does not contain field `time`.");
    // Numbers that do not increase give no rate.
    EXPECT_FALSE(estimate(two + R"({"frames":[],"number":1,"time":0.2})"
                                "\n",
                          fps));
}

TEST(JsonlReader, FindsVideosAndReportsItsPaths) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    CommandLineParameters parameters;
    // Has to run while the folder is still empty, because creating the reader must fail when
    // data.jsonl does not exist.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { odometry::createInputJsonl(folder, &parameters, false); }),
              "Tervalo error: Could not open " + folder + "/data.jsonl.");

    // An empty data file is enough to create a reader; with no video beside it the count is 0.
    test::writeTextFile(folder + "/data.jsonl", "");
    EXPECT_EQ(odometry::createInputJsonl(folder, &parameters, false)->videoCount(), 0);

    // Camera 0 uses `data`, camera 1 `data2` and so on. `data3` is left out on purpose, so `data4`
    // lies beyond the gap and is not counted. Two extensions show that they may be mixed.
    for (const char *name : {"data.mp4", "data2.mkv", "data4.mp4"})
        test::writeTextFile(folder + "/" + name, "");
    // The trailing slash must not appear twice in the paths checked below.
    auto reader = odometry::createInputJsonl(folder + "/", &parameters, false);
    // Counted up to the first camera without video.
    EXPECT_EQ(reader->videoCount(), 2);
    EXPECT_EQ(reader->dataPath(), folder + "/data.jsonl");
    // Starts as true so that the later check proves `videoPath` has set it.
    bool isImageFolder = true;
    // Indexes start at 0, so camera 1 is `data2`, returned with the extension that was found.
    EXPECT_EQ(reader->videoPath(1, isImageFolder), folder + "/data2.mkv");
    EXPECT_FALSE(isImageFolder);
    EXPECT_EQ(reader->videoPath(2, isImageFolder), "");
}

} // namespace
