/*
 * Checks how camera and depth frames become video files, from the file name, pixel format and
 * codec chosen down to the bytes on disk. Frames enter through createVideoRecorder, or through
 * Recorder::build where data.jsonl or the parameters matter too, while the ffmpeg command line is
 * checked as a plain argument vector without running it. Files are read only after the recorder
 * has been destroyed, because that is what completes them. Warnings are read from captured stderr,
 * so a capture has to start before the call that prints. Several tests need real ffmpeg and
 * ffprobe on the PATH.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/parameters.hpp"
#include "recorder/encoded_video_recorder.hpp"
#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/recorder.hpp"
#include "recorder/video_recorder.hpp"
#include "recorder/video_recording_options.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/subprocess.hpp"
#include "tests/support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using recorder::FfmpegPipeParameters;
using recorder::VideoRecordingOptions;
using tervalo::ColorFormat;

// PATH replaced for the scope (the whole process sees it).
class ScopedPath {
public:
    // The old value is copied into a string before setenv runs, as setenv may invalidate the
    // pointer that getenv returned. A PATH that was not set is remembered as an empty string.
    explicit ScopedPath(const std::string &path) : previous(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    // Runs on every way out of the scope, including an exception or a failed ASSERT, so later
    // tests find their commands again.
    ~ScopedPath() { ::setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

// The video stream of a file as ffprobe sees it, packets counted.
nlohmann::json probeVideo(const fs::path &path) {
    // Counting packets makes ffprobe read the whole file instead of trusting its header. It prints
    // that count as a JSON string, which is why the tests compare it with "30", while width and
    // height are numbers.
    std::string text = util::executeCommand(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=codec_name,width,height,pix_fmt,nb_read_packets", "-of", "json", path.string()});
    // Throws if the file has no video stream, which fails the test at once.
    return nlohmann::json::parse(text)["streams"].at(0);
}

std::vector<std::string> fileNames(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The first camera writes data, and camera n writes data followed by n + 1. Raw video adds a JSON
// sidecar to each file.
TEST(VideoRecorder, FileNamesPerCamera) {
    test::TemporaryDirectory directory;
    // Two bytes per pixel are enough for the GRAY16 frame; the GRAY frames use the first half.
    const std::vector<std::uint8_t> image(64 * 48 * 2, 128);
    {
        // The last two arguments select raw video and depth only recording.
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(),
                                                   false, false);
        for (int camera = 0; camera < 3; ++camera) {
            EXPECT_TRUE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, camera, 0));
        }
    }
    EXPECT_EQ(fileNames(directory.path()), (std::vector<std::string>{"data.mkv", "data2.mkv", "data3.mkv"}));

    test::TemporaryDirectory rawDirectory;
    {
        auto video = recorder::createVideoRecorder(rawDirectory.path().string(), VideoRecordingOptions(),
                                                   true, false);
        EXPECT_TRUE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, 0, 0));
        EXPECT_TRUE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY16, true, 30, 1, 0));
        // A null image is refused, and the file list below shows that it leaves neither data3.bin
        // nor a sidecar.
        EXPECT_FALSE(video->recordFrame(64, 48, nullptr, ColorFormat::GRAY, false, 30, 2, 0));
    }
    EXPECT_EQ(fileNames(rawDirectory.path()),
              (std::vector<std::string>{"data.bin", "data.bin.json", "data2.bin", "data2.bin.json"}));
    // The number is the camera index plus one, in decimal, so index 9 gives data10, and the folder
    // part of the prefix is kept.
    EXPECT_EQ(recorder::videoFilePath("rec/data", 9, "ts"), "rec/data10.ts");
}

// Checks the choice of formats and codec as pure data. The codec names are invented, so the result
// shows which of the two options was used, and no encoder has to know them.
TEST(VideoRecorder, CodecChoicePerFormat) {
    VideoRecordingOptions options;
    options.videoCodec = "colour-codec";
    options.depthVideoCodec = "depth-codec";
    struct Row {
        ColorFormat format;
        bool depth;
        std::string input;
        std::size_t bytes;
        std::string output;
        std::string codec;
    };
    // The depth codec is chosen for GRAY16 whether or not the frame is marked as depth, and for
    // GRAY only when it is. The mark makes no difference for RGB. Depth codec rows keep their grey
    // format on output, and the others are converted to yuv420p.
    const std::vector<Row> rows = {
        {ColorFormat::GRAY, false, "gray", 1, "yuv420p", "colour-codec"},
        {ColorFormat::GRAY, true, "gray", 1, "gray", "depth-codec"},
        {ColorFormat::RGB, false, "rgb24", 3, "yuv420p", "colour-codec"},
        {ColorFormat::RGB, true, "rgb24", 3, "yuv420p", "colour-codec"},
        {ColorFormat::RGBA, false, "rgba", 4, "yuv420p", "colour-codec"},
        {ColorFormat::BGR, false, "bgr24", 3, "yuv420p", "colour-codec"},
        {ColorFormat::BGRA, false, "bgra", 4, "yuv420p", "colour-codec"},
        {ColorFormat::GRAY16, false, "gray16le", 2, "gray16le", "depth-codec"},
        {ColorFormat::GRAY16, true, "gray16le", 2, "gray16le", "depth-codec"},
        {ColorFormat::TWO_CHANNEL, false, "yuyv422", 2, "yuv420p", "colour-codec"},
    };
    for (const Row &row : rows) {
        FfmpegPipeParameters p = recorder::ffmpegPipeParametersFor("rec", options, 64, 48, 0, row.format,
                                                                   row.depth, 30, 1);
        SCOPED_TRACE(static_cast<int>(row.format));
        EXPECT_EQ(p.inputPixelFormat, row.input);
        EXPECT_EQ(p.bytesPerPixel, row.bytes);
        EXPECT_EQ(p.outputPixelFormat, row.output);
        EXPECT_EQ(p.codec, row.codec);
        EXPECT_EQ(p.inputFormat, "rawvideo");
        EXPECT_EQ(p.outputFormat, "matroska");
        EXPECT_EQ(p.outputPath, "rec/data2.mkv");
    }
    // Formats without a raw pixel layout for ffmpeg throw, and the message carries the number of
    // the format. Encoded H.264 is among them because it is written by EncodedVideoRecorder
    // instead.
    for (ColorFormat format : {ColorFormat::NONE, ColorFormat::RGBA_VARIANT, ColorFormat::GRAY_FLOAT32,
                               ColorFormat::ENCODED_H264}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      recorder::ffmpegPipeParametersFor("rec", options, 64, 48, 0, format, false, 30, 0);
                  }),
                  "Tervalo error: Unsupported recorder color format " + std::to_string(static_cast<int>(format)));
    }

    // A pixel format set in the options wins over the table, even for 16-bit depth, which would
    // otherwise stay gray16le.
    options.outputPixelFormat = "yuv444p";
    EXPECT_EQ(recorder::ffmpegPipeParametersFor("rec", options, 64, 48, 0, ColorFormat::GRAY16, true, 30, 0)
                  .outputPixelFormat,
              "yuv444p");
    // The container option is a file extension, while ffmpeg's -f wants a format name, and the two
    // differ for ts and mkv.
    for (const auto &[container, format] : std::vector<std::pair<std::string, std::string>>{
             {"ts", "mpegts"}, {"mkv", "matroska"}, {"h264", "h264"}, {"mp4", "mp4"}}) {
        options.container = container;
        EXPECT_EQ(recorder::ffmpegPipeParametersFor("rec", options, 64, 48, 0, ColorFormat::RGB, false, 30, 0)
                      .outputFormat,
                  format);
    }
    // An unknown container is not an error: it warns, keeps the extension in the file name and
    // leaves the output format empty. Output to a pipe has no file name from which ffmpeg could
    // guess a format, so the arguments then name mpegts explicitly.
    options.container = "avi";
    testing::internal::CaptureStderr();
    FfmpegPipeParameters avi =
        recorder::ffmpegPipeParametersFor("rec", options, 64, 48, 0, ColorFormat::RGB, false, 30, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Unregonized video container 'avi', video may not be recorded correctly\n");
    EXPECT_EQ(avi.outputFormat, "");
    EXPECT_EQ(avi.outputPath, "rec/data.avi");
    EXPECT_EQ(recorder::ffmpegArguments(avi).back(), "-");
    EXPECT_EQ(recorder::ffmpegArguments(avi)[recorder::ffmpegArguments(avi).size() - 2], "mpegts");
}

// Whole vectors are compared because ffmpeg's options depend on position: those before -i describe
// the input, those after it the output.
TEST(VideoRecorder, FfmpegArgumentVectors) {
    // Default settings, an RGB camera of 640 x 480 at 30 fps with the write buffer.
    VideoRecordingOptions defaults;
    FfmpegPipeParameters rgb =
        recorder::ffmpegPipeParametersFor("rec", defaults, 640, 480, 0, ColorFormat::RGB, false, 30, 0);
    EXPECT_EQ(recorder::ffmpegArguments(rgb),
              (std::vector<std::string>{"ffmpeg", "-y", "-hide_banner", "-nostats", "-loglevel", "quiet", "-f",
                                        "rawvideo", "-pix_fmt", "rgb24", "-s", "640x480", "-r", "30", "-i", "-",
                                        "-an", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-crf", "15", "-preset",
                                        "ultrafast", "-f", "matroska", "-"}));

    // An encoded stream is copied; "h264" input gets no size.
    FfmpegPipeParameters encoded;
    // Codec and pixel formats keep their defaults, and the stream is then copied instead of
    // encoded. The verbose flag turns -nostats into -stats and the log level from quiet to
    // warning.
    encoded.fps = 29.97;
    encoded.width = 640;
    encoded.height = 480;
    encoded.inputFormat = "h264";
    encoded.outputFormat = "mpegts";
    encoded.verbose = true;
    EXPECT_EQ(recorder::ffmpegArguments(encoded),
              (std::vector<std::string>{"ffmpeg", "-y", "-hide_banner", "-stats", "-loglevel", "warning", "-f", "h264",
                                        "-r", "29.97", "-i", "-", "-an", "-c", "copy", "-vsync", "passthrough",
                                        "-copyts", "-f", "mpegts", "-"}));

    // Four-byte pixels without a stride travel as three bytes; with a stride they stay (warning).
    FfmpegPipeParameters rgba =
        recorder::ffmpegPipeParametersFor("rec", defaults, 64, 48, 0, ColorFormat::RGBA, false, 0, 0);
    // Changes the parameters in place and returns true when the frames themselves must be packed
    // to match. A 64 x 48 frame then shrinks from 12288 to 9216 bytes, so the new format and the
    // new byte count have to be used together.
    EXPECT_TRUE(recorder::applyAlphaConversion(rgba));
    EXPECT_EQ(rgba.inputPixelFormat, "rgb24");
    EXPECT_EQ(rgba.bytesPerPixel, 3u);
    FfmpegPipeParameters bgra =
        recorder::ffmpegPipeParametersFor("rec", defaults, 64, 48, 0, ColorFormat::BGRA, false, 0, 0);
    EXPECT_TRUE(recorder::applyAlphaConversion(bgra));
    EXPECT_EQ(bgra.inputPixelFormat, "bgr24");
    // A tight row is 64 * 4 = 256 bytes, so a stride of 512 means padded rows. The conversion is
    // then refused and must leave the parameters untouched, because the pixels are still sent with
    // four bytes.
    FfmpegPipeParameters strided =
        recorder::ffmpegPipeParametersFor("rec", defaults, 64, 48, 512, ColorFormat::RGBA, false, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(recorder::applyAlphaConversion(strided));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Recording row stride not supported with alpha channel.\n");
    EXPECT_EQ(strided.inputPixelFormat, "rgba");
    EXPECT_EQ(strided.bytesPerPixel, 4u);
    std::vector<std::string> noRate = recorder::ffmpegArguments(strided);
    // A frame rate of 0 means unknown, so no -r is passed at all.
    EXPECT_EQ(std::find(noRate.begin(), noRate.end(), "-r"), noRate.end());

    // Without the write buffer ffmpeg writes the file itself: the path is one
    // argument, and the preview filter and image pattern follow it.
    VideoRecordingOptions direct;
    // The "file:" prefix makes ffmpeg take the rest as a plain path. In the filter the comma
    // inside mod() is escaped, since a bare comma would start the next filter. An interval of 5
    // selects frames 0, 5, 10 and so on, and a scale of 0.5 makes a width of 64 into 32, with -1
    // keeping the aspect ratio.
    direct.useWriteBuffer = false;
    direct.previewInterval = 5;
    direct.previewScale = 0.5;
    FfmpegPipeParameters previews = recorder::ffmpegPipeParametersFor("my rec", direct, 64, 48, 0,
                                                                      ColorFormat::GRAY, false, 30, 0);
    std::vector<std::string> arguments = recorder::ffmpegArguments(previews);
    std::vector<std::string> tail(arguments.end() - 4, arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"file:my rec/data.mkv", "-vf",
                                              "select=not(mod(n\\,5)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1",
                                              "file:my rec/data_preview/%08d.png"}));

    // Previews with the write buffer are refused before any process starts.
    VideoRecordingOptions buffered;
    // The write buffer is on by default, so setting the interval alone is enough to reach the
    // refusal.
    buffered.previewInterval = 5;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  recorder::FfmpegRecordingPipe::create(recorder::ffmpegPipeParametersFor(
                      "rec", buffered, 64, 48, 0, ColorFormat::GRAY, false, 30, 0));
              }),
              "Tervalo error: Preview generation is not supported in when using write buffer with ffmpeg.");
}

// The setting is in mebibytes and is turned into bytes by a shift of 20 bits. Sizes that make no
// sense are refused when the options are built, before any recording starts.
TEST(VideoRecorder, WriteBufferSizeSetting) {
    odometry::Parameters parameters;
    EXPECT_EQ(VideoRecordingOptions::fromParameters(parameters).writeBufferBytes, std::size_t(20) << 20);
    // 4096 MiB is 2^32 bytes, one more than 32 bits can hold, so this fails if the shift is done
    // in unsigned int instead of std::size_t.
    parameters.odometry.ffmpegWriteBuffer = 4096;
    EXPECT_EQ(VideoRecordingOptions::fromParameters(parameters).writeBufferBytes, std::size_t(4096) << 20);
    // Zero and a negative number stored in an unsigned, 4294967295, are both refused, and the
    // message has to name the setting so that the user can find it.
    for (unsigned refused : {0u, static_cast<unsigned>(-1)}) {
        parameters.odometry.ffmpegWriteBuffer = refused;
        std::string text = test::exceptionText<std::invalid_argument>(
            [&] { VideoRecordingOptions::fromParameters(parameters); });
        EXPECT_NE(text.find("ffmpegWriteBuffer"), std::string::npos) << text;
    }
    test::TemporaryDirectory directory;
    // The parameters still hold the last refused value from the loop. The same exception must come
    // out of the recorder's own build, and turning buffered output off afterwards makes the same
    // value acceptable.
    EXPECT_THROW(recorder::Recorder::build(directory.path().string(), parameters, "data.jsonl"),
                 std::invalid_argument);
    // Without the write buffer the size plays no part.
    parameters.odometry.ffmpegBufferedOutput = false;
    EXPECT_NO_THROW(recorder::Recorder::build(directory.path().string(), parameters, "data.jsonl"));
}

// The first frame of a camera fixes the size, format and depth mark of its video. Later frames
// that differ are refused with a warning and a false return, not an exception, and dimensions that
// can't be recorded are refused even as a first frame.
TEST(VideoRecorder, FramesOfAnotherSizeOrFormatAreRefused) {
    // Big enough for every frame below, so a refusal is the recorder's own.
    const std::vector<std::uint8_t> image(128 * 96 * 4, 77);
    struct Case {
        int width, height;
        ColorFormat format;
        bool isDepth;
        int camera;
        // Must be part of the warning that is printed. Finding an empty string always succeeds, so
        // for the recorded case the return value is the real check.
        const char *warning; // empty: recorded
    };
    const Case cases[] = {
        {64, 48, ColorFormat::GRAY, false, 0, ""},
        {32, 24, ColorFormat::GRAY, false, 0, "Camera 0 frame of 32x24 pixels"},
        {128, 96, ColorFormat::GRAY, false, 0, "Camera 0 frame of 128x96 pixels"},
        {64, 48, ColorFormat::RGBA, false, 0, "in colour format 3 differs"},
        {64, 48, ColorFormat::GRAY, true, 0, "(depth) differs"},
        {0, 48, ColorFormat::GRAY, false, 1, "cannot be recorded"},
        {64, -1, ColorFormat::GRAY, false, 1, "cannot be recorded"},
        {70000, 2, ColorFormat::GRAY, false, 1, "cannot be recorded"},
    };
    // Raw and ffmpeg recorders have to apply the same rules, so every case runs with both, each
    // time with a new folder and recorder.
    for (const bool raw : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(raw ? "raw " : "ffmpeg ") + std::to_string(c.width) + "x" +
                         std::to_string(c.height));
            test::TemporaryDirectory directory;
            auto video = recorder::createVideoRecorder(directory.path().string(),
                                                       VideoRecordingOptions(), raw, false);
            // Camera 0's video opens at 64x48 grey.
            ASSERT_TRUE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, 0, 0));
            // Starts after the opening frame and ends before the recorder is closed, so that only
            // output of the frame under test is captured.
            testing::internal::CaptureStderr();
            const bool recorded = video->recordFrame(c.width, c.height, image.data(), c.format,
                                                     c.isDepth, 30, c.camera, 0);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_EQ(recorded, *c.warning == '\0');
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
            // Camera 1 has no open video to differ from, so only warnings for camera 0 name the
            // size in use.
            if (*c.warning != '\0' && c.camera == 0) {
                EXPECT_NE(warnings.find("recorded at 64x48"), std::string::npos) << warnings;
            }
            // Closes the file, without which its size might not be final.
            video.reset();
            // Only frames of the video's size and format reach it.
            if (raw) {
                // A grey frame is 64 * 48 = 3072 bytes, so the file has 6144 bytes when the second
                // frame was accepted and 3072 when it was refused.
                EXPECT_EQ(fs::file_size(directory.path() / "data.bin"),
                          (recorded && c.camera == 0 ? 2u : 1u) * 64u * 48u);
            }
        }
    }
}

// Raw video is the bare pixel bytes, one frame after the other, and the sidecar holds what a
// reader needs to cut them apart again.
TEST(VideoRecorder, RawVideoAndSidecar) {
    test::TemporaryDirectory directory;
    // Three frames of 64 x 48 pixels with two bytes each, 6144 bytes per frame, stored back to
    // back so that the finished file can be compared with the whole vector.
    std::vector<std::uint8_t> frames(3 * 64 * 48 * 2);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> rgba(64 * 48 * 4, 9);
    // A strided frame: rows of 64 grey pixels in rows of 80 bytes.
    std::vector<std::uint8_t> strided(80 * 48, 0);
    // Each row is filled with its own number and the 16 bytes of padding stay 0, so a wrong step
    // between rows shows in the packed file.
    for (int row = 0; row < 48; ++row) std::fill_n(strided.begin() + 80 * row, 64, static_cast<std::uint8_t>(row));
    {
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(), true, false);
        for (int i = 0; i < 3; ++i) {
            // The depth video uses camera index 0 here, hence data.bin. Its rate of 29.97 is cut
            // to 29 in the sidecar, not rounded.
            EXPECT_TRUE(video->recordDepthFrame(64, 48, frames.data() + i * 64 * 48 * 2, ColorFormat::GRAY16, 0, 29.97));
        }
        EXPECT_TRUE(video->recordFrame(64, 48, rgba.data(), ColorFormat::RGBA, false, 30, 1, 0));
        EXPECT_TRUE(video->recordFrame(64, 48, strided.data(), ColorFormat::GRAY, false, 30, 2, 80));
        // Raw video takes 16-bit grey only as depth, and RGB only as a camera image, so both calls
        // throw. Camera 3 has no file yet, and the checks below for data4.bin show that the format
        // is examined before one is opened.
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { video->recordFrame(64, 48, frames.data(), ColorFormat::GRAY16, false, 30, 3, 0); }),
                  "Tervalo error: Unsupported recorder color format 7");
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { video->recordFrame(64, 48, frames.data(), ColorFormat::RGB, true, 30, 3, 0); }),
                  "Tervalo error: Unsupported recorder depth format 2");
    }
    const fs::path folder = directory.path();
    EXPECT_EQ(test::readFileText(folder / "data.bin"), std::string(frames.begin(), frames.end()));
    EXPECT_EQ(test::readFileText(folder / "data.bin.json"), "{\"fps\":29,\"height\":48,\"pixelFormat\":\"gray16le\",\"width\":64}\n");
    EXPECT_EQ(test::readFileText(folder / "data2.bin.json"), "{\"fps\":30,\"height\":48,\"pixelFormat\":\"rgba\",\"width\":64}\n");
    std::string packed = test::readFileText(folder / "data3.bin");
    ASSERT_EQ(packed.size(), 64u * 48u);
    // The last pixel of each row is the most telling one. Padding that was kept would have made
    // the file 80 * 48 = 3840 bytes instead of 3072.
    for (int row = 0; row < 48; ++row) EXPECT_EQ(packed[64 * row + 63], static_cast<char>(row));
    EXPECT_FALSE(fs::exists(folder / "data4.bin"));
    EXPECT_FALSE(fs::exists(folder / "data4.bin.json"));

    // A video file that cannot be opened leaves no sidecar either.
    const fs::path missing = folder / "missing";
    {
        auto video = recorder::createVideoRecorder(missing.string(), VideoRecordingOptions(), true, false);
        // The frame counts as taken although nothing can be written, and the missing folder is not
        // created either.
        EXPECT_TRUE(video->recordFrame(64, 48, rgba.data(), ColorFormat::GRAY, false, 30, 0, 0));
    }
    EXPECT_FALSE(fs::exists(missing));

    // Depth only: camera frames are taken but not written.
    test::TemporaryDirectory depthOnly;
    {
        auto video = recorder::createVideoRecorder(depthOnly.path().string(), VideoRecordingOptions(), true, true);
        // Returns true, so the caller doesn't treat the skipped camera frame as dropped. The depth
        // video keeps the number of its camera index, data2, although no data.bin exists.
        EXPECT_TRUE(video->recordFrame(64, 48, rgba.data(), ColorFormat::GRAY, false, 30, 0, 0));
        EXPECT_TRUE(video->recordDepthFrame(64, 48, frames.data(), ColorFormat::GRAY16, 1, 30));
    }
    EXPECT_EQ(fileNames(depthOnly.path()), (std::vector<std::string>{"data2.bin", "data2.bin.json"}));
}

// A full buffer drops the frame, warns and returns false. The second half follows such a refusal
// into data.jsonl.
TEST(VideoRecorder, BufferFullRefusesFramesOfEveryCamera) {
    test::TemporaryDirectory directory;
    VideoRecordingOptions options;
    // Any usage is above this threshold, so the first frame of a camera already meets it.
    options.writeBufferFullThreshold = -1;
    const std::vector<std::uint8_t> image(64 * 48, 1);
    testing::internal::CaptureStderr();
    {
        auto video = recorder::createVideoRecorder(directory.path().string(), options, false, false);
        EXPECT_FALSE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, 0, 0));
        // The second camera is refused by its own buffer and warns again, hence the doubled
        // warning below.
        EXPECT_FALSE(video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, 1, 0));
    }
    const std::string warning =
        "Tervalo WARN: ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting steps, "
        "refer to the user manual.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);

    // Through the recorder, a refused image becomes a dropped-frame line and a missing bitmap.
    odometry::Parameters parameters;
    // The parameter behind the threshold set directly above, so Recorder::build passes it on to
    // the video options.
    parameters.odometry.ffmpegWriteBufferMaxFill = -1;
    testing::internal::CaptureStderr();
    {
        auto recording = recorder::Recorder::build(directory.path().string(), parameters, "data.jsonl");
        recording->recordMonoFrame(1, 64, 48, image.data(), nullptr, ColorFormat::GRAY, 30);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    std::ifstream lines(directory.path() / "data.jsonl");
    std::string header, dropped, frame;
    // The first line is the header and isn't checked here.
    std::getline(lines, header);
    std::getline(lines, dropped);
    std::getline(lines, frame);
    // The drop is recorded first, with the time of the frame. The frame line still follows with
    // its number and size, so the numbering has no gap and a reader can see that the picture is
    // missing.
    EXPECT_EQ(dropped, R"({"droppedFrame":true,"time":1.0})");
    EXPECT_EQ(frame, R"({"frames":[{"cameraInd":0,"height":48,"missingBitmap":true,"width":64}],"number":0,"time":1.0})");
}

// Without ffmpeg, plain frames can't be recorded and throw, while frames that are already encoded
// need no encoder and can still be kept.
TEST(VideoRecorder, MissingFfmpeg) {
    test::TemporaryDirectory directory;
    test::TemporaryDirectory emptyPath;
    const std::vector<std::uint8_t> image(64 * 48, 1);
    const std::string bytes = "\x00\x00\x00\x01\x67 encoded";
    {
        // Points PATH to an empty folder, so no command can be found. Declared first in the block,
        // it is destroyed last, after both recorders.
        ScopedPath path(emptyPath.path().string());
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(), false, false);
        // Creating the recorder succeeds; ffmpeg is looked for when the first frame arrives, so
        // that is where the exception comes from.
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { video->recordFrame(64, 48, image.data(), ColorFormat::GRAY, false, 30, 0, 0); }),
                  "Tervalo error: Recording requires `ffmpeg` to be installed.");

        // Encoded frames fall back to a raw H.264 file, appended to.
        recorder::EncodedVideoRecorder encoded(VideoRecordingOptions(), directory.path().string(), 1,
                                               ColorFormat::ENCODED_H264, 30, 64, 48);
        EXPECT_TRUE(encoded.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
        EXPECT_TRUE(encoded.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
        // An unencoded format is refused in the constructor, before any data is written.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      recorder::EncodedVideoRecorder(VideoRecordingOptions(), directory.path().string(), 0,
                                                     ColorFormat::RGB, 30, 64, 48);
                  }),
                  "Tervalo error: Unsupported ColorFormat, cannot record video");
    }
    EXPECT_EQ(test::readFileText(directory.path() / "data2.h264"), bytes + bytes);
    // The failed attempt must not leave an empty video behind.
    EXPECT_FALSE(fs::exists(directory.path() / "data.mkv"));
    // The process environment is back.
    EXPECT_TRUE(util::commandAvailable("ffmpeg"));
}

// Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Getting past
// the frames at all is therefore the main check, and the error text is the second.
TEST(VideoRecorder, DeadEncoderDoesNotEndTheProcess) {
    // An "ffmpeg" that exits at once: every write meets a closed pipe.
    test::TemporaryDirectory fakeBin;
    {
        // The inner block closes the script before it is run, so its text is on disk and the file
        // is no longer open for writing.
        std::ofstream script(fakeBin.path() / "ffmpeg");
        script << "#!/bin/sh\nexit 0\n";
    }
    // Newly created files aren't executable, and a script without that permission couldn't be
    // started as ffmpeg.
    fs::permissions(fakeBin.path() / "ffmpeg", fs::perms::owner_all);
    test::TemporaryDirectory directory;
    const std::vector<std::uint8_t> image(64 * 48 * 3, 1);
    // The fake folder comes first and wins the search for ffmpeg, while the system folders keep
    // other commands available.
    ScopedPath path(fakeBin.path().string() + ":/usr/bin:/bin");
    testing::internal::CaptureStderr();
    {
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(), false, false);
        // More than a pipe's capacity, so the writes cannot all land before the child is gone.
        for (int i = 0; i < 40; ++i) {
            // True means that the frame was accepted, not that it reached the encoder: a failed
            // write shows up on stderr only.
            EXPECT_TRUE(video->recordFrame(64, 48, image.data(), ColorFormat::RGB, false, 30, 0, 0));
        }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Tervalo ERROR: Failed to write to ffmpeg stdin pipe.\n"), std::string::npos) << errors;
}

// 30 frames of a tiny image through real ffmpeg, read back with ffprobe.
TEST(VideoRecorder, RealEncodeHasEveryFrame) {
    // Colour and depth are recorded side by side, and each file must hold all 30 frames once the
    // recorder is closed. Frames still waiting in a buffer or in the encoder at that moment must
    // not be lost.
    test::TemporaryDirectory directory;
    std::vector<std::uint8_t> gray(64 * 48), depth(64 * 48 * 2);
    {
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(), false, false);
        for (int i = 0; i < 30; ++i) {
            // The brightest frame has the value 8 * 29 = 232, so the byte doesn't wrap and no two
            // frames are alike.
            std::fill(gray.begin(), gray.end(), static_cast<std::uint8_t>(8 * i));
            std::fill(depth.begin(), depth.end(), static_cast<std::uint8_t>(i));
            // A mono frame has no camera argument and goes to data.mkv, the first camera's file.
            ASSERT_TRUE(video->recordMonoFrame(64, 48, gray.data(), ColorFormat::GRAY, 30));
            ASSERT_TRUE(video->recordDepthFrame(64, 48, depth.data(), ColorFormat::GRAY16, 1, 30));
        }
    }
    nlohmann::json colour = probeVideo(directory.path() / "data.mkv");
    EXPECT_EQ(colour["codec_name"], "h264");
    EXPECT_EQ(colour["pix_fmt"], "yuv420p");
    EXPECT_EQ(colour["width"], 64);
    EXPECT_EQ(colour["height"], 48);
    EXPECT_EQ(colour["nb_read_packets"], "30");
    nlohmann::json lossless = probeVideo(directory.path() / "data2.mkv");
    // FFV1 is lossless and keeps all 16 bits, so the depth values survive, unlike with the colour
    // codec above.
    EXPECT_EQ(lossless["codec_name"], "ffv1");
    EXPECT_EQ(lossless["pix_fmt"], "gray16le");
    EXPECT_EQ(lossless["width"], 64);
    EXPECT_EQ(lossless["height"], 48);
    EXPECT_EQ(lossless["nb_read_packets"], "30");
}

// Already encoded frames of a frame set are remuxed without re-encoding.
TEST(VideoRecorder, EncodedFramesAreRemuxed) {
    // Five test pictures encoded as a bare H.264 stream, without a container, serve as the
    // camera's data.
    std::string stream = util::executeCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=64x48:rate=30", "-frames:v", "5", "-c:v", "libx264",
                                               "-preset", "ultrafast", "-f", "h264", "-"});
    ASSERT_FALSE(stream.empty());
    test::TemporaryDirectory directory;
    {
        odometry::Parameters parameters;
        auto recording = recorder::Recorder::build(directory.path().string(), parameters, "data.jsonl");
        // Entries 0 and 1 stay without data. The position in the array is the camera index, so the
        // third entry ends up in data3.ts.
        tervalo::InputFrameSetEntry frames[3];
        frames[2].data = reinterpret_cast<const std::uint8_t *>(stream.data());
        // Encoded data has no size that follows from width and height, so its length must be
        // given.
        frames[2].dataSize = stream.size();
        frames[2].width = 64;
        frames[2].height = 48;
        frames[2].colorFormat = ColorFormat::ENCODED_H264;
        // All five pictures are handed over as the data of a single frame set entry, and the
        // remuxer has to split them into packets again, as the count of 5 below shows.
        recording->recordFrameSet({frames, 3, 1.0, 0}, 30);
    }
    nlohmann::json video = probeVideo(directory.path() / "data3.ts");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 64);
    EXPECT_EQ(video["nb_read_packets"], "5");
}

// With a row stride four-byte pixels reach ffmpeg as they are: the format
// named to it must be the byte order (rgba), not a native-endian word.
TEST(VideoRecorder, RgbaKeepsItsChannelOrder) {
    test::TemporaryDirectory directory;
    // 256 bytes of pixels plus 16 of padding. A stride other than 0 is what keeps the alpha
    // channel from being removed first, so rgba really reaches ffmpeg.
    const int stride = 64 * 4 + 16;
    std::vector<std::uint8_t> red(static_cast<std::size_t>(stride) * 48);
    for (int row = 0; row < 48; ++row) {
        for (int x = 0; x < 64; ++x) {
            // Red and alpha are set, and green and blue stay 0, so every order of the four bytes
            // other than the right one moves the bright value away from red or mixes alpha into
            // the colours.
            red[row * stride + 4 * x] = 250;
            red[row * stride + 4 * x + 3] = 255;
        }
    }
    testing::internal::CaptureStderr();
    {
        auto video = recorder::createVideoRecorder(directory.path().string(), VideoRecordingOptions(), false, false);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(video->recordFrame(64, 48, red.data(), ColorFormat::RGBA, false, 30, 0, stride));
        }
    }
    // One warning for three frames: it is given when the video is opened, not for every frame.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Recording row stride not supported with alpha channel.\n");
    std::string decoded = util::executeCommand({"ffmpeg", "-v", "error", "-i",
                                                (directory.path() / "data.mkv").string(), "-frames:v", "1", "-f",
                                                "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(decoded.size(), 64u * 48u * 3u);
    // Pixel at row 24, column 32, away from the edges: (1536 + 32) * 3 = 4704 is its first byte in
    // packed RGB.
    const std::size_t centre = (24 * 64 + 32) * 3;
    // The encoding is lossy and converts to YUV, so the test asks for clearly red instead of
    // exactly 250. With the channels reversed, the first byte would be small and the third large.
    EXPECT_GT(static_cast<std::uint8_t>(decoded[centre]), 200);
    EXPECT_LT(static_cast<std::uint8_t>(decoded[centre + 2]), 50);
}

// The folder name holds spaces, quotes and a command substitution. It must reach ffmpeg unchanged
// as part of one argument, whether the recorder or ffmpeg itself writes the file.
TEST(VideoRecorder, FolderNameReachesNoShell) {
    test::TemporaryDirectory directory;
    // A command run by accident would create PWNED in the current directory, so that is moved into
    // the temporary one, where the search below finds it.
    test::WorkingDirectory workingDirectory(directory.path());
    const fs::path folder = directory.path() / "a \"b\" $(touch PWNED) c";
    const std::vector<std::uint8_t> image(64 * 48, 100);
    // The two modes hand the path over differently: with the buffer ffmpeg writes to its output
    // pipe, without it the path is on its command line.
    for (bool buffered : {true, false}) {
        odometry::Parameters parameters;
        parameters.odometry.ffmpegBufferedOutput = buffered;
        {
            auto recording = recorder::Recorder::build(folder.string(), parameters, "data.jsonl");
            for (int i = 0; i < 3; ++i) {
                recording->recordMonoFrame(i, 64, 48, image.data(), nullptr, ColorFormat::GRAY, 30);
            }
        }
        SCOPED_TRACE(buffered);
        EXPECT_EQ(probeVideo(folder / "data.mkv")["nb_read_packets"], "3");
        // Removed so that the second mode can't pass on the video left by the first.
        fs::remove(folder / "data.mkv");
    }
    for (const auto &entry : fs::recursive_directory_iterator(directory.path())) {
        // Compares the complete file name, so the recording folder, whose name merely contains the
        // word, doesn't count.
        EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
}

} // namespace
