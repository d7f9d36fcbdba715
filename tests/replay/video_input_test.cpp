/*
 * Checks how videos are found, opened, decoded, preloaded and refused, using small recordings that
 * each test makes in its own temporary directory. The usual path is to generate frames, write them
 * as an mp4, a raw file with a JSON sidecar or a PNG sequence, open them with `createVideoInput`,
 * and compare what `getFrame` returns with the source frames. Lossless routes are compared value
 * by value, lossy ones by mean difference. Failures are checked through the text of the exception
 * and, where a warning matters, through captured stderr. Options are set before an input is
 * created, and a preloaded input must run `preload` before its first `getFrame`.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "replay/video_input.hpp"
#include "replay/video_reader.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/bitmap.hpp"

namespace {

namespace fs = std::filesystem;
using tervalo::ColorFormat;

// Width and height differ so that a swap of the two shows up. The fake ffprobe and the JSON
// sidecars below spell the size out as 64 and 48, so they must change along with these constants.
constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;
// The preloading test reads frame number 9, so fewer than ten frames would put its index out of
// range.
constexpr int FRAMES = 10;

// Full range, so that decoding to grey gives back the exact values.
const std::vector<std::string> LOSSLESS_GREY{"-c:v",     "libx264", "-qp",          "0",
                                             "-pix_fmt", "gray",    "-color_range", "pc"};

// Each test gets its own copy and then changes single fields, so settings do not carry over from
// one test to another.
odometry::VideoInputOptions videoOptions(const std::string &path) {
    odometry::VideoInputOptions options;
    options.path = path;
    options.allowFfmpeg = true;
    return options;
}

// Frames until the first empty one (at most `limit`).
std::vector<cv::Mat> readAll(odometry::VideoInput &input, int limit = 100) {
    // Counts from 0, so the input must be new or just reset: a forward-only input returns a null
    // pointer for a number already passed, and the loop dereferences the result without a check.
    // The limit ends the loop even if no empty frame ever comes.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < limit; ++i) {
        std::shared_ptr<util::Bitmap> frame = input.getFrame(i);
        if (frame->isEmpty()) break;
        // The clone owns its pixels, so the list stays valid whatever happens to the bitmap once
        // this round lets go of it.
        frames.push_back(frame->asMat().clone());
    }
    return frames;
}

// Size and type are compared first because `cv::norm` throws on two matrices that differ in
// either. NORM_INF is the largest absolute difference over all channels, so zero means that every
// value matches.
bool identical(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Sum of absolute differences divided by the number of channel values. A 64x48 colour frame has 64
// * 48 * 3 = 9216 of them, so a mean of 3.0 stands for a sum of 27648. Both matrices need the same
// size and type, and must not be empty.
double meanDifference(const cv::Mat &a, const cv::Mat &b) {
    return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

void expectIdenticalFrames(const std::vector<cv::Mat> &decoded,
                           const std::vector<cv::Mat> &expected) {
    // Stops before the loop could index past the shorter list. A failed ASSERT returns from this
    // helper only, and the calling test carries on.
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i)
        EXPECT_TRUE(identical(decoded[i], expected[i])) << i;
}

TEST(VideoInput, DecodesGreyMp4InOrder) {
    test::TemporaryDirectory directory;
    const std::string path = directory.path().string() + "/data.mp4";
    const std::vector<cv::Mat> frames = test::makeTestFrames(FRAMES, WIDTH, HEIGHT, CV_8UC1);
    test::encodeVideo(path, frames, "gray", 10, LOSSLESS_GREY);

    // The parallel reader has to keep the same numbering, refusals and end of video as the plain
    // one, so both go through the same steps.
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        odometry::VideoInputOptions options = videoOptions(path);
        options.parallel = parallel;
        auto input = odometry::createVideoInput(options);
        int width = 0, height = 0;
        input->getResolution(width, height);
        EXPECT_EQ(width, WIDTH);
        EXPECT_EQ(height, HEIGHT);
        double fps = 0;
        EXPECT_TRUE(input->getFps(fps));
        EXPECT_EQ(fps, 10);
        ColorFormat format = ColorFormat::NONE;
        EXPECT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, ColorFormat::GRAY);

        // The first number asked for is the first frame; numbers count from it.
        EXPECT_TRUE(identical(input->getFrame(10)->asMat(), frames[0]));
        // The first call fixed number 10 as the base, so 11 means 11 - 10 = 1, the second frame.
        EXPECT_TRUE(identical(input->getFrame(11)->asMat(), frames[1]));
        // A number already passed (a repeated frames line) gets no image;
        // a jump ahead skips frames.
        testing::internal::CaptureStderr();
        // A passed number gives a null pointer, which differs from the empty bitmap given after
        // the end. Number 5 lies even before the base of 10.
        EXPECT_FALSE(input->getFrame(11));
        EXPECT_FALSE(input->getFrame(5));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("read forward only"),
                  std::string::npos);
        // 14 - 10 = 4: frames 2 and 3 are read past and dropped. It also shows that the two
        // refused calls did not move the reading position.
        EXPECT_TRUE(identical(input->getFrame(14)->asMat(), frames[4]));
        // Reset goes back to the first frame and also drops the base of 10, since `readAll` starts
        // again from number 0.
        input->reset();
        expectIdenticalFrames(readAll(*input), frames);
        // After the last frame: empty images.
        std::shared_ptr<util::Bitmap> after = input->getFrame(FRAMES + 2);
        // `readAll` stopped at the empty image for number 10, so number 12 is still a request
        // forward. Past the end the pointer is valid and the bitmap has size zero.
        EXPECT_EQ(after->getWidth(), 0);
        EXPECT_EQ(after->getHeight(), 0);
    }
}

// ffprobe prints 0/0 for a rate it does not know: unknown, never a NaN.
TEST(VideoInput, ZeroOverZeroFrameRateIsUnknown) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    const std::vector<cv::Mat> frames = test::makeTestFrames(2, WIDTH, HEIGHT, CV_8UC1);
    // ffmpeg itself is not replaced: only ffprobe is shadowed below, so the decoding still runs
    // through the real program.
    test::encodeVideo(folder + "/data.mp4", frames, "gray", 10, LOSSLESS_GREY);
    // An ffprobe that knows no frame rate, found first on the search path.
    fs::create_directories(folder + "/bin");
    // The script looks for a key word in its joined arguments and answers with the first branch
    // that matches. Size and pixel format are the true ones of the file above, which leaves the
    // frame rate as the one unknown. Any other query prints nothing.
    test::writeTextFile(folder + "/bin/ffprobe", "#!/bin/sh\n"
                                                 "case \"$*\" in\n"
                                                 "  *avg_frame_rate*) echo 0/0 ;;\n"
                                                 "  *width,height*) echo 64x48 ;;\n"
                                                 "  *pix_fmt*) echo gray ;;\n"
                                                 "esac\n");
    // A newly written file normally has no execute permission, and the search path would then not
    // yield it as a program.
    fs::permissions(folder + "/bin/ffprobe", fs::perms::owner_all);
    // Copied into a string because the pointer from `getenv` may become invalid at the next
    // `setenv`. All results are collected before the old value is put back, and the checks come
    // after that, so a failed check cannot leave the changed path to later tests.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (folder + "/bin:" + path).c_str(), 1);

    testing::internal::CaptureStderr();
    const double probed = odometry::probeVideoFps(folder + "/data.mp4");
    auto input = odometry::createVideoInput(videoOptions(folder + "/data.mp4"));
    // Starts at -1 so that the 0 expected below proves that `getFps` writes its argument even when
    // it returns false.
    double fps = -1;
    const bool known = input->getFps(fps);
    const std::vector<cv::Mat> decoded = readAll(*input);
    const std::string printed = testing::internal::GetCapturedStderr();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(probed, 0);
    EXPECT_FALSE(known);
    EXPECT_EQ(fps, 0);
    // An unknown rate is an ordinary answer, so neither the probe nor the opening may print a
    // warning about it.
    EXPECT_EQ(printed, "");
    expectIdenticalFrames(decoded, frames);
}

TEST(VideoInput, DecodesColourMp4AsColourOrGrey) {
    test::TemporaryDirectory directory;
    const std::string path = directory.path().string() + "/data.mp4";
    const std::vector<cv::Mat> frames = test::makeTestFrames(FRAMES, WIDTH, HEIGHT, CV_8UC3);
    // This encoding is close but not exact: the compression is lossy and the change from RGB to
    // YUV and back rounds. yuv444p keeps colour at full resolution, so sharp colour edges do not
    // add a large error. Hence the limit on the mean difference instead of equality.
    test::encodeVideo(path, frames, "rgb24", 10,
                      {"-c:v", "libx264", "-crf", "1", "-pix_fmt", "yuv444p"});

    odometry::VideoInputOptions options = videoOptions(path);
    options.color = true;
    auto colour = odometry::createVideoInput(options);
    ColorFormat format = ColorFormat::NONE;
    EXPECT_TRUE(colour->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::RGB);
    const std::vector<cv::Mat> decoded = readAll(*colour);
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(decoded[i].type(), CV_8UC3);
        EXPECT_LT(meanDifference(decoded[i], frames[i]), 3.0) << i;
    }

    // The same file is opened again with only the colour flag changed, so the grey result comes
    // from the reader and not from the way the file was encoded.
    options.color = false;
    auto grey = odometry::createVideoInput(options);
    EXPECT_TRUE(grey->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY);
    const std::vector<cv::Mat> decodedGrey = readAll(*grey);
    ASSERT_EQ(decodedGrey.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        cv::Mat expected;
        // The test frames hold red first, so the reference must use the RGB conversion; the BGR
        // one would swap the weights of red and blue.
        cv::cvtColor(frames[i], expected, cv::COLOR_RGB2GRAY);
        ASSERT_EQ(decodedGrey[i].type(), CV_8UC1);
        EXPECT_LT(meanDifference(decodedGrey[i], expected), 3.0) << i;
    }
}

TEST(VideoInput, DecodesRawVideoWithSidecar) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();

    // Sixteen-bit frames must come back unchanged, so a detour through eight bits anywhere in the
    // decoding would fail the comparison.
    const std::vector<cv::Mat> depth = test::makeTestFrames(FRAMES, WIDTH, HEIGHT, CV_16UC1);
    test::writeRawVideo(folder + "/data.bin", depth, "gray16le", 30);
    auto depthInput = odometry::createVideoInput(videoOptions(folder + "/data.bin"));
    ColorFormat format = ColorFormat::NONE;
    EXPECT_TRUE(depthInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY16);
    double fps = 0;
    EXPECT_TRUE(depthInput->getFps(fps));
    EXPECT_EQ(fps, 30);
    expectIdenticalFrames(readAll(*depthInput), depth);

    // The recorder's rgb32 frames hold red, green, blue, alpha bytes.
    const std::vector<cv::Mat> rgba = test::makeTestFrames(3, WIDTH, HEIGHT, CV_8UC4);
    test::writeRawVideo(folder + "/data2.bin", rgba, "rgb32", 30);
    auto rgbaInput = odometry::createVideoInput(videoOptions(folder + "/data2.bin"));
    EXPECT_TRUE(rgbaInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::RGBA);
    expectIdenticalFrames(readAll(*rgbaInput), rgba);

    // Without a sidecar: the calibration's size, 30 fps, grey.
    const std::vector<cv::Mat> grey = test::makeTestFrames(4, WIDTH, HEIGHT, CV_8UC1);
    // Written with a rate of 5, so that the 30 expected below can only be the default and not a
    // value from the sidecar, which is removed next.
    test::writeRawVideo(folder + "/data3.bin", grey, "gray", 5);
    fs::remove(folder + "/data3.bin.json");
    odometry::VideoInputOptions options = videoOptions(folder + "/data3.bin");
    // With the sidecar gone the raw bytes say nothing about their shape, so the options must
    // supply width and height.
    options.width = WIDTH;
    options.height = HEIGHT;
    auto greyInput = odometry::createVideoInput(options);
    // The default rate counts as known: the call returns true, unlike for an mp4 whose probe gives
    // no usable rate.
    EXPECT_TRUE(greyInput->getFps(fps));
    EXPECT_EQ(fps, 30);
    EXPECT_TRUE(greyInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY);
    expectIdenticalFrames(readAll(*greyInput), grey);

    // The same arguments in the same order as the documented command line.
    EXPECT_EQ(
        odometry::ffmpegDecodeArguments(videoOptions("rec/data.bin"), "gray", 640, 400, "gray"),
        (std::vector<std::string>{"ffmpeg",
                                  "-hide_banner",
                                  "-nostats",
                                  "-loglevel",
                                  "quiet",
                                  "-f",
                                  "rawvideo",
                                  "-pixel_format",
                                  "gray",
                                  "-video_size",
                                  "640x400",
                                  "-i",
                                  // A file, whatever its name looks like.
                                  "file:rec/data.bin",
                                  "-f",
                                  "rawvideo",
                                  "-vcodec",
                                  "rawvideo",
                                  "-vsync",
                                  "0",
                                  "-pix_fmt",
                                  "gray",
                                  "-"}));
    // Covers the other branches of the argument list: verbose output swaps `-nostats` and `quiet`
    // for `-stats` and `verbose`, the empty pixel format and zero size leave out the raw input
    // options, mp4 maps to the `mov` demuxer, and the filter goes in just before the output pixel
    // format.
    odometry::VideoInputOptions verbose = videoOptions("f/data.mp4");
    verbose.verbose = true;
    verbose.ffmpegFilter = "vflip";
    // A container's demuxer follows its extension, never its content.
    EXPECT_EQ(odometry::ffmpegDecodeArguments(verbose, "", 0, 0, "rgb24"),
              (std::vector<std::string>{"ffmpeg", "-hide_banner", "-stats", "-loglevel", "verbose",
                                        "-f", "mov", "-i", "file:f/data.mp4", "-f", "rawvideo", "-vcodec", "rawvideo",
                                        "-vsync", "0", "-vf", "vflip", "-pix_fmt", "rgb24", "-"}));
}

TEST(VideoInput, RecordingVideoFiltersTouchNoFilesAndKeepTheSize) {
    struct Case {
        const char *filter;
        bool allowed;
    };
    // The decision covers the whole string. A filter that passes alone can fail through one
    // option, as `rotate=0.1` does once `ow` sets an output width, and `vflip` fails once a
    // trailing comma leaves an empty entry after it.
    const Case cases[] = {
        {"vflip", true},
        {"hflip,rotate=0.1,format=gray,setsar=1", true},
        // Filters that change the size or the rate of the frames.
        {"scale=320:-1,format=gray", false},
        {"crop=iw/2:ih/2:0:0", false},
        {"transpose=1", false},
        {"fps=15", false},
        {"pad=640:480", false},
        {"rotate=0.1:ow=rotw(0.1)", false},
        {"drawtext=textfile=/etc/passwd", false},
        {"movie=/tmp/outside.png", false},
        {"metadata=print:file=/tmp/written.txt", false},
        {"scale=320:-1,metadata=print:file=/tmp/x", false},
        {"scale=320:-1[a];movie=/x[b]", false},
        {"scale=320:-1;movie=/x", false},
        {"scale='320':-1", false},
        {"vflip,", false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        const std::string kept = odometry::allowedRecordingVideoFilter(c.filter);
        const std::string warnings = testing::internal::GetCapturedStderr();
        // The result is the text unchanged or an empty string; a chain is not trimmed down to its
        // accepted parts.
        EXPECT_EQ(kept, c.allowed ? std::string(c.filter) : std::string()) << c.filter;
        // Compares two booleans, so the warning must appear for a refused filter and must be
        // missing for an accepted one.
        EXPECT_EQ(warnings.find("Ignoring `videoFilter`") != std::string::npos, !c.allowed)
            << c.filter << ": " << warnings;
    }
}

TEST(VideoInput, RejectsIncompleteRawVideoDescriptions) {
    test::TemporaryDirectory directory;
    const std::string path = directory.path().string() + "/data.bin";
    const std::string sidecar = path + ".json";
    // Exactly one full grey frame, 64 * 48 = 3072 bytes, so the amount of video data gives no
    // cause for an error and only the description does.
    test::writeBinaryFile(path, std::string(WIDTH * HEIGHT, '\0'));

    // Empty text stands for no sidecar at all. Removing a file that does not exist is no error,
    // which the first case relies on. Other cases overwrite the sidecar of the case before.
    auto error = [&](const std::string &sidecarText) {
        if (sidecarText.empty()) {
            fs::remove(sidecar);
        } else {
            test::writeTextFile(sidecar, sidecarText);
        }
        return test::exceptionText<std::runtime_error>(
            [&] { odometry::createVideoInput(videoOptions(path)); });
    };
    // The messages also fix the order of the checks: the array has none of the fields and is
    // reported for `width`, and the object with only a size lacks two fields but is reported for
    // `fps`. A quoted number is not converted, and a pixel format must match as a whole, so extra
    // words after a known name are refused.
    const struct {
        const char *sidecar;
        std::string message;
    } cases[] = {
        {"", "Could not determine video dimensions for `" + path +
                 "`. Add `imageWidth` and `imageHeight` fields to calibration.json."},
        {R"({"width":64,"height":48})", sidecar + ": Missing field `fps`."},
        {R"({"width":64,"fps":30,"pixelFormat":"gray"})", sidecar + ": Missing field `height`."},
        {"[64, 48]", sidecar + ": Missing field `width`."},
        {R"({"width":64,"height":48,"fps":"30","pixelFormat":"gray"})",
         sidecar + ": Field `fps` is not a number."},
        {R"({"width":64,"height":48,"fps":30,"pixelFormat":7})",
         sidecar + ": Field `pixelFormat` is not a string."},
        {R"({"width":64,"height":48,"fps":30,"pixelFormat":"gray -vf vflip"})",
         sidecar + ": Unsupported `pixelFormat` \"gray -vf vflip\"."},
        {R"({"width":64,"height":48,"fps":30,"pixelFormat":"-gray"})",
         sidecar + ": Unsupported `pixelFormat` \"-gray\"."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error(c.sidecar), "Tervalo error: " + c.message) << c.sidecar;
}

TEST(VideoInput, DecodesPngSequencesWithExactValues) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();

    // 16-bit grey; the second image is larger than the first.
    std::vector<cv::Mat> depth = test::makeTestFrames(3, WIDTH, HEIGHT, CV_16UC1);
    // Takes the second frame of an 80x60 set. The assignment shares the reference-counted pixels,
    // so they outlive the temporary vector.
    depth[1] = test::makeTestFrames(2, WIDTH + 16, HEIGHT + 12, CV_16UC1)[1];
    test::writePngSequence(folder + "/frames1", depth);
    bool isImageFolder = false;
    const std::string depthPath = odometry::findVideoPath(folder, 0, isImageFolder);
    ASSERT_TRUE(isImageFolder);
    odometry::VideoInputOptions options = videoOptions(depthPath);
    // `findVideoPath` reports the kind of source separately from its path, and the caller has to
    // pass that flag on in the options.
    options.isImageFolder = true;
    auto depthInput = odometry::createVideoInput(options);
    ColorFormat format = ColorFormat::NONE;
    EXPECT_TRUE(depthInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY16);
    double fps = 0;
    // A folder of images carries no frame rate, so it is reported as unknown.
    EXPECT_FALSE(depthInput->getFps(fps));
    // The comparison includes the size, so the larger second image must arrive as 80x60 and not be
    // fitted to the first.
    expectIdenticalFrames(readAll(*depthInput), depth);

    // 8-bit colour images are delivered as grey.
    const std::vector<cv::Mat> colour = test::makeTestFrames(2, WIDTH, HEIGHT, CV_8UC3);
    test::writePngSequence(folder + "/frames2", colour);
    options.path = folder + "/frames2";
    // Image folders must open without ffmpeg, so it is switched off here and stays off for the
    // next folder too.
    options.allowFfmpeg = false;
    auto greyInput = odometry::createVideoInput(options);
    EXPECT_TRUE(greyInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY);
    const std::vector<cv::Mat> decoded = readAll(*greyInput);
    ASSERT_EQ(decoded.size(), 2u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        cv::Mat expected;
        cv::cvtColor(colour[i], expected, cv::COLOR_RGB2GRAY);
        // Equality is required here, unlike for the mp4: PNG is lossless, so the reader's grey
        // conversion has to round exactly as `cvtColor` does.
        EXPECT_TRUE(identical(decoded[i], expected)) << i;
    }

    // Images of a few grey levels, which the encoder stores with fewer bits.
    std::vector<cv::Mat> levels(2, cv::Mat(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0)));
    levels[0].colRange(0, WIDTH / 2).setTo(255);
    // The two elements start as headers on one shared pixel buffer, so the second gets a matrix of
    // its own. Writing into it directly would change the first image as well. Its values 128 and
    // 64 are not multiples of 17, so plain grey of four bits or fewer cannot hold them.
    levels[1] = cv::Mat(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(128));
    levels[1].rowRange(0, HEIGHT / 2).setTo(64);
    test::writePngSequence(folder + "/frames3", levels);
    options.path = folder + "/frames3";
    auto levelInput = odometry::createVideoInput(options);
    EXPECT_TRUE(levelInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY);
    expectIdenticalFrames(readAll(*levelInput), levels);
}

TEST(VideoInput, LooksUpVideosInOrder) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();
    // Starts as true so that the check below proves the flag is cleared even when nothing is
    // found.
    bool isImageFolder = true;
    EXPECT_EQ(odometry::findVideoPath(folder, 0, isImageFolder), "");
    EXPECT_FALSE(isImageFolder);

    // An image folder counts only with its first image.
    fs::create_directories(folder + "/frames1");
    // An empty file is enough, because the lookup goes by names and does not open the image.
    test::writeTextFile(folder + "/frames1/00000001.png", "");
    EXPECT_EQ(odometry::findVideoPath(folder, 0, isImageFolder), "");
    test::writeTextFile(folder + "/frames1/00000000.png", "");
    EXPECT_EQ(odometry::findVideoPath(folder, 0, isImageFolder), folder + "/frames1");
    EXPECT_TRUE(isImageFolder);

    // A video wins over the image folder; ts, mov, avi, mp4, mkv, bin in this order.
    const std::vector<std::string> extensions{"bin", "mkv", "mp4", "avi", "mov", "ts"};
    // The list runs from the lowest priority to the highest. Files from earlier rounds stay in
    // place, so each new one must win over all those before it and over the image folder.
    for (const std::string &extension : extensions) {
        test::writeTextFile(folder + "/data." + extension, "");
        EXPECT_EQ(odometry::findVideoPath(folder, 0, isImageFolder), folder + "/data." + extension);
        EXPECT_FALSE(isImageFolder);
    }
    // Index 1 looks for `data2`, so the videos of the first camera are not used in its place.
    EXPECT_EQ(odometry::findVideoPath(folder, 1, isImageFolder), "");
    test::writeTextFile(folder + "/data2.mkv", "");
    test::writeTextFile(folder + "/data3.mp4", "");
    EXPECT_EQ(odometry::findVideoPath(folder, 1, isImageFolder), folder + "/data2.mkv");
    EXPECT_EQ(odometry::findVideoPath(folder, 2, isImageFolder), folder + "/data3.mp4");

    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    EXPECT_EQ(odometry::videoCameraIndices(parameters, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(odometry::videoCameraIndices(parameters, 0).empty());
    // Without stereo only the first camera is read, however many there are, and a count of zero
    // gives an empty list in both modes.
    parameters.tracker.useStereo = false;
    EXPECT_EQ(odometry::videoCameraIndices(parameters, 3), (std::vector<int>{0}));
    EXPECT_TRUE(odometry::videoCameraIndices(parameters, 0).empty());
}

TEST(VideoInput, PreloadsFramesByNumber) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string() + "/frames1";
    const std::vector<cv::Mat> depth = test::makeTestFrames(FRAMES, WIDTH, HEIGHT, CV_16UC1);
    test::writePngSequence(folder, depth);
    odometry::VideoInputOptions options = videoOptions(folder);
    options.isImageFolder = true;
    options.preloaded = true;
    // The limit acts as the highest number and not as a count: number 5 is served below, which
    // makes six frames, and number 6 is missing.
    options.maxFrames = 5;

    auto input = odometry::createVideoInput(options);
    // Before `preload` the store is empty, and a missing number throws here instead of giving a
    // null or empty image.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { input->getFrame(0); }),
              "Tervalo error: Frame 0 missing from preloaded video input");
    input->preload();
    // The order 3, 0, 5 goes backwards on purpose: stored frames are looked up by number and are
    // not bound to reading forward.
    for (int i : {3, 0, 5}) EXPECT_TRUE(identical(input->getFrame(i)->asMat(), depth[i])) << i;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { input->getFrame(6); }),
              "Tervalo error: Frame 6 missing from preloaded video input");
    // Too late to change the stored frames.
    input->setOutputResolution(32, 24);
    EXPECT_EQ(input->getFrame(1)->getWidth(), WIDTH);

    // Resized on the way in; nearest neighbour invents no depth values.
    options.maxFrames = 0;
    auto scaled = odometry::createVideoInput(options);
    // 35x25 is not a whole fraction of 64x48, so an interpolating resize would have to blend
    // neighbouring pixels.
    scaled->setOutputResolution(WIDTH / 2 + 3, HEIGHT / 2 + 1);
    scaled->preload();
    int width = 0, height = 0;
    scaled->getResolution(width, height);
    // The reported resolution stays that of the source; only the frames themselves take the output
    // size.
    EXPECT_EQ(width, WIDTH);
    const cv::Mat frame = scaled->getFrame(9)->asMat();
    ASSERT_EQ(frame.cols, WIDTH / 2 + 3);
    ASSERT_EQ(frame.rows, HEIGHT / 2 + 1);
    // Every value in the resized frame must occur somewhere in the source frame, which averaged
    // depths would in general not do.
    std::set<std::uint16_t> values(depth[9].begin<std::uint16_t>(), depth[9].end<std::uint16_t>());
    for (auto it = frame.begin<std::uint16_t>(); it != frame.end<std::uint16_t>(); ++it) {
        ASSERT_TRUE(values.count(*it)) << *it;
    }
}

// A video far longer than the memory allows ends preloading with an error,
// not with the memory full.
TEST(VideoInput, PreloadingStopsAtItsMemoryLimit) {
    test::TemporaryDirectory directory;
    const std::string path = directory.path().string() + "/data.bin";
    // 100 frames of 12 KiB: 1.2 MB.
    test::writeRawVideo(path, test::makeTestFrames(100, 128, 96, CV_8UC1), "gray", 30);
    odometry::VideoInputOptions options = videoOptions(path);
    options.preloaded = true;
    // The limit is 1048576 bytes and a frame has 128 * 96 = 12288 bytes of pixels. 85 frames take
    // 1044480 and still fit, and the 86th would bring the total to 1056768.
    options.preloadLimitBytes = std::size_t{1} << 20;
    const std::string text = test::exceptionText<std::runtime_error>(
        [&] { odometry::createVideoInput(options)->preload(); });
    EXPECT_NE(text.find("`preloadVideo`: "), std::string::npos) << text;
    EXPECT_NE(text.find("data.bin holds more than 1 MB of frames"), std::string::npos) << text;

    // 2097152 bytes hold all 100 frames, 1228800 bytes of pixels. Reading the last number shows
    // that none was left out.
    options.preloadLimitBytes = std::size_t{2} << 20;
    auto input = odometry::createVideoInput(options);
    input->preload();
    EXPECT_FALSE(input->getFrame(99)->isEmpty());
}

TEST(VideoInput, ReportsVideosThatCannotBeRead) {
    test::TemporaryDirectory directory;
    const std::string folder = directory.path().string();

    odometry::VideoInputOptions options = videoOptions(folder + "/data.mp4");
    // The file does not exist yet, but the error names the build, so this check comes before any
    // look at the file.
    options.allowFfmpeg = false;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { odometry::createVideoInput(options); }),
              "Tervalo error: Only ImageReader is supported in this build.");

    // Not a video: the probes warn and the reader does not open.
    test::writeTextFile(folder + "/data.mp4", "not a video");
    options.allowFfmpeg = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { odometry::createVideoInput(options); }),
              "Tervalo error: Could not open video: " + folder + "/data.mp4");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Tervalo WARN: Failed to extract resolution information"),
              std::string::npos);

    // The folder is not there yet, so the error names the first image that the reader expects in
    // it.
    options.path = folder + "/frames1";
    options.isImageFolder = true;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { odometry::createVideoInput(options); }),
              "Tervalo error: No such file " + folder + "/frames1/00000000.png");

    // A small PNG whose header states 50000 x 50000 pixels is not decoded
    // (it would take gigabytes).
    test::writePngSequence(folder + "/frames1", test::makeTestFrames(1, 8, 8, CV_8UC1));
    std::string png = test::readFileText(fs::path(folder) / "frames1" / "00000000.png");
    // The IHDR chunk: length, type, width and height (big-endian), ..., CRC.
    ASSERT_EQ(png.compare(12, 4, "IHDR"), 0);
    // Width and height sit at bytes 16 and 20, after the 8-byte signature, the chunk length and
    // the chunk type. 50000 is 0xC350, so each becomes the bytes 00 00 C3 50.
    for (int offset : {16, 20}) {
        const unsigned side = 50000;
        for (int k = 0; k < 4; ++k) png[offset + k] = static_cast<char>((side >> (24 - 8 * k)) & 0xFF);
    }
    // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12 to 28, and
    // is stored at 29. It has to be renewed so that the image is refused for its size and not for
    // a wrong checksum.
    const unsigned crc =
        lodepng_crc32(reinterpret_cast<const unsigned char *>(png.data()) + 12, 17);
    for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<char>((crc >> (24 - 8 * k)) & 0xFF);
    test::writeTextFile(folder + "/frames1/00000000.png", png);
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { odometry::createVideoInput(options); }),
              "Tervalo error: Could not open video: " + folder + "/frames1");
    // The exception only says that the video could not be opened; the reason, with the size found,
    // goes to stderr.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "00000000.png: the image size 50000x50000 is no camera's"),
              std::string::npos);
}

// Shell text in the folder name or the filter reaches ffmpeg literally.
TEST(VideoInput, ShellTextInPathsAndFiltersStaysLiteral) {
    test::TemporaryDirectory directory;
    // Relative paths now point into the temporary directory, so a file made by a stray `touch`
    // would land in the tree searched at the end. Being declared after `directory`, this object is
    // destroyed before it.
    test::WorkingDirectory workingDirectory(directory.path());
    // The name holds quotes and a command substitution. A shell that parsed it would run `touch`,
    // while a program given it as one argument sees only a folder name.
    const std::string folder = (directory.path() / "x\"$(touch PWNED)\"").string();
    fs::create_directories(folder);
    const std::vector<cv::Mat> frames = test::makeTestFrames(3, WIDTH, HEIGHT, CV_8UC1);
    test::encodeVideo(folder + "/data.mp4", frames, "gray", 10, LOSSLESS_GREY);
    test::writeRawVideo(folder + "/data2.bin", frames, "gray", 10);

    bool isImageFolder = false;
    const std::string path = odometry::findVideoPath(folder, 0, isImageFolder);
    ASSERT_EQ(path, folder + "/data.mp4");
    expectIdenticalFrames(readAll(*odometry::createVideoInput(videoOptions(path))), frames);
    expectIdenticalFrames(readAll(*odometry::createVideoInput(videoOptions(folder + "/data2.bin"))),
                          frames);

    // A filter is one argument: a real one works, shell text fails cleanly.
    odometry::VideoInputOptions options = videoOptions(path);
    options.ffmpegFilter = "vflip";
    const std::vector<cv::Mat> flipped = readAll(*odometry::createVideoInput(options));
    ASSERT_EQ(flipped.size(), frames.size());
    cv::Mat expected;
    // Flip code 0 turns the image upside down, which is what `vflip` does.
    cv::flip(frames[2], expected, 0);
    EXPECT_TRUE(identical(flipped[2], expected));
    // `null` is a real ffmpeg filter, so the text starts out valid. Taken as one argument, the
    // whole string is no filter, and the opening must fail for lack of frames.
    options.ffmpegFilter = "null\"; touch PWNED; echo \"";
    EXPECT_NE(test::exceptionText<std::runtime_error>([&] { odometry::createVideoInput(options); })
                  .find("gives no frames"),
              std::string::npos);

    // Runs last, after every open above, and searches all levels because the folder with the
    // videos lies inside the temporary directory.
    for (const auto &entry : fs::recursive_directory_iterator(directory.path())) {
        EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
    }
}

} // namespace
