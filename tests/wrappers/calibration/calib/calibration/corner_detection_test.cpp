/*
 * Checks the run that detects target corners in the images of a dataset, and the two binary caches
 * that keep detected corners and initial camera poses. A fake dataset supplies images and two
 * clocks, and a custom target lists ready-made detections under the second clock, so the expected
 * counts follow from arithmetic. Detection tests compare the filled maps and the captured console
 * text. Cache tests write into a temporary directory, read back, and then damage the data to see
 * the reader refuse it. The dataset and target handed to a reader must fit the keys and corner ids
 * that were written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "calib/calibration/corner_cache.hpp"
#include "calib/calibration/corner_detection.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/text.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"

namespace {

using calib::CalibrationPattern;
using calib::CornerDetection;
using calib::CornerMap;
using calib::FrameCameraKey;

// The recorded time of frame i, in seconds.
double sourceSeconds(std::size_t frame) { return 1.0 + 0.01 * static_cast<double>(frame); }

// A dataset that shows one image (a tiny blank one unless given) to
// `cameras` cameras per frame, frames 10 ms apart recorded from 1 s on;
// `missing` frames decode to nothing.
class BlankDataset : public calib::VioDataset {
public:
    // The default image is 8 by 8, the size that resolution() reports. That report stays the same
    // when a caller passes a larger picture, as AprilGridOnEveryWorker does.
    BlankDataset(std::size_t frames, std::size_t cameras, std::vector<std::size_t> missing = {},
                 std::shared_ptr<calib::GreyImage16> image = std::make_shared<calib::GreyImage16>(8, 8))
        : cameras_(cameras), missing_(std::move(missing)), image_(std::move(image)) {
        // A frame has two times: its key, i times 10 ms from zero, and its source time, one second
        // later. Frame 249 has key 2'490'000'000 and a source time of about 3.49 s. The gap
        // exposes code that looks a frame up by the wrong one.
        for (std::size_t i = 0; i < frames; ++i) {
            keys_.push_back(static_cast<std::int64_t>(i) * 10'000'000);
            sources_.push_back(static_cast<std::int64_t>(sourceSeconds(i) * 1e9));
        }
    }
    std::size_t camera_count() const override { return cameras_; }
    bool has_imu() const override { return false; }
    const std::vector<std::int64_t> &camera_timestamps(int) const override { return keys_; }
    const std::vector<std::int64_t> &frame_timestamps() const override { return keys_; }
    const std::vector<std::int64_t> &frame_source_timestamps() const override { return sources_; }
    const std::vector<calib::ImuSample> &accel_samples() const override { return imu_; }
    const std::vector<calib::ImuSample> &gyro_samples() const override { return imu_; }
    const std::vector<std::int64_t> &ground_truth_timestamps() const override { return keys_; }
    const std::vector<calib::lie::SE3> &ground_truth_poses() const override { return poses_; }
    std::int64_t reserved() const override { return 0; }
    std::vector<calib::ImageData> image_data(std::int64_t t) override {
        // Inverts the constructor's key rule: 20'000'000 gives index 2. A missing frame returns an
        // empty list rather than one empty image per camera, and FailedDetections relies on that
        // difference.
        const std::size_t index = static_cast<std::size_t>(t / 10'000'000);
        if (std::find(missing_.begin(), missing_.end(), index) != missing_.end()) return {};
        std::vector<calib::ImageData> images(cameras_);
        for (calib::ImageData &image : images) image.img = image_;
        return images;
    }
    void resolution(int &width, int &height) const override {
        width = 8;
        height = 8;
    }
    const calib::Calibration *base_calibration() const override { return nullptr; }

private:
    std::size_t cameras_;
    std::vector<std::size_t> missing_;
    std::shared_ptr<calib::GreyImage16> image_;
    std::vector<std::int64_t> keys_, sources_;
    std::vector<calib::ImuSample> imu_;
    std::vector<calib::lie::SE3> poses_;
};

// A custom target whose detections are listed for the given (frame,
// camera) pairs, two corners each.
std::string customTarget(const std::vector<std::pair<std::size_t, int>> &images) {
    std::ostringstream text;
    // Seventeen significant digits carry a double through text unchanged. With fewer, 1.0 + 0.01 *
    // i could be read back as a neighbouring double, and its nanosecond value might then miss the
    // dataset's source time.
    text.precision(17);
    text << "{\"kind\": \"custom\", \"features3d\": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], \"images\": [";
    // The ids stand as 2 and then 0, so code that sorted corners by id would fail the comparisons
    // with {2, 0}. An empty list yields an empty "images" array, which the cache tests use because
    // they need just the three target corners.
    for (std::size_t i = 0; i < images.size(); ++i) {
        text << (i ? "," : "") << "{\"id\": " << i << ", \"time\": " << sourceSeconds(images[i].first)
             << ", \"cameraId\": " << images[i].second
             << ", \"points2d\": [{\"pixel\": [1, 2], \"id\": 2}, {\"pixel\": [3, 4], \"id\": 0}]}";
    }
    text << "]}";
    return text.str();
}

TEST(CalibInit, ParallelDetectionAndProgress) {
    BlankDataset dataset(250, 1);
    std::vector<std::pair<std::size_t, int>> listed;
    for (std::size_t i = 0; i < 250; ++i) listed.emplace_back(i, 0);
    const CalibrationPattern pattern(customTarget(listed));
    CornerMap detected, rejected;
    // A leftover entry under a key the dataset lacks. The size of exactly 250 below holds only if
    // the call drops old contents.
    detected[{-1, 0}] = CornerDetection();
    testing::internal::CaptureStdout();
    calib::detectAllCorners(dataset, pattern, detected, rejected);
    const std::string out = testing::internal::GetCapturedStdout();
    // Workers may finish out of order; each text comes once, and the line ends.
    for (const char *text : {"\rCorner detection progress 0%", "\rCorner detection progress 40%",
                             "\rCorner detection progress 80%"}) {
        EXPECT_EQ(test::countOccurrences(out, text), 1) << out;
    }
    // The three texts fit one report per hundred frames, counted from one: 1/250, 101/250 and
    // 201/250 are 0.4, 40.4 and 80.4 percent, cut to whole numbers. Three carriage returns mean
    // that no further progress text was printed.
    EXPECT_EQ(test::countOccurrences(out, "\r"), 3);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("Failed"), std::string::npos);

    ASSERT_EQ(detected.size(), 250u);
    // An image without rejected corners still gets its own empty entry, so both maps grow in step.
    EXPECT_EQ(rejected.size(), 250u);
    // Keys carry the frame key; the target looked images up by source time.
    const CornerDetection &last = detected.at({2'490'000'000, 0});
    EXPECT_EQ(last.corner_ids, (std::vector<int>{2, 0}));
    EXPECT_TRUE(rejected.at({2'490'000'000, 0}).corners.empty());
}

TEST(CalibInit, AprilGridOnEveryWorker) {
    const CalibrationPattern pattern(
        "{\"kind\": \"aprilgrid\", \"tagCols\": 6, \"tagRows\": 6, \"tagSize\": 0.04, \"tagSpacing\": 0.3}");
    const calib::CameraVariant camera(calib::PinholeCamera(Eigen::Vector4d(500, 500, 320, 240)));
    const cv::Mat view = test::renderTarget(camera, test::viewOfTarget(0.15, 0.15, 0.5, 0.2, -0.1, 0.4), 640,
                                            480, test::aprilGridTexture(6, 6, 0.04, 0.3));
    BlankDataset dataset(30, 2, {}, test::toGrey16(view));
    CornerMap detected, rejected;
    testing::internal::CaptureStdout();
    calib::detectAllCorners(dataset, pattern, detected, rejected);
    // Progress counts frames, not images: 1 of 30 is 3.3 percent and prints 3, while 1 of 60
    // images would print 1.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rCorner detection progress 3%\n");
    ASSERT_EQ(detected.size(), 60u);
    for (const auto &[key, detection] : detected) {
        // The images are all the same, so the corners must match exactly, whichever worker handled
        // them. No tolerance is allowed here. The count is 36 tags times four corners.
        EXPECT_EQ(detection.corners, detected.begin()->second.corners);
        EXPECT_EQ(detection.corners.size(), 144u);
    }
}

TEST(CalibInit, FailedDetections) {
    // Frame 2 decodes to nothing; (frame 1, camera 1) is not listed.
    BlankDataset dataset(4, 2, {2});
    const CalibrationPattern pattern(customTarget({{0, 0}, {0, 1}, {1, 0}, {3, 0}, {3, 1}}));
    CornerMap detected, rejected;
    testing::internal::CaptureStdout();
    calib::detectAllCorners(dataset, pattern, detected, rejected);
    // Four frames and two cameras make the total of eight, which includes frame 2 although it
    // yields no images. Only the image that was searched in vain, frame 1 of camera 1, counts as
    // failed. It keeps an empty entry while frame 2 gets none, hence six entries.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rCorner detection progress 25%\nFailed detections 1/8.\n");
    EXPECT_EQ(detected.size(), 6u);
    EXPECT_TRUE(detected.at({10'000'000, 1}).corners.empty());
    EXPECT_EQ(detected.count({20'000'000, 0}), 0u);

    // A detector that throws on every image fails those images, not the run.
    const CalibrationPattern tooSmall(
        "{\"kind\": \"checkerboard\", \"targetCols\": 2, \"targetRows\": 2, \"rowSpacingMeters\": 0.1, "
        "\"colSpacingMeters\": 0.1}");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    calib::detectAllCorners(dataset, tooSmall, detected, rejected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rCorner detection progress 25%\nFailed detections 6/8.\n");
    // All six decoded images fail, yet the warning is expected once for the whole run; the count
    // in the standard output tells how many were hit. Images whose detector threw keep their
    // entries too, so the size stays six.
    EXPECT_EQ(test::countOccurrences(testing::internal::GetCapturedStderr(), "Tervalo WARN: Corner detection failed"), 1);
    EXPECT_EQ(detected.size(), 6u);

    // No frames: the pool starts and stops.
    BlankDataset empty(0, 1);
    testing::internal::CaptureStdout();
    // Both maps come in filled by the run before, so finding them empty shows that they are reset
    // even when there is no work. The output is the closing line break alone, without progress or
    // failure text.
    calib::detectAllCorners(empty, pattern, detected, rejected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_TRUE(detected.empty() && rejected.empty());
}

// Binary mode keeps the length equal to the bytes on disk, without newline translation. A file
// that cannot be opened gives an empty string, so a size check fails instead of throwing.
std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CalibInit, CornerCacheRoundTrip) {
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / calib::CORNER_CACHE_FILE).string();
    BlankDataset dataset(3, 2);
    const CalibrationPattern pattern(customTarget({}));

    CornerMap detected, rejected;
    detected[{0, 1}].add(Eigen::Vector2d(1.5, -2.25), 2, 2.0);
    // The value 1e-300 survives only if coordinates are stored as full doubles; rounding to a
    // fixed number of decimals would make it zero.
    detected[{0, 1}].add(Eigen::Vector2d(1e-300, 7), 0, 3.5);
    // The bare subscript inserts an entry without corners. It has to come back as an empty entry
    // and not vanish.
    detected[{20'000'000, 0}];
    rejected[{10'000'000, 0}].add(Eigen::Vector2d(4, 5), 1, 2.0);
    // The expected 220 bytes are 8 + 96 + 40 for `detected` and 8 + 68 for `rejected`. A corner
    // costs 28 bytes: 16 for its pixel, 4 for its id and 8 for its radius. Changing a stored type
    // changes the total.
    calib::writeCornerCache(path, detected, rejected);
    // Two counts, then per entry a key, three counts and the values.
    EXPECT_EQ(fileBytes(path).size(), 8 + (40 + 2 * (16 + 4 + 8)) + 40 + 8 + (40 + 16 + 4 + 8));

    CornerMap readDetected, readRejected;
    ASSERT_TRUE(calib::readCornerCache(path, dataset, pattern, readDetected, readRejected));
    ASSERT_EQ(readDetected.size(), 2u);
    const CornerDetection &entry = readDetected.at({0, 1});
    EXPECT_EQ(entry.corners, detected.at({0, 1}).corners);
    EXPECT_EQ(entry.corner_ids, (std::vector<int>{2, 0}));
    EXPECT_EQ(entry.corner_radii, (std::vector<double>{2.0, 3.5}));
    EXPECT_TRUE(readDetected.at({20'000'000, 0}).corners.empty());
    EXPECT_EQ(readRejected.at({10'000'000, 0}).corner_ids, std::vector<int>{1});

    // Layout of one empty map.
    std::ostringstream empty;
    calib::serializeCornerMap(empty, CornerMap());
    EXPECT_EQ(empty.str(), std::string(8, '\0'));
}

TEST(CalibInit, BadCornerCachesAreIgnored) {
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / calib::CORNER_CACHE_FILE).string();
    BlankDataset dataset(3, 2);
    const CalibrationPattern pattern(customTarget({}));
    CornerMap good;
    good[{10'000'000, 0}].add(Eigen::Vector2d(1, 2), 2, 2.0);

    std::ostringstream valid;
    calib::serializeCornerMap(valid, good);
    calib::serializeCornerMap(valid, CornerMap());
    // These 84 bytes are 8 for the first count, 68 for the entry and 8 for the empty second map.
    // Cutting 12 removes the second count and 4 bytes of the entry; cutting 8 removes the second
    // count alone.
    const std::string bytes = valid.str();

    // Adds an empty second map, so that the file is complete and the broken rule in the first map
    // is the only ground for refusal.
    const auto withMap = [](const CornerMap &map) {
        std::ostringstream out;
        calib::serializeCornerMap(out, map);
        calib::serializeCornerMap(out, CornerMap());
        return out.str();
    };
    CornerMap foreignFrame, foreignCamera, foreignCorner, uneven;
    // The dataset knows frame keys 0, 10'000'000 and 20'000'000 and cameras 0 and 1, and the
    // target has ids 0 to 2. Key 5, camera 2 and corner 3 therefore break one rule each.
    foreignFrame[{5, 0}];
    foreignCamera[{0, 2}];
    foreignCorner[{0, 0}].add(Eigen::Vector2d(1, 2), 3, 2.0);
    uneven[{0, 0}].add(Eigen::Vector2d(1, 2), 0, 2.0);
    uneven[{0, 0}].corner_radii.clear();
    std::string hugeCount = bytes;
    // Byte 7 is the last of the first map's eight-byte count. With the low byte stored first, a
    // count of 1 becomes 0x7f00000000000001, which must be refused rather than used to reserve
    // memory or loop.
    hugeCount[7] = '\x7f';

    const std::pair<const char *, std::string> cases[] = {
        {"cut inside an entry", bytes.substr(0, bytes.size() - 12)},
        {"second map missing", bytes.substr(0, bytes.size() - 8)},
        {"count beyond the file", hugeCount},
        {"frame not in the dataset", withMap(foreignFrame)},
        {"camera not in the dataset", withMap(foreignCamera)},
        {"corner not on the target", withMap(foreignCorner)},
        {"lists of different length", withMap(uneven)},
    };
    for (const auto &[name, content] : cases) {
        test::writeBinaryFile(path, content);
        // The preset entry shows that a refused read clears the caller's maps instead of leaving
        // old detections in them.
        CornerMap detected{{{0, 0}, CornerDetection()}}, rejected;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(calib::readCornerCache(path, dataset, pattern, detected, rejected)) << name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Tervalo WARN: Ignoring " + path), std::string::npos)
            << name;
        EXPECT_TRUE(detected.empty() && rejected.empty()) << name;
    }
    // Bytes after the two maps are ignored; a missing file is no warning.
    test::writeBinaryFile(path, bytes + "tail");
    CornerMap detected, rejected;
    EXPECT_TRUE(calib::readCornerCache(path, dataset, pattern, detected, rejected));
    EXPECT_EQ(detected.size(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(calib::readCornerCache(path + ".none", dataset, pattern, detected, rejected));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CalibInit, PoseCacheRoundTrip) {
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / calib::POSE_CACHE_FILE).string();
    BlankDataset dataset(3, 2);
    const CalibrationPattern pattern(customTarget({}));
    calib::InitialPoseMap poses;
    poses[{20'000'000, 1}].camera_to_target =
        calib::lie::SE3(calib::lie::SO3::exp(Eigen::Vector3d(0.1, -0.2, 0.3)), Eigen::Vector3d(1, 2, 3));
    poses[{20'000'000, 1}].inlier_count = 3;
    // Three reprojections equal the target's three corners, and the entry for {0, 0} below has
    // none; the reader accepts both. The single one written at the end of the test is refused.
    poses[{20'000'000, 1}].reprojections = {{1, 2}, {3, 4}, {5, 6}};
    poses[{0, 0}];
    calib::writeInitialPoseCache(path, poses);
    // The sum is 232 bytes: 8 for the count, a fixed 88 for either entry, and 16 for each of the
    // three reprojections.
    EXPECT_EQ(fileBytes(path).size(), 8u + 88 + 88 + 3 * 16);

    calib::InitialPoseMap read;
    ASSERT_TRUE(calib::readInitialPoseCache(path, dataset, pattern, read));
    ASSERT_EQ(read.size(), 2u);
    // This key was inserted second but comes first, since the map is ordered by key and not by
    // insertion.
    EXPECT_EQ(read.begin()->first, (FrameCameraKey{0, 0}));
    const calib::InitialTargetPose &pose = read.at({20'000'000, 1});
    EXPECT_TRUE(pose.camera_to_target.isApprox(poses.at({20'000'000, 1}).camera_to_target, 1e-15));
    EXPECT_EQ(pose.inlier_count, 3u);
    EXPECT_EQ(pose.reprojections, poses.at({20'000'000, 1}).reprojections);

    // Reprojections must cover the target.
    poses[{0, 0}].reprojections = {{1, 1}};
    calib::writeInitialPoseCache(path, poses);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(calib::readInitialPoseCache(path, dataset, pattern, read));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Ignoring"), std::string::npos);
    EXPECT_TRUE(read.empty());
}

} // namespace
