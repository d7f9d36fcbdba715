// The replay's frame and image filters on prepared lines (thinning,
// frame-number warnings, key-frame images, intensity matching, ORB
// descriptors), and the chain that a replay builds from its settings,
// including the run-time switches.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "replay/input_filters.hpp"
#include "tests/replay/filter_fixtures.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputLine;
using test::framesLine;
using test::sensorLine;
using Strings = std::vector<std::string>;

// The clone gives the bitmap pixels of its own, so a test can still compare a filter's output with
// its own Mat afterwards.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    return util::Bitmap::createReference(image.clone());
}

// A frames line with one image per camera (a null handle for an empty Mat).
InputLine imageLine(double time, int frameNumber, const std::vector<cv::Mat> &images) {
    // Passing images.size() gives the line one frame entry for each image, empty ones included, so
    // the indices of frames and bitmaps agree.
    InputLine line = framesLine(time, frameNumber, images.size());
    line.bitmaps.emplace();
    // An empty Mat still gets its camera key, with a null handle. A camera without an image thus
    // differs from a line whose bitmaps are not set at all.
    for (std::size_t i = 0; i < images.size(); ++i) {
        (*line.bitmaps)[static_cast<int>(i)] = images[i].empty() ? nullptr : bitmapOf(images[i]);
    }
    return line;
}

// Needs a line with bitmaps and a non-null handle for the camera. at() throws on an unknown
// camera, but an unset optional or a null handle is not caught.
cv::Mat imageOf(const InputLine &line, int camera) { return line.bitmaps->at(camera)->asMat(); }

cv::Scalar meanOf(const cv::Mat &image) { return cv::mean(image); }

// Standard deviation of the first channel only, which is enough for the grey images compared here.
double deviationOf(const cv::Mat &image) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    return deviation[0];
}

} // namespace

TEST(ReplayFilters, FrameAndImuThinning) {
    std::vector<InputLine> frames;
    for (int k = 0; k < 6; ++k) frames.push_back(imageLine(k, k, {cv::Mat(4, 4, CV_8UC1)}));
    auto frameSub = odometry::createFilterFrameSub(test::lineSource(frames), 2);
    EXPECT_EQ(test::describeAll(test::readAll(*frameSub)),
              (Strings{"0:FB", "1:", "2:FB", "3:", "4:FB", "5:"}));

    // Accelerometer and gyroscope samples are counted apart.
    std::vector<InputLine> imu;
    // Even times carry an accelerometer sample, odd times a gyroscope sample, and the line at 10
    // carries both. With step 3 each kind keeps its 1st and 4th sample: 0 and 6 for "a", 1 and 7
    // for "g". The line at 10 is the 6th of both kinds, so it loses both. One shared counter would
    // keep 0, 3, 6 and 9 instead.
    for (int k = 0; k < 10; ++k) imu.push_back(sensorLine(k, k % 2 == 0 ? "a" : "g"));
    imu.push_back(sensorLine(10, "ag"));
    auto imuSub = odometry::createFilterImuSub(test::lineSource(imu), 3);
    EXPECT_EQ(test::describeAll(test::readAll(*imuSub)),
              (Strings{"0:a", "1:g", "2:", "3:", "4:", "5:", "6:a", "7:g", "8:", "9:", "10:"}));
}

TEST(ReplayFilters, FrameNumberWarnings) {
    struct Case {
        std::vector<int> numbers;
        std::string warnings;
    };
    // A negative number stands for a sensor line, which must not disturb the sequence. In the
    // first case 5 is reported as a late start, 6 follows on, and 8 comes where 7 was expected, so
    // the message names the expected number and not the last one. The second 8 and the 7 do not
    // advance and get the other message. Starting at 0 or at 1 gives no warning.
    const Case cases[] = {
        {{5, -1, 6, 8, 8, 7},
         "Tervalo WARN: First frame number is 5.\n"
         "Tervalo WARN: Frame metadata indices are not consecutive: 7 -> 8\n"
         "Tervalo WARN: missing / duplicate / out-of-order frame 8\n"
         "Tervalo WARN: missing / duplicate / out-of-order frame 7\n"},
        {{1, 2, 3}, ""},
        {{0, 1, 3}, "Tervalo WARN: Frame metadata indices are not consecutive: 2 -> 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warnings);
        std::vector<InputLine> lines;
        for (int number : c.numbers)
            lines.push_back(number < 0 ? sensorLine(1, "a") : framesLine(1, number));
        auto check = odometry::createFilterConsecutiveCheck(test::lineSource(lines));
        // The capture covers only the reading, so the expected warnings must appear while lines
        // are pulled through the filter, not when it is created.
        testing::internal::CaptureStderr();
        const std::vector<InputLine> result = test::readAll(*check);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(test::describeAll(result), test::describeAll(lines)) << "lines pass unchanged";
    }
}

TEST(ReplayFilters, KeyframeBitmapsKeepEveryIntervalthImage) {
    std::vector<InputLine> lines;
    for (int k = 0; k < 12; ++k) {
        // The feature id repeats k. Features survive the removal of an image, so the id tells
        // later which images were kept.
        InputLine line = imageLine(k, k, {cv::Mat(4, 4, CV_8UC1, cv::Scalar(k))});
        (*line.frames)[0].features = {{k, 1.f, 2.f}};
        (*line.frames)[0].colorFormat = tervalo::ColorFormat::GRAY;
        lines.push_back(line);
        // Lines without images are not counted.
        if (k == 2) lines.push_back(framesLine(2.5, 100));
    }
    // With interval 5 the images 0, 5 and 10 of the twelve stay. If the extra line after k == 2
    // were counted, the kept ids would be 0, 4 and 9.
    auto filter = odometry::createFilterKeyframeBitmaps(test::lineSource(lines), 5);
    std::vector<int> kept;
    for (const InputLine &line : test::readAll(*filter)) {
        if (!line.bitmaps) continue;
        const odometry::InputFrame &frame = (*line.frames)[0];
        ASSERT_EQ(line.bitmaps->count(0), 1u) << "the camera keys stay";
        EXPECT_EQ(frame.features.size(), 1u);
        // The handle, the colour format and missingBitmap have to change together: a removed image
        // leaves a null handle, the format NONE and the flag set.
        if (line.bitmaps->at(0)) {
            kept.push_back(frame.features[0].id);
            EXPECT_EQ(frame.colorFormat, tervalo::ColorFormat::GRAY);
            EXPECT_FALSE(frame.missingBitmap);
        } else {
            EXPECT_EQ(frame.colorFormat, tervalo::ColorFormat::NONE);
            EXPECT_TRUE(frame.missingBitmap);
        }
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 5, 10}));
}

TEST(ReplayFilters, IntensityMatching) {
    const cv::Mat texture = test::texturedImage(64, 48, 3);
    cv::Mat colour;
    // The three channels are equal, so converting back to grey restores the texture exactly. The
    // first temporal check can therefore ask for identical pixels.
    cv::cvtColor(texture, colour, cv::COLOR_GRAY2BGR);
    // Both variants are a gain plus an offset, which matching mean and deviation can undo. Nothing
    // is clipped: the largest possible values are 255 * 0.5 + 20 = 147.5 and 255 * 0.3 + 150 =
    // 226.5. What remains is rounding to 8 bits, hence the tolerance of 1.0 below.
    cv::Mat dim = texture * 0.5 + 20;
    cv::Mat bright = texture * 0.3 + 150;
    const cv::Mat flat(48, 64, CV_8UC1, cv::Scalar(77));

    // Temporal: each image of camera 0 moves to the previous matched one.
    odometry::Parameters parameters;
    parameters.tracker.intensityMatching = 1.0;
    // The order matters. The flat image sits between dim and bright, so bright must be matched to
    // the matched dim image before it. The last line has a camera key with a null handle.
    const std::vector<InputLine> temporalLines = {
        imageLine(0, 0, {colour}), imageLine(1, 1, {dim}), imageLine(2, 2, {flat}),
        imageLine(3, 3, {bright}), imageLine(4, 4, {cv::Mat()})};
    // The second argument selects the mode: false matches over time within camera 0, true matches
    // camera 1 to camera 0 of the same line.
    auto temporal =
        odometry::createFilterMatchIntensities(test::lineSource(temporalLines), false, parameters);
    const std::vector<InputLine> matched = test::readAll(*temporal);
    ASSERT_EQ(matched.size(), 5u);
    // The first image is matched to itself: only made grey.
    EXPECT_TRUE(test::sameImage(imageOf(matched[0], 0), texture));
    EXPECT_EQ((*matched[0].frames)[0].colorFormat, tervalo::ColorFormat::GRAY);
    // Image 3 is matched to the result of image 1, which already has the texture's mean and
    // deviation, so both are compared with the texture. Had the flat image become the reference,
    // the deviation of image 3 would drop to about zero.
    for (int i : {1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(meanOf(imageOf(matched[i], 0))[0], meanOf(texture)[0], 1.0);
        EXPECT_NEAR(deviationOf(imageOf(matched[i], 0)), deviationOf(texture), 1.0);
    }
    // A flat image has no contrast to match: it stays, and is no reference.
    EXPECT_TRUE(test::sameImage(imageOf(matched[2], 0), flat));
    // A null handle passes through as null, and at() shows that its key is still there.
    EXPECT_EQ(matched[4].bitmaps->at(0), nullptr);

    // Stereo: camera 1 moves to camera 0, on lines with exactly two images.
    const std::vector<InputLine> stereoLines = {imageLine(0, 0, {texture, dim}),
                                                imageLine(1, 1, {texture, dim, texture}),
                                                imageLine(2, 2, {texture, flat})};
    auto stereo = odometry::createFilterMatchIntensities(test::lineSource(stereoLines), true, parameters);
    const std::vector<InputLine> pairs = test::readAll(*stereo);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_NEAR(meanOf(imageOf(pairs[0], 1))[0], meanOf(texture)[0], 1.0);
    EXPECT_NEAR(deviationOf(imageOf(pairs[0], 1)), deviationOf(texture), 1.0);
    EXPECT_EQ((*pairs[0].frames)[1].colorFormat, tervalo::ColorFormat::GRAY);
    EXPECT_TRUE(test::sameImage(imageOf(pairs[1], 1), dim)) << "three images: not a stereo pair";
    // The deviation of camera 1 is zero here, so no gain could bring it to that of camera 0, and
    // the pixels stay as they were.
    EXPECT_TRUE(test::sameImage(imageOf(pairs[2], 1), flat));
}

TEST(ReplayFilters, OrbDescriptorsOfEveryCameraImage) {
    const odometry::Parameters parameters;
    const cv::Mat first = test::texturedImage(160, 120, 5);
    const cv::Mat second = test::texturedImage(128, 96, 6);
    cv::Mat colour;
    cv::cvtColor(first, colour, cv::COLOR_GRAY2BGR);
    // Cameras of two sizes, an empty handle and an entry without an image.
    InputLine line = imageLine(0, 0, {first, second, cv::Mat()});
    // The fourth frame has no key in bitmaps, whereas the third has a key with a null handle. The
    // filter has to cope with both and leave their descriptors empty.
    line.frames->resize(4);
    const std::vector<InputLine> lines = {line, imageLine(1, 1, {colour})};
    auto orb = odometry::createFilterOrbDetector(test::lineSource(lines), parameters);
    const std::vector<InputLine> result = test::readAll(*orb);
    ASSERT_EQ(result.size(), 2u);

    const std::vector<odometry::InputFrame> &frames = *result[0].frames;
    const cv::Mat *images[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // An assertion, because the loop below would pass without checking anything if no
        // descriptors were found.
        ASSERT_GT(frames[i].orbDescriptors.size(), 20u);
        for (const tracker::OrbDescriptorFeature &feature : frames[i].orbDescriptors) {
            EXPECT_GE(feature.x, 0.f);
            // The limits come from each camera's own image, so coordinates have to be in the
            // pixels of that image, not in those of the other camera.
            EXPECT_LT(feature.x, images[i]->cols);
            EXPECT_GE(feature.y, 0.f);
            EXPECT_LT(feature.y, images[i]->rows);
        }
    }
    EXPECT_TRUE(frames[2].orbDescriptors.empty());
    EXPECT_TRUE(frames[3].orbDescriptors.empty());

    // A colour image gives the descriptors of its grey form.
    const auto &again = (*result[1].frames)[0].orbDescriptors;
    // The sizes must agree before the loop indexes both lists with the same k. The line comes
    // second from the same filter, so equal results also show that the first line left nothing
    // behind that changes them.
    ASSERT_EQ(again.size(), frames[0].orbDescriptors.size());
    for (std::size_t k = 0; k < again.size(); ++k) {
        EXPECT_EQ(again[k].x, frames[0].orbDescriptors[k].x);
        EXPECT_EQ(again[k].descriptor, frames[0].orbDescriptors[k].descriptor);
        EXPECT_EQ(again[k].octave, frames[0].orbDescriptors[k].octave);
    }
}

TEST(ReplayFilters, ReplayChainFromSettings) {
    test::TemporaryDirectory temporary;
    const std::vector<double> frameTimes = {0.1, 0.2, 0.3};
    const std::string folder = temporary.path().string();
    test::writeFeatureRecording(folder, frameTimes);

    struct Case {
        const char *yaml;
        // Times of the frames lines and feature ids of the session's frames.
        std::vector<double> times;
        // For the repeated play, the ids are moved up by the largest id plus one: 1 + 3 + 1 = 5.
        std::vector<int> firstIds;
        // Gyroscope samples fed, as a fraction of the recording's.
        double gyroFraction;
    };
    // Each play starts with the header line (time 0) and ends with the last
    // frame; the second play's features follow the largest id, 3.
    const double offset = 0.3 - 0.0 + 0.0001;
    // The empty settings must stay first, because their gyroscope count is the reference for the
    // later cases. In both cases with 0.15 the frame at 0.2 is dropped too, so the limit is not
    // compared with the recorded frame time as it stands. A negative gyroFraction skips the
    // gyroscope check.
    const Case cases[] = {
        {"", {0.1, 0.2, 0.3}, {1, 1, 1}, 1.0},
        {"replayRepeatCount: 2\n",
         {0.1, 0.2, 0.3, 0.1 + offset, 0.2 + offset, 0.3 + offset},
         {1, 1, 1, 5, 5, 5},
         2.0},
        {"pauseData: frames,0,0.15\n", {0.3}, {1}, 1.0},
        {"shiftTime: frames,0.5\n", {0.6, 0.7, 0.8}, {1, 1, 1}, 1.0},
        {"replayImuStep: 2\n", {0.1, 0.2, 0.3}, {1, 1, 1}, 0.5},
        {"skipUntilSeconds: 0.15\n", {0.3}, {1}, -1},
    };
    std::size_t recordedGyro = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        auto log = std::make_shared<test::SessionLog>();
        auto replay = test::makeReplay(folder, test::fakeSessionFactory(log), c.yaml);
        std::vector<double> times;
        std::vector<int> ids;
        // Set before the run so that no line is missed. It sees the lines as the chain delivers
        // them, while the session log further down shows what was fed; the test requires the same
        // frame times in both.
        replay->setLineCallback([&](const InputLine &line) {
            if (!line.frames) return;
            times.push_back(line.time);
            ids.push_back((*line.frames)[0].features.at(0).id);
        });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        ASSERT_EQ(times.size(), c.times.size());
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-9);
        EXPECT_EQ(ids, c.firstIds);
        const std::vector<test::SessionCall> frames = log->callsOf("monoFeatures");
        ASSERT_EQ(frames.size(), c.times.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_NEAR(frames[i].time, c.times[i], 1e-9);
        if (recordedGyro == 0) recordedGyro = log->count("gyro");
        if (c.gyroFraction > 0) {
            // One sample of slack, since an odd count does not halve evenly: with step 2, 7
            // samples leave 4 or 3, not 3.5.
            EXPECT_NEAR(static_cast<double>(log->count("gyro")),
                        c.gyroFraction * static_cast<double>(recordedGyro), 1.0);
        }
    }

    // Bad option texts stop the construction.
    const auto build = [&](const std::string &yaml) {
        // The inner lambda copies yaml, because it runs after build() has returned and the
        // temporary string may be gone. The folder outlives it and is taken by reference.
        return [&folder, yaml] {
            test::makeReplay(folder, test::fakeSessionFactory(std::make_shared<test::SessionLog>()),
                             yaml);
        };
    };
    EXPECT_EQ(test::exceptionText<std::runtime_error>(build("pauseData: radar,1,2\n")),
              "Tervalo error: Failed to parse -pauseData sensor kind `radar`.");
    EXPECT_EQ(test::exceptionText<std::runtime_error>(build("shiftTime: frames\n")),
              "Tervalo error: Failed parsing -shiftTime type `frames`. Expected two tokens.");
}

TEST(ReplayFilters, ToggleInputFilterSwitchesGnssPause) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    // Adds three global poses that differ only in type, at 0.35, after the last frame.
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3}, [](tervalo::Vio &vio) {
        for (int type : {0, 1, 2}) {
            tervalo::InputGlobalPose pose;
            pose.time = 0.35;
            pose.coordinates = {60.0, 25.0, 10.0};
            pose.enuPositionCovariance = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
            pose.type = type;
            vio.addGlobalPose(pose);
        }
    });
    struct Case {
        std::vector<int> kinds;
        std::size_t poses;
    };
    // Switching kind 0 on removes two of the three poses and switching it twice restores them.
    // Kinds 1 and 2 leave the number of poses alone, also when 1 is combined with 0.
    const Case cases[] = {{{}, 3}, {{0}, 1}, {{0, 0}, 3}, {{2}, 3}, {{1, 0}, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kinds.size());
        auto log = std::make_shared<test::SessionLog>();
        auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
        // Switched before the first line is read, so the setting holds for the whole recording.
        for (int kind : c.kinds) replay->toggleInputFilter(kind);
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        EXPECT_EQ(log->count("globalPose"), c.poses);
        EXPECT_EQ(log->count("monoFeatures"), 3u);
    }
}
