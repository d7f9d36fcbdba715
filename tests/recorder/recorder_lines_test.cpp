/*
 * Checks what a recorder writes to its JSONL file, and which side files and messages go with it.
 * One long test drives a single recorder through a table of calls and compares the whole file with
 * the expected lines; frame numbers and the video state of a camera carry over between calls, so
 * the order of that table matters. The other tests cover colour format names, reopening a folder,
 * a folder that cannot be made and calls from several threads. Files are read back only after the
 * recorder is destroyed, when its queued lines have been written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/output.hpp"
#include "config/parameters.hpp"
#include "recorder/color_format.hpp"
#include "recorder/recorder.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using recorder::Recorder;
using tervalo::ColorFormat;

// A file that cannot be opened gives an empty vector, so a missing recording shows up as a wrong
// line count. An unterminated last line is returned like any other, so a missing final newline
// goes unnoticed here.
std::vector<std::string> readLines(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

// Raw video keeps these tests free of ffmpeg.
odometry::Parameters rawVideoParameters() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawVideo = true;
    // A VPS call with camera index -1 falls back on this index, hence cameraInd 2 in the default
    // camera case. The other VPS cases pass 0 and 1, which keeps the fallback apart from an index
    // that was given.
    parameters.odometry.vpsDefaultCameraIndex = 2;
    return parameters;
}

const tervalo::Matrix3d IDENTITY = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One call and its expected output. Empty lines mean that the call must add nothing to the file;
// several mean that one call writes them all, as when a droppedFrame line precedes its frame line.
struct LineCase {
    std::string what;
    std::function<void(Recorder &)> call;
    std::vector<std::string> lines;  // what the call writes, in order
};

// Inserting or moving a frame case shifts the numbers of all frame cases after it, and with them
// the name of the descriptor file. Frame lines run from number 0 to 16; sensor, pose and
// droppedFrame lines use up no number.
TEST(RecorderLines, GoldenLines) {
    test::TemporaryDirectory directory;
    const std::string folder = (directory.path() / "rec").string();

    // Images: big enough for any format of any camera in these calls.
    const std::vector<std::uint8_t> image(64 * 48 * 4, 7);
    // The largest image passed is 64 x 48 RGBA, which is 64 * 48 * 4 = 12288 bytes and fills the
    // buffer exactly. A case with a larger frame needs a larger buffer.
    const std::uint8_t *pixels = image.data();
    // 0.1f has no exact binary form and is widened to double on writing, hence 0.10000000149011612
    // in the expected lines; 2.5 is exact and stays short.
    const tervalo::MonocularFeature feature{7, 0.1f, 2.5f};
    const tervalo::MonocularFeature featureB{1, 1.0f, 2.0f};
    const tervalo::StereoFeature stereo{4, 1.0f, 2.0f, 3.0f, 4.0f};
    const recorder::Intrinsics intrinsics{100, 101, 32, 24};

    std::vector<tervalo::FreakDescriptorRecord> descriptors(3);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        descriptors[i].descriptor.fill(static_cast<std::uint8_t>(i + 1));
        descriptors[i].x = 1.5f;
        // Neither this value nor the next fits an unsigned byte, which shows how the file narrows
        // them: -1 leaves 255, and 300 = 256 + 44 leaves 44.
        descriptors[i].marker = -1;
        descriptors[i].scale = 300;
    }
    const tervalo::FreakDescriptorList descriptorList{descriptors.data(), descriptors.size()};

    auto output = std::make_shared<api::InternalAPI::Output>();
    output->pose.time = 2.25;
    output->tag = 3;
    // Taken from the object instead of being spelled out, so the VIO case checks that the recorder
    // passes this text on unchanged, not what the text looks like.
    const std::string outputJson = output->asJson();

    // The expected text follows the JSON library: keys in alphabetical order, no spaces, whole
    // doubles with a trailing .0, null for NaN and infinity, while -0.0 keeps its sign. Text given
    // to recordJsonString differs: on one line it is written as it came, spaces included, but
    // spread over three lines it comes out compact, since a recording holds one object per line. A
    // variance of -1 in a VPS match leaves out the variances key.
    const std::vector<LineCase> cases = {
        {"gyroscope at time 0", [](Recorder &r) { r.recordGyro(0.0, {0, 0, 0}); },
         {R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":0.0})"}},
        {"gyroscope", [](Recorder &r) { r.recordGyro(12.5, {0.01, -0.02, 0.5}); },
         {R"({"sensor":{"type":"gyroscope","values":[0.01,-0.02,0.5]},"time":12.5})"}},
        {"accelerometer, integral time", [](Recorder &r) { r.recordAcc(3, {1, 2, 3}); },
         {R"({"sensor":{"type":"accelerometer","values":[1.0,2.0,3.0]},"time":3.0})"}},
        {"magnetometer, small time", [](Recorder &r) { r.recordMagnetometer(1e-05, {-0.5, 0, 2}); },
         {R"({"sensor":{"type":"magnetometer","values":[-0.5,0.0,2.0]},"time":1e-05})"}},
        {"altitude widened from float, large time", [](Recorder &r) { r.recordAltitude(2e15, 1.1f); },
         {R"({"sensor":{"type":"altitude","values":[1.100000023841858]},"time":2e+15})"}},
        {"heading", [](Recorder &r) { r.recordHeading(0.0001, 90.5f); },
         {R"({"sensor":{"type":"heading","values":[90.5]},"time":0.0001})"}},
        {"speed", [](Recorder &r) { r.recordSpeed(12.5, 1.5, 0.25); },
         {R"({"sensor":{"type":"speed","values":[1.5],"variance":0.25},"time":12.5})"}},
        {"non-finite values", [](Recorder &r) { r.recordAcc(1, {NaN, INF, -0.0}); },
         {R"({"sensor":{"type":"accelerometer","values":[null,null,-0.0]},"time":1.0})"}},
        {"barometer with temperature", [](Recorder &r) { r.recordBarometer(12.5, 990.5, 293.5); },
         {R"({"barometer":{"pressureHectopascals":990.5,"temperatureKelvins":293.5},"time":12.5})"}},
        {"barometer without temperature", [](Recorder &r) { r.recordBarometer(13, 990.5, {}); },
         {R"({"barometer":{"pressureHectopascals":990.5},"time":13.0})"}},
        {"world magnetic field", [](Recorder &r) { r.recordWorldMagneticField(1, {1, 0, -1}); },
         {R"({"time":1.0,"worldMagneticField":{"vector":[1.0,0.0,-1.0]}})"}},
        {"VPS with WGS points and variances",
         [](Recorder &r) { r.recordVps(12.5, std::vector<tervalo::CameraRayToWgsMatch>{{{0, 0, 1}, {60.25, 24.5, 12}, 0.5}}, 1); },
         {R"({"time":12.5,"vps":{"cameraInd":1,"latLonAlt":[[60.25,24.5,12.0]],"rays":[[0.0,0.0,1.0]],"variances":[0.5]}})"}},
        {"VPS 3-D without variances, default camera",
         [](Recorder &r) { r.recordVps(13, std::vector<tervalo::CameraRayTo3DMatch>{{{1, 0, 0}, {1, 2, 3}, -1}}, -1); },
         {R"({"time":13.0,"vps":{"cameraInd":2,"points":[[1.0,2.0,3.0]],"rays":[[1.0,0.0,0.0]]}})"}},
        {"VPS without matches",
         [](Recorder &r) { r.recordVps(14, std::vector<tervalo::CameraRayTo3DMatch>{}, 0); },
         {R"({"time":14.0,"vps":{"cameraInd":0,"points":[],"rays":[]}})"}},
        {"external velocity", [](Recorder &r) { r.recordVelocity(12.5, {1, 2, 3}, IDENTITY); },
         {R"({"externalVelocity":{"velocity":{"x":1.0,"y":2.0,"z":3.0},"velocityCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},"time":12.5})"}},
        {"GNSS pose without orientation",
         [](Recorder &r) {
             // With its type left at the default the pose is named gps, and with its orientation
             // left at the default neither enuOrientation nor the variance is written.
             tervalo::InputGlobalPose pose;
             pose.time = 12.5;
             pose.coordinates = {60.25, 24.5, 12};
             pose.enuPositionCovariance = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 4}}};
             r.recordGlobalPose(pose);
         },
         {R"({"pose":{"altitude":12.0,"enuPositionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,4.0]],"latitude":60.25,"longitude":24.5,"name":"gps"},"time":12.5})"}},
        {"ground-truth pose with orientation",
         [](Recorder &r) {
             tervalo::InputGlobalPose pose;
             pose.time = 1;
             // The braces list x, y, z, w: the 1 comes out as w, which makes this the identity
             // rotation.
             pose.enuOrientation = {0, 0, 0, 1};
             pose.enuOrientationVariance = 0.01;
             // Type 2 is written as groundTruth. The covariance is not set in this case, yet it
             // appears as a zero matrix, unlike an unset orientation, which is left out.
             pose.type = 2;
             r.recordGlobalPose(pose);
         },
         {R"({"pose":{"altitude":0.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"enuOrientationVariance":0.01,"enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],"latitude":0.0,"longitude":0.0,"name":"groundTruth"},"time":1.0})"}},
        {"global pose of an unknown kind writes nothing",
         [](Recorder &r) {
             tervalo::InputGlobalPose pose;
             // No pose name belongs to type 7, so the whole line is given up and only a warning
             // remains, which is checked after the run.
             pose.type = 7;
             r.recordGlobalPose(pose);
         },
         {}},
        {"named pose",
         [](Recorder &r) { r.recordPose("tag", {12.5, {1, 2, 0.5}, {0, 0, 0, 1}}); },
         {R"({"pose":{"name":"tag","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":0.5}},"time":12.5})"}},
        {"named WGS pose",
         [](Recorder &r) { r.recordPoseWgs("gps", 3, {60, 24, 10}, {0, 0, 0, 1}); },
         {R"({"pose":{"altitude":10.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"latitude":60.0,"longitude":24.0,"name":"gps"},"time":3.0})"}},
        {"external pose",
         [](Recorder &r) { r.recordExternalPose({4, {1, 2, 3}, {0, 0, 0, 1}}, IDENTITY, -1); },
         {R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":-1.0,"position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},"time":4.0})"}},
        {"trigger",
         [](Recorder &r) { r.recordJson({{"time", 12.5}, {"trigger", {{"tag", 3}}}}); },
         {R"({"time":12.5,"trigger":{"tag":3}})"}},
        {"JSON text on one line", [](Recorder &r) { r.recordJsonString(R"({"time": 1.5})"); },
         {R"({"time": 1.5})"}},
        {"JSON text ending in its newline", [](Recorder &r) { r.recordJsonString("{\"time\": 1.5}\n"); },
         {R"({"time": 1.5})"}},
        {"JSON text on three lines", [](Recorder &r) { r.recordJsonString("{\n\"time\":\n 1.5}"); },
         {R"({"time":1.5})"}},
        {"text that is not JSON writes nothing", [](Recorder &r) { r.recordJsonString("{\"time\": "); },
         {}},
        {"VIO output", [&](Recorder &r) { r.recordVioOutput(output); }, {outputJson}},

        // Frame lines, numbered from 0.
        {"mono frame",
         [&](Recorder &r) { r.recordMonoFrame(1.5, 64, 48, pixels, nullptr, ColorFormat::GRAY, 30); },
         {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":48,"width":64}],"number":0,"time":1.5})"}},
        {"mono frame with intrinsics",
         [&](Recorder &r) { r.recordMonoFrame(1.6, 64, 48, pixels, &intrinsics, ColorFormat::GRAY, 30); },
         {R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,"principalPointX":32.0,"principalPointY":24.0},"colorFormat":"gray","height":48,"width":64}],"number":1,"time":1.6})"}},
        {"later mono frame keeps no earlier keys",
         [&](Recorder &r) { r.recordMonoFrame(1.7, 64, 48, nullptr, nullptr, ColorFormat::GRAY, 30); },
         {R"({"frames":[{"cameraInd":0,"height":48,"missingBitmap":true,"width":64}],"number":2,"time":1.7})"}},
        {"mono features without features",
         [](Recorder &r) { r.recordMonoFeatures(2, 64, 48, nullptr, 0); },
         {R"({"frames":[{"cameraInd":0,"features":[],"height":48,"missingBitmap":true,"width":64}],"number":3,"time":2.0})"}},
        {"mono frame with a feature",
         [&](Recorder &r) { r.recordMonoFrame(2.5, 64, 48, &feature, 1, pixels, nullptr, ColorFormat::GRAY, 30); },
         {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","features":[{"id":7,"point":[0.10000000149011612,2.5]}],"height":48,"width":64}],"number":4,"time":2.5})"}},
        {"stereo features",
         [&](Recorder &r) { r.recordStereoFeatures(3, 64, 48, &stereo, 1); },
         {R"({"frames":[{"cameraInd":0,"features":[{"id":4,"point":[1.0,2.0]}],"height":48,"missingBitmap":true,"width":64},{"cameraInd":1,"features":[{"id":4,"point":[3.0,4.0]}],"height":48,"missingBitmap":true,"width":64}],"number":5,"time":3.0})"}},
        {"stereo frame with only the first image",
         [&](Recorder &r) { r.recordStereoFrame(5, 64, 48, pixels, nullptr, &intrinsics, nullptr, ColorFormat::GRAY, 30); },
         {R"({"droppedFrame":true,"time":5.0})",
          R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,"principalPointX":32.0,"principalPointY":24.0},"colorFormat":"gray","height":48,"number":0,"width":64},{"cameraInd":1,"height":48,"missingBitmap":true,"number":0,"width":64}],"number":6,"time":5.0})"}},
        {"stereo depth with two colour images (RGBA named rgb)",
         [&](Recorder &r) {
             // Two kinds of number meet in this line. The depth entry repeats the frame number, 7,
             // while a colour entry counts within its own camera: camera 1 had number 0 in the
             // stereo frame and gets 1, camera 2 is new and starts at 0.
             r.recordDepthFeatureFrame(6, 64, 48, &featureB, 1, pixels, ColorFormat::GRAY16, pixels, pixels,
                                       ColorFormat::RGBA, 0.001, 30);
         },
         // Camera 0 already records grey video: the depth image is refused.
         {R"({"droppedFrame":true,"time":6.0})",
          R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[{"id":1,"point":[1.0,2.0]}],"hasDepth":true,"height":48,"missingBitmap":true,"number":7,"type":"depth","width":64},{"cameraInd":1,"colorFormat":"rgb","height":48,"number":1,"width":64},{"cameraInd":2,"colorFormat":"rgb","height":48,"number":0,"width":64}],"number":7,"time":6.0})"}},
        {"stereo depth without depth or colour",
         [](Recorder &r) {
             // A null depth image gives hasDepth false and no droppedFrame line here, and the
             // entry's format becomes none although GRAY16 is passed. The frame still uses up
             // number 8.
             r.recordDepthFeatureFrame(7, 64, 48, nullptr, 0, nullptr, ColorFormat::GRAY16, nullptr, nullptr,
                                       ColorFormat::NONE, 1.0, 30);
         },
         {R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,"features":[],"hasDepth":false,"height":48,"number":8,"type":"depth","width":64}],"number":8,"time":7.0})"}},
        {"unaligned stereo depth",
         [&](Recorder &r) {
             r.recordUnalignedStereoDepth(8, 64, 48, nullptr, 0, 32, 24, pixels, ColorFormat::GRAY16, 0.001,
                                          pixels, ColorFormat::RGBA, 30);
         },
         // Camera 0 already records grey video: the depth image is refused.
         {R"({"droppedFrame":true,"time":8.0})",
          R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":24,"depthScale":0.001,"depthWidth":32,"features":[],"hasDepth":true,"height":48,"missingBitmap":true,"number":9,"type":"depth","width":64},{"cameraInd":1,"colorFormat":"rgb","height":48,"number":2,"width":64}],"number":9,"time":8.0})"}},
        {"RGB-D with only its colour image",
         [&](Recorder &r) {
             // Unlike the case without depth or colour above, the null depth image here keeps
             // hasDepth true and is marked missingBitmap after a droppedFrame line. The depth
             // entry is camera 1 and has 32 x 24 as its plain width and height, where the
             // unaligned stereo case uses depthWidth and depthHeight.
             r.recordRGBDFrameMaybeAligned(9, 64, 48, 32, 24, pixels, nullptr, ColorFormat::GRAY,
                                           ColorFormat::GRAY16, 0.001, 30, false);
         },
         {R"({"droppedFrame":true,"time":9.0})",
          R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":48,"width":64},{"aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"features":[],"hasDepth":true,"height":24,"missingBitmap":true,"number":10,"type":"depth","width":32}],"number":10,"time":9.0})"}},
        {"stereo depth pair",
         [&](Recorder &r) {
             // One call writes two frame lines with the same time and the numbers 11 and 12. The
             // second set goes to cameras 3 to 5, which have no video yet, so its depth image is
             // accepted and its colour entries start at 0; only the first set causes a
             // droppedFrame line.
             r.recordDepthFeatureFramePair(10, 64, 48, &featureB, nullptr, 1, 0, pixels, pixels, ColorFormat::GRAY16,
                                           pixels, pixels, pixels, pixels, ColorFormat::RGBA, 0.5, 30);
         },
         // Camera 0 already records grey video: the depth image is refused.
         {R"({"droppedFrame":true,"time":10.0})",
          R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.5,"features":[{"id":1,"point":[1.0,2.0]}],"hasDepth":true,"height":48,"missingBitmap":true,"number":11,"type":"depth","width":64},{"cameraInd":1,"colorFormat":"rgb","height":48,"number":3,"width":64},{"cameraInd":2,"colorFormat":"rgb","height":48,"number":1,"width":64}],"number":11,"time":10.0})",
          R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"gray16","depthScale":0.5,"features":[],"hasDepth":true,"height":48,"number":12,"type":"depth","width":64},{"cameraInd":4,"colorFormat":"rgb","height":48,"number":0,"width":64},{"cameraInd":5,"colorFormat":"rgb","height":48,"number":0,"width":64}],"number":12,"time":10.0})"}},
        {"frame set with features, descriptors and a missing depth frame",
         [&](Recorder &r) {
             tervalo::InputFrameSetEntry frames[2];
             frames[0].data = pixels;
             frames[0].width = 64;
             frames[0].height = 48;
             frames[0].colorFormat = ColorFormat::GRAY;
             frames[0].exposureTimeSeconds = 0.01f;
             frames[0].gain = 2;
             frames[0].features = &feature;
             frames[0].featureCount = 1;
             // The descriptors go to a file of their own and the line holds just its path, named
             // after frame number 13 padded to eight digits. The type set next has to match what
             // this pointer refers to.
             frames[0].extraData = &descriptorList;
             frames[0].extraDataType = tervalo::EXTRA_DATA_FREAK_DESCRIPTORS;
             // No data is set for this entry, so it is written with missingBitmap true, without a
             // droppedFrame line. The first entry then carries missingBitmap false, whereas the
             // next case, whose only image is recorded, has no such key.
             frames[1].width = 32;
             frames[1].height = 24;
             frames[1].hasDepth = true;
             r.recordFrameSet({frames, 2, 11.0, 0}, 30);
         },
         {R"({"frames":[{"cameraInd":0,"descriptorPath":"freak1/00000013.bin","exposureTimeSeconds":0.009999999776482582,"features":[{"id":7,"point":[0.10000000149011612,2.5]}],"gain":2.0,"height":48,"missingBitmap":false,"width":64},{"cameraInd":1,"depthScale":1.0,"hasDepth":true,"height":24,"missingBitmap":true,"width":32}],"number":13,"time":11.0})"}},
        {"frame set of one recorded frame",
         [&](Recorder &r) {
             // Time 2.0 lies before the 11.0 of the previous frame. The line is written all the
             // same and takes number 14, so numbering follows the order of calls, not time.
             tervalo::InputFrameSetEntry frame;
             frame.data = pixels;
             frame.width = 64;
             frame.height = 48;
             frame.colorFormat = ColorFormat::GRAY;
             r.recordFrameSet({&frame, 1, 2.0, 0}, 30);
         },
         {R"({"frames":[{"cameraInd":0,"height":48,"width":64}],"number":14,"time":2.0})"}},
        {"empty frame set", [](Recorder &r) { r.recordFrameSet({nullptr, 0, 12.0, 0}, 30); },
         {R"({"frames":[],"number":15,"time":12.0})"}},
        {"encoded frame without its size",
         [&](Recorder &r) {
             // dataSize is left unset, and the length of encoded data does not follow from width,
             // height and format. The image is therefore dropped with a warning, but the frame
             // line is still written and uses up number 16.
             tervalo::InputFrameSetEntry frame;
             frame.data = pixels;
             frame.width = 64;
             frame.height = 48;
             frame.colorFormat = ColorFormat::ENCODED_H264;
             r.recordFrameSet({&frame, 1, 13.0, 0}, 30);
         },
         {R"({"droppedFrame":true,"time":13.0})",
          R"({"frames":[{"cameraInd":0,"height":48,"missingBitmap":true,"width":64}],"number":16,"time":13.0})"}},
    };

    // The header line comes before anything a case writes. origin runs parallel to expected and
    // names the case behind each line, so the two must grow together.
    std::vector<std::string> expected = {R"({"sdkVersion":"1.53.1","version":"1.0.0"})"};
    std::vector<std::string> origin = {"header"};
    // Capturing starts before the recorder is built and ends after the block has destroyed it, so
    // messages from its start, its calls and its shutdown are all included.
    testing::internal::CaptureStderr();
    {
        std::unique_ptr<Recorder> recorder = Recorder::build(folder, rawVideoParameters(), "data.jsonl");
        for (const LineCase &c : cases) {
            c.call(*recorder);
            for (const std::string &line : c.lines) {
                expected.push_back(line);
                origin.push_back(c.what);
            }
        }
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    const std::vector<std::string> written = readLines(std::filesystem::path(folder) / "data.jsonl");
    // The shorter length bounds the loop, so a missing or extra line cannot lead past the end of
    // either vector; the count is checked separately. Such a line shifts all that follow, so look
    // at the first mismatch reported.
    for (std::size_t i = 0; i < std::min(written.size(), expected.size()); ++i) {
        EXPECT_EQ(written[i], expected[i]) << "line " << i << ": " << origin[i];
    }
    EXPECT_EQ(written.size(), expected.size());

    // The two lines that could not be made are reported, one line each.
    EXPECT_NE(errors.find("Tervalo WARN: A recording line was not written: Tervalo error: Unknown pose "
                          "type 7 in recording\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Tervalo WARN: A recording line was not written: [json.exception.parse_error"),
              std::string::npos)
        << errors;
    // Unlike in the two cases above, the frame line itself is written here and only the video data
    // is refused.
    EXPECT_NE(errors.find("Tervalo WARN: Data is encoded video, yet dataSize is zero, cannot record video!"),
              std::string::npos);

    // The descriptor file: 78-byte records, the marker and the level cut to their lowest byte.
    const std::string descriptorFile = test::readFileText(std::filesystem::path(folder) / "freak1" / "00000013.bin");
    ASSERT_EQ(descriptorFile.size(), 3u * 78u);
    for (std::size_t i = 0; i < 3; ++i) {
        // A record holds 64 descriptor bytes, the float x at byte 64, the marker at 76 and the
        // level at 77; bytes 68 to 75 are not compared here.
        const std::string record = descriptorFile.substr(78 * i, 78);
        EXPECT_EQ(record.substr(0, 64), std::string(64, static_cast<char>(i + 1)));
        float x;
        // Copied bytewise because a position inside a string need not be aligned for a float.
        std::memcpy(&x, record.data() + 64, 4);
        EXPECT_EQ(x, 1.5f);
        EXPECT_EQ(static_cast<std::uint8_t>(record[76]), 255);
        EXPECT_EQ(static_cast<std::uint8_t>(record[77]), 44);
    }
}

TEST(RecorderLines, ColorFormatNames) {
    const std::vector<std::pair<ColorFormat, std::string>> named = {
        {ColorFormat::NONE, "none"},     {ColorFormat::GRAY, "gray"},
        {ColorFormat::RGB, "rgb"},       {ColorFormat::RGBA, "rgba"},
        {ColorFormat::RGBA_VARIANT, "rgba"}, {ColorFormat::GRAY16, "gray16"},
        {ColorFormat::ENCODED_H264, "encoded_h264"}};
    for (const auto &[format, name] : named) EXPECT_EQ(recorder::colorFormatToString(format), name);
    // The round trip goes from name to format and back. Started from a format it could lose
    // information, as rgba stands for both RGBA and RGBA_VARIANT.
    for (const char *name : {"none", "gray", "rgb", "rgba", "gray16"}) {
        EXPECT_EQ(recorder::colorFormatToString(recorder::colorFormatFromString(name)), name);
    }
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { recorder::colorFormatToString(ColorFormat::BGR); }),
              "Tervalo error: BGR(A) color formats should not be used in JSONL");
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [] { recorder::colorFormatToString(ColorFormat::GRAY_FLOAT32); }),
              "Tervalo error: Unsupported recorder color format 8");
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [] { recorder::colorFormatToString(static_cast<ColorFormat>(11)); }),
              "Tervalo error: Unsupported recorder color format 11");
    // encoded_h264 can be written but is not accepted when read, and RGB fails because upper and
    // lower case are told apart.
    for (const char *name : {"encoded_h264", "RGB"}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { recorder::colorFormatFromString(name); }),
                  std::string("Tervalo error: Unsupported recorder color format ") + name);
    }
}

TEST(RecorderLines, FolderCopiesAndReopening) {
    test::TemporaryDirectory directory;
    // Neither a nor b exists yet, so the recorder has to create the whole path.
    const std::filesystem::path folder = directory.path() / "a" / "b";
    {
        auto first = Recorder::build(folder.string(), rawVideoParameters(), "data.jsonl");
        first->recordCalibrationJson("abc");
        first->recordConfigurationYaml("x: 1");
        first->recordAcc(1, {});
    }
    {
        // The block above has destroyed the first recorder, so its files are complete before the
        // folder is used again. Side files are replaced only when written anew: calibration.json
        // goes from abc to def, while vio_config.yaml keeps the first recorder's text. A newline
        // is added to each text.
        auto second = Recorder::build(folder.string(), rawVideoParameters(), "data.jsonl");
        second->recordConfigurationJson("{}");
        second->recordCalibration("def");
        second->recordAcc(2, {});
    }
    EXPECT_EQ(test::readFileText(folder / "calibration.json"), "def\n");
    EXPECT_EQ(test::readFileText(folder / "vio_config.yaml"), "x: 1\n");
    EXPECT_EQ(test::readFileText(folder / "configuration.json"), "{}\n");
    // Only the second recorder's header and lines remain.
    EXPECT_EQ(readLines(folder / "data.jsonl"),
              (std::vector<std::string>{R"({"sdkVersion":"1.53.1","version":"1.0.0"})",
                                        R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]},"time":2.0})"}));
}

TEST(RecorderLines, UnwritableFolderIsReportedOnce) {
    test::TemporaryDirectory directory;
    const fs::path blocker = directory.path() / "file";
    // The temporary stream closes at the end of this statement and leaves a regular file, under
    // which no directory rec can be made.
    std::ofstream(blocker) << "x";
    const std::string folder = (blocker / "rec").string();
    testing::internal::CaptureStderr();
    {
        // build still returns a recorder that can be called, and the calls after it must do
        // nothing without a message of their own. Comparing the whole captured text makes a second
        // message fail the test.
        auto recorder = Recorder::build(folder, rawVideoParameters(), "data.jsonl");
        recorder->recordAcc(1, {});
        recorder->recordJsonString("{}");
        recorder->recordCalibration("abc");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tervalo ERROR: Couldn't open file in " + folder + "\n");
}

TEST(RecorderLines, ConcurrentCallersKeepTheirOrder) {
    test::TemporaryDirectory directory;
    constexpr int THREADS = 4;
    constexpr int LINES = 2500;
    {
        auto recorder = Recorder::build(directory.path().string(), rawVideoParameters(), "data.jsonl");
        std::vector<std::thread> threads;
        for (int k = 0; k < THREADS; ++k) {
            // k is captured by value because the loop changes it while threads run. The recorder
            // is captured by reference, which holds because the threads are joined before its
            // scope ends. Each line carries k as its first value and i as its time, so its origin
            // can be told afterwards.
            threads.emplace_back([&recorder, k] {
                for (int i = 0; i < LINES; ++i) recorder->recordAcc(i, {static_cast<double>(k), 0, 0});
            });
        }
        for (std::thread &thread : threads) thread.join();
        // Destroyed at once: every queued line must still be written.
    }
    const std::vector<std::string> lines = readLines(directory.path() / "data.jsonl");
    // 4 * 2500 lines and the header make 10001.
    ASSERT_EQ(lines.size(), 1u + THREADS * LINES);
    std::vector<int> next(THREADS, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Parsing throws if the text of two callers was mixed within one line. The loop starts at
        // 1 to pass over the header.
        nlohmann::json line = nlohmann::json::parse(lines[i]);
        int k = static_cast<int>(line["sensor"]["values"][0].get<double>());
        ASSERT_GE(k, 0);
        ASSERT_LT(k, THREADS);
        // Lines of different threads may alternate in any way. next[k] is the time that the next
        // line of thread k must have, so a lost, repeated or swapped line within a thread fails
        // here.
        ASSERT_EQ(line["time"].get<double>(), next[k]) << "thread " << k << " out of order";
        ++next[k];
    }
    EXPECT_EQ(next, std::vector<int>(THREADS, LINES));
}

} // namespace
