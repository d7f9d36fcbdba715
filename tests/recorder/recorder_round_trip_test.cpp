// A recording-only session writes a folder that the replay's readers give
// back: every data.jsonl line equal to what was fed, in call order, and the
// video frames exactly (raw video, lossless depth, PNG sequences) or within
// the codec's tolerance.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/command_line_parameters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/input_line.hpp"
#include "replay/video_input.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/bitmap.hpp"

namespace {

using tervalo::ColorFormat;

// Fixture that gives every test its own temporary directory and one CommandLineParameters object,
// which readLines passes to the JSONL reader. Its members depend on one another, so their
// declaration order is part of the set-up.
class RecorderRoundTrip : public ::testing::Test {
protected:
    // The parameter record reads ../data/cmd.json: run where there is none.
    test::TemporaryDirectory directory;
    // Takes its path from directory, so it has to stay declared after it, and before parameters,
    // whose constructor must already run in this folder. Destruction goes the other way round, so
    // the temporary directory outlives both.
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
    CommandLineParameters parameters{0, nullptr};

    // Joins the path and creates nothing: the folder appears when a session or writeRecording
    // writes to it. Each test uses its own name below the temporary directory.
    std::string folder(const std::string &name) const {
        return (directory.path() / name).string();
    }

    // Reads until the reader reports the end and returns copies, so the result outlives the
    // reader.
    std::vector<odometry::InputLine> readLines(const std::string &path) {
        std::unique_ptr<odometry::InputI> input =
            odometry::createInputJsonl(path, &parameters, false);
        std::vector<odometry::InputLine> lines;
        // One object is reused for all reads. The checks tell the kind of a line by which optional
        // fields are set, so a field left over from the line before would be counted again and
        // break the sample counts in expectSequence.
        odometry::InputLine line;
        while (input->read(line)) lines.push_back(line);
        return lines;
    }

    // Every frame of a camera's video (or PNG folder) of the recording.
    std::vector<cv::Mat> readVideo(const std::string &path, int camera, bool color,
                                   bool expectImageFolder = false) {
        // Filled in by findVideoPath, then compared with what the test expects, so a recording
        // stored in the wrong form is reported even if its frames can be read. EXPECT is used
        // because ASSERT needs a function that returns void.
        bool isImageFolder = false;
        odometry::VideoInputOptions options;
        options.path = odometry::findVideoPath(path, camera, isImageFolder);
        EXPECT_EQ(isImageFolder, expectImageFolder);
        options.isImageFolder = isImageFolder;
        options.allowFfmpeg = true;
        options.color = color;
        std::unique_ptr<odometry::VideoInput> input = odometry::createVideoInput(options);
        std::vector<cv::Mat> frames;
        // A null or empty bitmap marks the end of the video. The limit of 100 only keeps a reader
        // that never reports an end from looping forever; the largest recording in these tests has
        // 6 frames.
        for (int i = 0; i < 100; ++i) {
            std::shared_ptr<util::Bitmap> frame = input->getFrame(i);
            if (!frame || frame->isEmpty()) break;
            // The bitmap is released at the end of the iteration, so the stored matrix needs its
            // own copy of the pixels.
            frames.push_back(frame->asMat().clone());
        }
        return frames;
    }
};

// Size and type are tested first because cv::norm throws on matrices that differ in either, and &&
// stops before it is called. NORM_INF is the largest absolute difference, so 0 means that every
// value of every channel matches.
bool identical(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Average absolute difference per channel value, not per pixel. A 32 x 24 RGB image has 768 * 3 =
// 2304 values, so a mean of 5.0 corresponds to a summed difference of 11520. Both images must have
// the same size and type.
double meanDifference(const cv::Mat &a, const cv::Mat &b) {
    return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

// Compares without a tolerance: a number must come back from its JSON text as the very same
// double.
void expectEqual(const tervalo::Vector3d &a, const tervalo::Vector3d &b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
}

// The IMU samples and frame lines read back equal the sequence, in feed order.
void expectSequence(const std::vector<odometry::InputLine> &lines,
                    const test::SyntheticSequence &sequence, std::size_t cameras,
                    ColorFormat format) {
    // The lines mix all kinds of input, so they are first sorted by kind, which keeps the order
    // within each kind. The frames are pointers into the caller's vector and stay valid because it
    // isn't changed here.
    std::vector<test::ImuSample> gyroscope, accelerometer;
    std::vector<const odometry::InputLine *> frames;
    for (const odometry::InputLine &line : lines) {
        if (line.gyroscope) gyroscope.push_back({line.time, *line.gyroscope});
        if (line.accelerometer) accelerometer.push_back({line.time, *line.accelerometer});
        if (line.frames) frames.push_back(&line);
    }
    // A failed ASSERT leaves only this helper, and the calling test goes on with its own checks.
    ASSERT_EQ(gyroscope.size(), sequence.gyroscope.size());
    ASSERT_EQ(accelerometer.size(), sequence.accelerometer.size());
    for (std::size_t i = 0; i < gyroscope.size(); ++i) {
        EXPECT_EQ(gyroscope[i].time, sequence.gyroscope[i].time);
        expectEqual(gyroscope[i].value, sequence.gyroscope[i].value);
        EXPECT_EQ(accelerometer[i].time, sequence.accelerometer[i].time);
        expectEqual(accelerometer[i].value, sequence.accelerometer[i].value);
    }
    ASSERT_EQ(frames.size(), sequence.frameTimes.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const odometry::InputLine &line = *frames[i];
        EXPECT_EQ(line.time, sequence.frameTimes[i]);
        // Frame numbers start at 0 and count frame lines only: IMU lines in between don't advance
        // them.
        EXPECT_EQ(line.frameNumber, static_cast<int>(i));
        // A depth image counts as a camera too, so a recording of one colour camera with depth
        // passes 2. Size and format are then checked for the first entry only.
        ASSERT_EQ(line.frames->size(), cameras);
        const odometry::InputFrame &first = (*line.frames)[0];
        EXPECT_EQ(first.width, sequence.frames[0][i].cols);
        EXPECT_EQ(first.height, sequence.frames[0][i].rows);
        EXPECT_EQ(first.colorFormat, format);
    }
    // Lines are written in call order, and everything was fed in time order.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].time, lines[i].time);
}

// Feeds a short grey sequence and then one call of each other input kind, and checks that each
// call became one line with its values intact. The extra inputs have times from 10.0 to 10.8,
// which must lie after the end of the sequence for the time order check in expectSequence to hold.
TEST_F(RecorderRoundTrip, EveryInputKindAndRawVideo) {
    test::RecordingSpec setup;
    setup.width = 32;
    setup.height = 24;
    setup.frameCount = 6;
    setup.imuRate = 50.0;
    setup.gyroNoise = 0.01;
    const std::string path = folder("raw");
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    // A value such as 0.1 has no exact binary form, so comparing it exactly shows that the written
    // text keeps enough digits.
    const tervalo::Matrix3d covariance{{{0.5, 0.1, 0}, {0.1, 0.5, 0}, {0, 0, 2}}};
    tervalo::Pose pose;
    pose.time = 10.5;
    pose.position = {1.25, -2.5, 3.75};
    // A unit quaternion, as 0.6 * 0.6 + 0.8 * 0.8 = 1, so normalising it would not be expected to
    // change the rotation.
    pose.orientation = {0, 0, 0.6, 0.8};
    tervalo::InputGlobalPose truth;
    truth.time = 10.65;
    truth.coordinates = {60.5, 24.75, 13.0};
    truth.enuPositionCovariance = covariance;
    // Global poses and GNSS positions are both read back through the pose field. The type tells
    // them apart: 2 for this one, 0 for the addGnss call.
    truth.type = 2;
    const std::vector<tervalo::CameraRayTo3DMatch> rays{{{0.1, 0.2, 1}, {1, 2, 10}, 0.5}};
    {
        // No call stops the recording, so the end of this block, which destroys the session, is
        // what finishes the files before they are read.
        std::unique_ptr<tervalo::Vio> vio = test::recordingSession(path, sequence);
        test::feedSequence(*vio, sequence, setup);
        vio->addMagnetometer(10.0, {1.5, -2.25, 3});
        vio->addWorldMagneticField(10.05, {0.25, 0.5, -0.75});
        vio->addBarometer(10.1, 1013.25, 290.5);
        vio->addAltitude(10.2, 123.5f);
        vio->addHeading(10.25, 45.5f);
        vio->addSpeed(10.3, 2.5, 0.125);
        vio->addVelocity(10.4, {1, 2, 3}, covariance);
        vio->addAbsolutePose(pose, covariance, 0.01);
        vio->addGnss(10.6, {60.25, 24.5, 12.0}, covariance);
        vio->addGlobalPose(truth);
        vio->addTrigger(10.7, 5);
        vio->addFrameCameraRaysTo3D(10.8, rays, 1);
    }
    const std::vector<odometry::InputLine> lines = readLines(path);
    expectSequence(lines, sequence, 1, ColorFormat::GRAY);

    // Twelve calls followed the sequence and each writes one line, so extra[0] is the magnetometer
    // line and extra[11], the last line, holds the camera rays. A call added above shifts these
    // indices and the 12.
    const odometry::InputLine *extra = &lines[lines.size() - 12];
    expectEqual(*extra[0].magnetometer, {1.5, -2.25, 3});
    expectEqual(*extra[1].worldMagneticField, {0.25, 0.5, -0.75});
    EXPECT_EQ(extra[2].barometer->pressureHectopascals, 1013.25);
    EXPECT_EQ(*extra[2].barometer->temperatureKelvins, 290.5);
    EXPECT_EQ(*extra[3].altitude, 123.5f);
    EXPECT_EQ(*extra[4].heading, 45.5f);
    // The values were fed as 2.5 and 0.125, which a float holds exactly, so comparing for equality
    // is sound.
    EXPECT_EQ(extra[5].speed->speed, 2.5f);
    EXPECT_EQ(extra[5].speed->variance, 0.125f);
    expectEqual(extra[6].externalVelocity->velocity, {1, 2, 3});
    EXPECT_EQ(extra[6].externalVelocity->covariance, covariance);
    // Reading through an empty optional is undefined, so a missing field has to end the test
    // before its members are compared.
    ASSERT_TRUE(extra[7].absolutePose);
    EXPECT_TRUE(extra[7].absolutePose->pose.isApprox(pose, 0.0));
    EXPECT_EQ(extra[7].absolutePose->positionCovariance, covariance);
    EXPECT_EQ(extra[7].absolutePose->orientationVariance, 0.01);
    ASSERT_TRUE(extra[8].pose);
    EXPECT_EQ(extra[8].pose->type, 0);
    EXPECT_EQ(extra[8].pose->coordinates.latitude, 60.25);
    EXPECT_EQ(extra[8].pose->enuPositionCovariance, covariance);
    ASSERT_TRUE(extra[9].pose);
    EXPECT_EQ(extra[9].pose->type, 2);
    EXPECT_EQ(extra[9].pose->coordinates.longitude, 24.75);
    EXPECT_EQ(extra[9].time, 10.65);
    EXPECT_EQ(extra[10].triggerTag, 5);
    ASSERT_TRUE(extra[11].vpsPoints);
    EXPECT_EQ(extra[11].vpsCameraIndex, 1);
    expectEqual((*extra[11].vpsPoints)[0].point, {1, 2, 10});
    EXPECT_EQ((*extra[11].vpsPoints)[0].variance, 0.5);

    const std::vector<cv::Mat> video = readVideo(path, 0, false);
    // The counts must agree before the loop indexes both vectors with the same i.
    ASSERT_EQ(video.size(), sequence.frames[0].size());
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_TRUE(identical(video[i], sequence.frames[0][i])) << i;
    }
}

// Two RGB cameras as raw video: each must land in a video of its own, found by its camera index,
// with no pixel changed.
TEST_F(RecorderRoundTrip, StereoColourRawVideo) {
    test::RecordingSpec setup;
    setup.width = 32;
    setup.height = 24;
    setup.frameCount = 4;
    setup.stereo = true;
    setup.colorFormat = ColorFormat::RGB;
    const std::string path = folder("stereo");
    // Generates the sequence, writes the whole recording and returns what was fed, so the folder
    // can be read straight away.
    const test::SyntheticSequence sequence = test::writeRecording(path, setup);
    expectSequence(readLines(path), sequence, 2, ColorFormat::RGB);
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        const std::vector<cv::Mat> video = readVideo(path, camera, true);
        ASSERT_EQ(video.size(), sequence.frames[camera].size());
        for (std::size_t i = 0; i < video.size(); ++i) {
            EXPECT_TRUE(identical(video[i], sequence.frames[camera][i])) << i;
        }
    }
    // The generator's files beside the recording.
    EXPECT_TRUE(std::filesystem::exists(path + "/calibration.json"));
    EXPECT_TRUE(std::filesystem::exists(path + "/vio_config.yaml"));
    std::ifstream truth(path + "/groundtruth.jsonl");
    std::string text;
    int count = 0;
    while (std::getline(truth, text)) ++count;
    // The ground truth has one line per frame, 4 in this test.
    EXPECT_EQ(count, setup.frameCount);
}

// Camera 0 goes through a lossy colour codec and is compared within a tolerance, while the depth
// video, camera 1, must match bit for bit. The depth images are kept in depthFrames, apart from
// the camera frames.
TEST_F(RecorderRoundTrip, FfmpegVideoWithLosslessDepth) {
    test::RecordingSpec setup;
    setup.width = 32;
    setup.height = 24;
    setup.frameCount = 5;
    setup.depth = true;
    setup.colorFormat = ColorFormat::RGB;
    setup.rawVideo = false;
    const std::string path = folder("ffmpeg");
    const test::SyntheticSequence sequence = test::writeRecording(path, setup);
    const std::vector<odometry::InputLine> lines = readLines(path);
    expectSequence(lines, sequence, 2, ColorFormat::RGB);
    for (const odometry::InputLine &line : lines) {
        if (!line.frames) continue;
        // Entry 0 is the colour camera, entry 1 the depth image.
        EXPECT_TRUE((*line.frames)[1].hasDepth);
        EXPECT_EQ((*line.frames)[1].depthScale, test::GENERATOR_DEPTH_SCALE);
    }
    const std::vector<cv::Mat> color = readVideo(path, 0, true);
    const std::vector<cv::Mat> depth = readVideo(path, 1, false);
    ASSERT_EQ(color.size(), sequence.frames[0].size());
    ASSERT_EQ(depth.size(), sequence.depthFrames.size());
    for (std::size_t i = 0; i < color.size(); ++i) {
        ASSERT_EQ(color[i].type(), CV_8UC3);
        // 4:2:0 video keeps colour per 2 x 2 block: compare brightness per
        // pixel and colour over small neighbourhoods.
        cv::Mat decodedLuma, fedLuma, decodedBlur, fedBlur;
        cv::cvtColor(color[i], decodedLuma, cv::COLOR_RGB2GRAY);
        cv::cvtColor(sequence.frames[0][i], fedLuma, cv::COLOR_RGB2GRAY);
        EXPECT_LT(meanDifference(decodedLuma, fedLuma), 5.0) << i;
        // A window of 4 x 4 spans more than one 2 x 2 colour block, so the colour error shared
        // inside a block is largely averaged out in both images before they are compared.
        cv::blur(color[i], decodedBlur, {4, 4});
        cv::blur(sequence.frames[0][i], fedBlur, {4, 4});
        EXPECT_LT(meanDifference(decodedBlur, fedBlur), 5.0) << i;
        EXPECT_TRUE(identical(depth[i], sequence.depthFrames[i])) << i;
    }
}

// PNG files replace the video, so data.bin must be absent and the reader must report an image
// folder, which the last argument of readVideo demands. PNG is lossless, so the frames are
// compared exactly.
TEST_F(RecorderRoundTrip, ImageSequenceFolders) {
    test::RecordingSpec setup;
    setup.width = 32;
    setup.height = 24;
    setup.frameCount = 3;
    setup.imageSequence = true;
    const std::string path = folder("png");
    const test::SyntheticSequence sequence = test::writeRecording(path, setup);
    EXPECT_FALSE(std::filesystem::exists(path + "/data.bin"));
    expectSequence(readLines(path), sequence, 1, ColorFormat::GRAY);
    const std::vector<cv::Mat> frames = readVideo(path, 0, false, true);
    ASSERT_EQ(frames.size(), sequence.frames[0].size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(identical(frames[i], sequence.frames[0][i])) << i;
    }
}

} // namespace
