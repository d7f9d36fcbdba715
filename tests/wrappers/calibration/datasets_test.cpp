/*
 * Writes tiny videos and recordings to a temporary folder, loads them through one entry point and
 * compares images, keys and samples with the source data. Lossless encoding lets pixels be
 * compared exactly, after the same conversion to 16-bit grey that the loader applies. Without
 * preloading, a dataset reads its videos forward as images are requested, so the order of the
 * image calls within a test matters, and a fresh dataset is loaded to start again. The later cases
 * cover unusual paths, refused folders and the recorder's different storage forms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "calib/calibration.hpp"
#include "tervalo/calibration/dataset_io.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/wrappers/calibration/aprilgrid_recording.hpp"

namespace {

using calib::LoadDatasetArgs;
using tervalo::calibration::loadDataset;

// Width and height differ, so swapped dimensions are noticed.
constexpr int WIDTH = 32;
constexpr int HEIGHT = 24;

// Distinct RGB frames; the first pixel of frame 0 is pure red.
std::vector<cv::Mat> colourFrames(int count) {
    // The red pixel needs at least one frame, so count must not be 0.
    std::vector<cv::Mat> frames = test::makeTestFrames(count, WIDTH, HEIGHT, CV_8UC3);
    frames[0].at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 0);
    return frames;
}

// FFV1 is lossless: what is decoded equals what was put in, and the tests need no tolerance.
void writeVideo(const std::filesystem::path &path, const std::vector<cv::Mat> &frames) {
    test::encodeVideo(path.string(), frames, "rgb24", 10, {"-c:v", "ffv1"});
}

// The image the calibration works on: grey from red, green, blue, times 256.
void expectImage(const calib::ImageData &data, const cv::Mat &rgb) {
    ASSERT_TRUE(data.img);
    ASSERT_EQ(data.img->width, static_cast<std::size_t>(rgb.cols));
    ASSERT_EQ(data.img->height, static_cast<std::size_t>(rgb.rows));
    // The pitch is in bytes, two for each 16-bit pixel, so rows follow one another without
    // padding.
    EXPECT_EQ(data.img->pitch, data.img->width * 2);
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    // Counts the wrong pixels and reports once, instead of up to 768 failures for one 32x24 image.
    int differing = 0;
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            // The image takes column then row, OpenCV's at() row then column. A grey value of 76
            // has to appear as 76 * 256 = 19456.
            differing += (*data.img)(x, y) != (grey.at<std::uint8_t>(y, x) << 8);
        }
    }
    EXPECT_EQ(differing, 0);
}

// Black frames stand in for missing or duplicate ones. The flat loop relies on rows without
// padding.
bool allBlack(const calib::ImageData &data) {
    for (std::size_t i = 0; i < data.img->width * data.img->height; ++i) {
        if (data.img->ptr[i] != 0) return false;
    }
    return true;
}

// Load arguments of a single video of the frames, written into the folder.
LoadDatasetArgs clipArgs(const test::TemporaryDirectory &directory, const std::vector<cv::Mat> &frames) {
    // The arguments carry a path, not the frames, so the directory object has to outlive the
    // datasets that read from it.
    const std::filesystem::path video = directory.path() / "clip.mkv";
    writeVideo(video, frames);
    LoadDatasetArgs args;
    args.dataset_path = video.string();
    return args;
}

TEST(CalibDatasets, VideoFile) {
    test::TemporaryDirectory directory;
    const std::vector<cv::Mat> frames = colourFrames(5);
    const LoadDatasetArgs args = clipArgs(directory, frames);
    auto dataset = loadDataset(args);
    EXPECT_EQ(dataset->camera_count(), 1u);
    EXPECT_FALSE(dataset->has_imu());
    EXPECT_EQ(dataset->reserved(), 0);
    EXPECT_EQ(dataset->base_calibration(), nullptr);
    // Keys 0.1 s apart whatever the frame rate.
    const std::vector<std::int64_t> keys{0, 100'000'000, 200'000'000, 300'000'000, 400'000'000};
    EXPECT_EQ(dataset->frame_timestamps(), keys);
    EXPECT_EQ(dataset->frame_source_timestamps(), keys);
    // A single video does not check the camera index: 3 gives the same keys although there is one
    // camera. The recording folder below throws instead.
    EXPECT_EQ(dataset->camera_timestamps(3), keys);
    EXPECT_TRUE(dataset->accel_samples().empty());
    EXPECT_TRUE(dataset->ground_truth_poses().empty());
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);

    // The key does not select the frame: calls read the video in order.
    for (int i = 0; i < 5; ++i) {
        // Key 0 is passed five times and yields five successive frames.
        const std::vector<calib::ImageData> images = dataset->image_data(0);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].frame_index, -1);
        expectImage(images[0], frames[i]);
    }
    // Red bytes weigh as red (0.299), not as blue.
    EXPECT_EQ(dataset->image_data(0).size(), 0u);
    // The first dataset has used up its video, so the first frame needs a new one.
    auto again = loadDataset(args);
    // Pure red gives 0.299 * 255 = 76.2, stored as 76 * 256. With red and blue swapped it would be
    // 0.114 * 255, about 29.
    EXPECT_EQ((*again->image_data(0)[0].img)(0, 0), 76 << 8);
}

TEST(CalibDatasets, PreloadAndDuplicateFrames) {
    test::TemporaryDirectory directory;
    std::vector<cv::Mat> frames = colourFrames(4);
    // Frames 1 and 2 become exact copies of frame 0, so even a tolerance of 0.0 treats them as
    // duplicates.
    frames[1] = frames[0].clone();
    frames[2] = frames[0].clone();
    LoadDatasetArgs args = clipArgs(directory, frames);
    args.preload = true;
    args.duplicate_tolerance = 0.0;
    testing::internal::CaptureStdout();
    auto dataset = loadDataset(args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading videos/images into RAM. This may take a while.\n");
    // Preloaded keys are answered from memory, any number of times.
    for (int pass = 0; pass < 2; ++pass) {
        expectImage(dataset->image_data(0)[0], frames[0]);
        // A duplicate is blanked, not removed: its key stays valid and later frames keep theirs.
        EXPECT_TRUE(allBlack(dataset->image_data(100'000'000)[0]));
        // The kept frame is still the first one, so the third is black too.
        EXPECT_TRUE(allBlack(dataset->image_data(200'000'000)[0]));
        expectImage(dataset->image_data(300'000'000)[0], frames[3]);
    }

    // A negative tolerance switches the comparison off, so the copies come through unchanged.
    // Without preloading the frames again arrive in call order.
    args.preload = false;
    args.duplicate_tolerance = -1.0;
    auto unchecked = loadDataset(args);
    for (int i = 0; i < 4; ++i) expectImage(unchecked->image_data(0)[0], frames[i]);
}

TEST(CalibDatasets, VideoFilter) {
    test::TemporaryDirectory directory;
    const std::vector<cv::Mat> frames = colourFrames(2);
    LoadDatasetArgs args = clipArgs(directory, frames);
    args.video_filter = "hflip";
    cv::Mat flipped;
    // Flip code 1 mirrors left and right, as hflip does.
    cv::flip(frames[0], flipped, 1);
    expectImage(loadDataset(args)->image_data(0)[0], flipped);

    // Frames are read at the probed size; a filter that changes it would
    // split frames in the wrong places.
    args.video_filter = "scale=16:12";
    auto dataset = loadDataset(args);
    // Loading succeeds; the mismatch is reported when the first image is requested.
    EXPECT_EQ(test::exceptionText([&] { dataset->image_data(0); }),
              "Tervalo The video filter `scale=16:12` changes the frame size; it must keep 32x24.");
}

// data.jsonl text from lines.
std::string lines(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += item + "\n";
    return text;
}

// A line always lists cameras 0 and 1, even for folders with one video; the camera count comes
// from the videos found. secondMissing marks camera 1 as having no bitmap at that time.
std::string frameLine(double time, bool secondMissing = false) {
    return "{\"time\":" + std::to_string(time) + ",\"number\":1,\"frames\":[{\"cameraInd\":0}," +
           "{\"cameraInd\":1" + (secondMissing ? ",\"missingBitmap\":true" : "") + "}]}";
}

TEST(CalibDatasets, RecordingFolder) {
    test::TemporaryDirectory directory;
    const std::filesystem::path folder = directory.path() / "recording";
    std::filesystem::create_directory(folder);
    const std::vector<cv::Mat> first = colourFrames(4);
    // Of seven frames the first four are dropped, so the second video shares none with the first.
    // Three remain because camera 1 has a bitmap on three of the four frame lines; a video must
    // hold as many frames as there are lines with a bitmap for it.
    std::vector<cv::Mat> second = test::makeTestFrames(7, WIDTH, HEIGHT, CV_8UC3);
    second.erase(second.begin(), second.begin() + 4);
    writeVideo(folder / "data.mkv", first);
    writeVideo(folder / "data2.mkv", second);
    // The order matters. IMU lines surround the gyroscope sample at 1.25 s, the frame line at 1.5
    // s comes after the one at 2.0 s, and two ground truths share the time 1.6 s.
    test::writeTextFile((folder / "data.jsonl").string(), lines({
        "{\"header\":true}",
        frameLine(1.0),
        "{\"time\":1.0,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}",
        "{\"time\":1.125,\"sensor\":{\"type\":\"accelerometer\",\"values\":[0,0,10]}}",
        "{\"time\":1.25,\"sensor\":{\"type\":\"gyroscope\",\"values\":[4,5,6]}}",
        "{\"time\":1.375,\"sensor\":{\"type\":\"accelerometer\",\"values\":[2,0,12,99]}}",
        "{\"time\":1.5,\"sensor\":{\"type\":\"gyroscope\",\"values\":[7,8,9]}}",
        "{\"time\":1.6,\"sensor\":{\"type\":\"magnetometer\",\"values\":[1,1,1]},"
        "\"groundTruth\":{\"position\":{\"x\":1,\"y\":2,\"z\":3},\"orientation\":{\"w\":2,\"x\":0,\"y\":0,\"z\":0}}}",
        frameLine(2.0),
        frameLine(1.5),
        "{\"time\":1.6,\"groundTruth\":{\"position\":{\"x\":0,\"y\":0,\"z\":0},\"orientation\":{\"w\":1,\"x\":0,\"y\":0,\"z\":0}}}",
        "{\"time\":2.5,\"pose\":{\"name\":\"mocap\",\"position\":{\"x\":0,\"y\":1,\"z\":0},\"orientation\":{\"w\":0,\"x\":1,\"y\":0,\"z\":0}}}",
        "{\"time\":2.6,\"pose\":{\"name\":\"other\",\"position\":{\"x\":0,\"y\":1,\"z\":0},\"orientation\":{\"w\":1,\"x\":0,\"y\":0,\"z\":0}}}",
        frameLine(3.0, true),
    }));

    LoadDatasetArgs args;
    args.dataset_path = folder.string();
    args.pose_name = "mocap";
    testing::internal::CaptureStderr();
    auto dataset = loadDataset(args);
    // The warning is for the second ground truth at 1.6 s. The first is kept, as the position (1,
    // 2, 3) below confirms.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: duplicate timestamp in pose data\n");

    EXPECT_EQ(dataset->camera_count(), 2u);
    EXPECT_TRUE(dataset->has_imu());
    EXPECT_EQ(dataset->reserved(), 0);
    // Time 0 is the first frame line; the line at 1.5 s does not move time forward.
    EXPECT_EQ(dataset->frame_timestamps(), (std::vector<std::int64_t>{0, 1'000'000'000, 2'000'000'000}));
    // The source timestamps keep the recording's own clock, in nanoseconds.
    EXPECT_EQ(dataset->frame_source_timestamps(),
              (std::vector<std::int64_t>{1'000'000'000, 2'000'000'000, 3'000'000'000}));
    // Per camera, the line at 1.5 s stays in, since its frame does exist in the video. The list is
    // in file order and therefore not sorted.
    EXPECT_EQ(dataset->camera_timestamps(0),
              (std::vector<std::int64_t>{0, 1'000'000'000, 500'000'000, 2'000'000'000}));
    // Ends one entry earlier: the line at 3.0 s marks camera 1 as missing.
    EXPECT_EQ(dataset->camera_timestamps(1), (std::vector<std::int64_t>{0, 1'000'000'000, 500'000'000}));
    EXPECT_THROW(dataset->camera_timestamps(2), std::out_of_range);

    // The gyroscope sample at 1.25 s with the mean of its accelerometer
    // neighbours; the one at 1.0 s came before any accelerometer sample, the
    // one at 1.5 s waits for one after it.
    ASSERT_EQ(dataset->gyro_samples().size(), 1u);
    ASSERT_EQ(dataset->accel_samples().size(), 1u);
    EXPECT_EQ(dataset->gyro_samples()[0].t_ns, 250'000'000);
    EXPECT_EQ(dataset->gyro_samples()[0].data, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(dataset->accel_samples()[0].t_ns, 250'000'000);
    // (0, 0, 10) and (2, 0, 12) average to (1, 0, 11). The fourth value, 99, is ignored.
    EXPECT_EQ(dataset->accel_samples()[0].data, Eigen::Vector3d(1, 0, 11));

    // 1.6 s and 2.5 s less the start at 1.0 s. The pose named "other" at 2.6 s is left out because
    // "mocap" was asked for.
    EXPECT_EQ(dataset->ground_truth_timestamps(), (std::vector<std::int64_t>{600'000'000, 1'500'000'000}));
    ASSERT_EQ(dataset->ground_truth_poses().size(), 2u);
    // The file gives this quaternion as w = 2, so it has to be normalised to become the identity.
    EXPECT_TRUE(dataset->ground_truth_poses()[0].isApprox(
        calib::lie::SE3(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3))));
    // Eigen's constructor takes w first, so this is a half turn about x.
    EXPECT_TRUE(dataset->ground_truth_poses()[1].isApprox(
        calib::lie::SE3(Eigen::Quaterniond(0, 1, 0, 0), Eigen::Vector3d(0, 1, 0))));

    const std::vector<calib::ImageData> start = dataset->image_data(0);
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0].frame_index, 0);
    expectImage(start[0], first[0]);
    expectImage(start[1], second[0]);
    // Skips the lines at 2.0 and 1.5 s in both videos; camera 1 has no frame at 3.0 s.
    const std::vector<calib::ImageData> last = dataset->image_data(2'000'000'000);
    // The list keeps an entry for the camera without a frame, so a position in it still identifies
    // the camera.
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].frame_index, 1);
    expectImage(last[0], first[3]);
    EXPECT_TRUE(allBlack(last[1]));
    // Reading goes forward: after the key at 2 s, the earlier one at 1 s can no longer be reached
    // and is an error, not a wrong image.
    EXPECT_EQ(test::exceptionText([&] { dataset->image_data(1'000'000'000); }),
              "Tervalo Unexpected timestamp after skipping frames.");

    // A shift moves the frame keys only.
    args.shift_frame_timestamps_seconds = 0.5;
    // The same recording repeats its duplicate warning, which is checked above and just kept out
    // of the output here.
    testing::internal::CaptureStderr();
    auto shifted = loadDataset(args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shifted->frame_timestamps(),
              (std::vector<std::int64_t>{500'000'000, 1'500'000'000, 2'500'000'000}));
    EXPECT_EQ(shifted->gyro_samples()[0].t_ns, 250'000'000);
    EXPECT_EQ(shifted->ground_truth_timestamps()[0], 600'000'000);
}

TEST(CalibDatasets, PathsReachProgramsLiterally) {
    test::TemporaryDirectory directory;
    // Makes the temporary folder the working directory, so that the relative video path resolves
    // and a file created by the trap would land where the last check looks.
    test::WorkingDirectory inside(directory.path());
    // Were a path ever expanded by a shell, this would create the file PWNED.
    const std::string trap = "$(touch PWNED)";
    const std::filesystem::path folder = directory.path() / ("rec " + trap + " 'x\" y");
    std::filesystem::create_directory(folder);
    const std::vector<cv::Mat> frames = colourFrames(2);
    writeVideo(folder / "data.mkv", frames);
    test::writeTextFile((folder / "data.jsonl").string(), lines({frameLine(0.0), frameLine(0.5)}));
    // Relative, so that the name starts with a dash; the colon is no protocol.
    const std::string video = "-clip " + trap + ":1.mkv";
    writeVideo(directory.path() / video, frames);

    LoadDatasetArgs args;
    args.dataset_path = folder.string();
    auto recording = loadDataset(args);
    expectImage(recording->image_data(0)[0], frames[0]);
    args.dataset_path = video;
    // The null filter passes frames through unchanged: the filter option is in use with this file
    // name, yet the pixels still have to match.
    args.video_filter = "null";
    auto single = loadDataset(args);
    EXPECT_EQ(single->frame_timestamps().size(), 2u);
    expectImage(single->image_data(0)[0], frames[0]);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "PWNED"));
}

TEST(CalibDatasets, FolderErrors) {
    test::TemporaryDirectory directory;
    const std::filesystem::path root = directory.path();
    const std::vector<cv::Mat> frames = colourFrames(1);
    // Makes a folder with the named videos, one identical frame in each, and a data.jsonl with a
    // single frame line. With no names given, the videos are the one thing lacking.
    const auto folderWith = [&](const std::string &name, const std::vector<std::string> &videos) {
        const std::filesystem::path folder = root / name;
        std::filesystem::create_directory(folder);
        for (const std::string &video : videos) writeVideo(folder / video, frames);
        test::writeTextFile((folder / "data.jsonl").string(), lines({frameLine(0.0)}));
        return folder.string();
    };
    const auto load = [](const std::string &path, const std::string &base = "") {
        LoadDatasetArgs args;
        args.dataset_path = path;
        args.base_calibration_path = base;
        return test::exceptionText([&] { loadDataset(args); });
    };

    EXPECT_EQ(load((root / "none").string()), "Tervalo No dataset found in: " + (root / "none").string());
    // The refusal names what was looked for, and where.
    const std::string lookedFor = "Tervalo Failed to find any input video data: looked for data.mkv "
                                  "(or .mp4, .mov, .avi, .ts), data.bin with data.bin.json, and "
                                  "frames1/00000000.png in ";
    EXPECT_EQ(load(folderWith("empty", {})), lookedFor + (root / "empty").string());
    // An existing file whose extension is no video extension is read as a folder.
    test::writeTextFile((root / "clip.MP4").string(), "x");
    EXPECT_EQ(load((root / "clip.MP4").string()), lookedFor + (root / "clip.MP4").string());
    const std::string missingBase = (root / "calibration.json").string();
    EXPECT_EQ(load(folderWith("based", {"data.mkv"}), missingBase),
              "Tervalo Base calibration not found at: " + missingBase);
    // The search stops at the first missing camera.
    LoadDatasetArgs gap;
    // data2.mkv would be the second camera. As it is absent, data3.mkv is not looked at and one
    // camera remains.
    gap.dataset_path = folderWith("gap", {"data.mkv", "data3.mkv"});
    EXPECT_EQ(loadDataset(gap)->camera_count(), 1u);

    const std::string mixed = folderWith("mixed", {"data.mkv"});
    // Just the width differs, 16 instead of 32, which is enough for the refusal at load time.
    test::encodeVideo(mixed + "/data2.mkv", test::makeTestFrames(1, 16, 24, CV_8UC3), "rgb24", 10,
                      {"-c:v", "ffv1"});
    EXPECT_EQ(load(mixed),
              "Tervalo Multiple cameras with different resolutions are not supported. Found 32x24 and 16x24");

    const std::string noData = folderWith("nodata", {"data.mkv"});
    // The video is still there, so this failure is about the missing data.jsonl alone.
    std::filesystem::remove(noData + "/data.jsonl");
    EXPECT_EQ(load(noData), "Tervalo data.jsonl file not found");

    // An image folder is found but cannot be decoded.
    LoadDatasetArgs images;
    images.dataset_path = folderWith("images", {"data.mkv"});
    images.preload = true;
    // An empty folder of this name is enough for the recording to count as image input, even with
    // a data.mkv beside it.
    std::filesystem::create_directory(images.dataset_path + "/video");
    auto dataset = loadDataset(images);
    EXPECT_EQ(dataset->frame_timestamps().size(), 1u);
    // Although preloading was asked for, loading succeeds and gives the timestamps; the error
    // appears with the first image.
    EXPECT_EQ(test::exceptionText([&] { dataset->image_data(0); }),
              "Tervalo Built without image inputs support.");
}

// What the recorder writes (raw data.bin with its sidecar), and the PNG
// folder the replay also reads, give the same images and IMU samples.
TEST(CalibDatasets, RecorderFormsReadLikeTheReplay) {
    test::TemporaryDirectory directory;
    test::AprilGridRecordingSpec spec;
    spec.seconds = 0.4;
    spec.width = 64;
    spec.height = 48;
    const std::string raw = (directory.path() / "raw").string();
    test::writeAprilGridRecording(raw, spec);
    // Nothing but the storage form changes between the two recordings, so any difference in the
    // images comes from reading them.
    spec.pngFrames = true;
    const std::string png = (directory.path() / "png").string();
    test::writeAprilGridRecording(png, spec);
    // Confirms that the two folders really hold different forms. With a data.bin in the second
    // one, the test could compare the raw form with itself.
    ASSERT_TRUE(std::filesystem::exists(raw + "/data.bin.json"));
    ASSERT_FALSE(std::filesystem::exists(png + "/data.bin"));

    LoadDatasetArgs args;
    args.dataset_path = raw;
    auto fromRaw = loadDataset(args);
    args.dataset_path = png;
    auto fromPng = loadDataset(args);
    for (const auto *dataset : {fromRaw.get(), fromPng.get()}) {
        EXPECT_EQ(dataset->camera_count(), 1u);
        int width = 0, height = 0;
        dataset->resolution(width, height);
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        EXPECT_EQ(dataset->frame_timestamps().size(), 6u);
        // 200 Hz from 0 to 0.5 s, paired from the second sample on.
        EXPECT_GE(dataset->gyro_samples().size(), 90u);
    }
    // The keys of the raw recording are used for both datasets, in ascending order as reading
    // requires, so the PNG form must have the same ones.
    for (std::int64_t key : fromRaw->frame_timestamps()) {
        const std::vector<calib::ImageData> a = fromRaw->image_data(key);
        const std::vector<calib::ImageData> b = fromPng->image_data(key);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        ASSERT_TRUE(a[0].img && b[0].img);
        // Both forms are lossless, so the 64 * 48 = 3072 pixels must match exactly. Two blank
        // images would match as well, which is why the next check follows.
        EXPECT_TRUE(std::equal(a[0].img->ptr, a[0].img->ptr + 64 * 48, b[0].img->ptr));
        // Rendered, not blank.
        EXPECT_NE(*std::max_element(a[0].img->ptr, a[0].img->ptr + 64 * 48), 0);
    }
}

} // namespace
