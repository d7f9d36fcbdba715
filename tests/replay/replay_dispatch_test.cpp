// What each replayed line becomes in the session: the session input chosen
// for each kind of recording, the images and numbers handed over, the
// sensor inputs, and the outputs handed back to the caller.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include "tervalo/replay.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/text.hpp"
#include "tests/replay/filter_fixtures.hpp"

namespace {

// Four frames keep the runs short. The result is returned by value, so a test can change its copy
// without affecting other rows.
test::RecordingSpec smallSpec() {
    test::RecordingSpec setup;
    setup.frameCount = 4;
    return setup;
}

} // namespace

TEST(ReplayDispatch, SessionInputPerRecordingKind) {
    test::TemporaryDirectory temporary;

    // A row pairs a recording and an option text with the session input they should lead to.
    // `check` gets the generated sequence as an argument because it does not exist until the loop
    // has written the row's recording.
    struct Case {
        const char *name;
        test::RecordingSpec setup;
        std::string yaml;
        // Session input of every frame, its count, and a check of frame i.
        const char *kind;
        std::function<void(const test::SessionCall &, const test::SyntheticSequence &, int)> check;
    };
    test::RecordingSpec monoPng = smallSpec();
    monoPng.imageSequence = true;
    test::RecordingSpec stereo = smallSpec();
    stereo.stereo = true;
    test::RecordingSpec depth = smallSpec();
    depth.depth = true;
    test::RecordingSpec rgb = smallSpec();
    rgb.colorFormat = tervalo::ColorFormat::RGB;

    // Shared by the PNG row and the stereo row without useStereo: both must deliver camera 0 in
    // grey, pixel for pixel.
    const auto mono = [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
        EXPECT_EQ(call.format, tervalo::ColorFormat::GRAY);
        EXPECT_TRUE(test::sameImage(call.first, s.frames[0][i]));
    };
    const Case cases[] = {
        {"mono PNG", monoPng, "", "monoFrame", mono},
        {"colour video", rgb, "replayColorVideo: true\n", "monoFrame",
         [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
             // This row both records in RGB and sets replayColorVideo; the session must then get
             // the colour format and the unchanged colour pixels.
             EXPECT_EQ(call.format, tervalo::ColorFormat::RGB);
             EXPECT_TRUE(test::sameImage(call.first, s.frames[0][i]));
         }},
        {"two videos", stereo, "", "stereoFrame",
         [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
             // Order matters for the pair: camera 0 is the first image and camera 1 the second.
             EXPECT_TRUE(test::sameImage(call.first, s.frames[0][i]));
             EXPECT_TRUE(test::sameImage(call.second, s.frames[1][i]));
         }},
        {"two videos without useStereo", stereo, "useStereo: false\n", "monoFrame", mono},
        {"grey plus 16-bit depth", depth, "", "frameRGBD",
         [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
             EXPECT_EQ(call.format, tervalo::ColorFormat::GRAY);
             // The depth image has to keep its 16-bit format, since its values are compared with
             // the generated depth frames.
             EXPECT_EQ(call.secondFormat, tervalo::ColorFormat::GRAY16);
             EXPECT_TRUE(test::sameImage(call.first, s.frames[0][i]));
             EXPECT_TRUE(test::sameImage(call.second, s.depthFrames[i]));
         }},
        {"frame sets built by the replay", smallSpec(), "replayInternalFrameSets: true\n",
         "trackerFrameSet",
         [](const test::SessionCall &call, const test::SyntheticSequence &, int) {
             // One camera gives a count of 1 here; the stereo recording in the next row gives 2.
             EXPECT_EQ(call.featureCount, 1u);
         }},
        {"frames records", stereo, "replayWithoutImages: true\n", "inputFrameSet",
         [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
             EXPECT_EQ(call.featureCount, 2u);
             EXPECT_TRUE(test::sameImage(call.first, s.frames[0][i]));
         }},
        {"quarter turn", smallSpec(), "imageRotations: [1]\n", "monoFrame",
         [](const test::SessionCall &call, const test::SyntheticSequence &s, int i) {
             // The expected image is turned independently with OpenCV. One quarter turn clockwise
             // makes a 64x48 image 48x64, so a missing or reversed turn fails the comparison.
             cv::Mat turned;
             cv::rotate(s.frames[0][i], turned, cv::ROTATE_90_CLOCKWISE);
             EXPECT_TRUE(test::sameImage(call.first, turned));
         }},
        {"half-size images", smallSpec(), "targetFrameWidth: [32]\n", "monoFrame",
         [](const test::SessionCall &call, const test::SyntheticSequence &, int) {
             // The scale is 32 / 64 = 0.5, which takes the height from 48 to 24. The size is
             // checked instead of the pixels, as the generated frames exist at full size.
             EXPECT_EQ(call.width, 32);
             EXPECT_EQ(call.height, 24);
         }},
        // The depth video is scaled like the colour one; both are handed over
        // at their decoded size, never at the size data.jsonl declares.
        {"half-size RGB-D", depth, "targetFrameWidth: [32, 32]\n", "frameRGBD",
         [](const test::SessionCall &call, const test::SyntheticSequence &, int) {
             EXPECT_EQ(call.width, 32);
             EXPECT_EQ(call.height, 24);
             EXPECT_EQ(call.second.cols, 32);
             EXPECT_EQ(call.second.rows, 24);
             EXPECT_EQ(call.secondFormat, tervalo::ColorFormat::GRAY16);
         }},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered folder per row keeps the files of one recording from mixing with those of
        // another.
        const std::string folder = (temporary.path() / std::to_string(index++)).string();
        const test::SyntheticSequence sequence = test::writeRecording(folder, c.setup);
        auto log = std::make_shared<test::SessionLog>();
        auto replay = test::makeReplay(folder, test::fakeSessionFactory(log), c.yaml);
        replay->setPlaybackSpeed(-1.0);
        // The log is read straight after this call, so the whole recording has to be through the
        // session when runReplay returns.
        replay->runReplay();

        const std::vector<test::SessionCall> frames = log->callsOf(c.kind);
        // An assertion and not an expectation, because the loop below indexes the generated times
        // and images by the same i.
        ASSERT_EQ(frames.size(), sequence.frameTimes.size());
        std::size_t frameCalls = 0;
        for (const test::SessionCall &call : log->calls) {
            // A call adds one if it has a frame number of 0 or more, or is a trackerFrameSet; `||`
            // binds tighter than `?:`. With four frames the total must be 4, so a frame that also
            // went in through a second input would raise it and fail.
            frameCalls += call.frameNumber >= 0 || call.kind == "trackerFrameSet" ? 1 : 0;
        }
        EXPECT_EQ(frameCalls, frames.size()) << "one session input per frame";
        for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
            // Frame numbers are those of the recording and start at 0.
            EXPECT_EQ(frames[i].frameNumber, i);
            // EXPECT_DOUBLE_EQ allows a difference of four units in the last place.
            EXPECT_DOUBLE_EQ(frames[i].time, sequence.frameTimes[i]);
            c.check(frames[i], sequence, i);
        }
        // The sensor samples must arrive complete and without duplicates, whichever frame input
        // the row uses.
        EXPECT_EQ(log->count("gyro"), sequence.gyroscope.size());
        EXPECT_EQ(log->count("acc"), sequence.accelerometer.size());
    }
}

TEST(ReplayDispatch, FeaturesOnlyAndSensorKinds) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    // The sensor inputs are written after the last frame at 0.3, with rising times. The zero tag
    // sits between 5 and 6, so leaving it out must not disturb the trigger that follows.
    test::writeFeatureRecording(folder, {0.1, 0.2, 0.3}, [](tervalo::Vio &vio) {
        vio.addBarometer(0.31, 1000.0, 290.0);
        vio.addMagnetometer(0.32, {1, 0, 0});
        vio.addAltitude(0.33, 10.0f);
        vio.addHeading(0.34, 90.0f);
        vio.addSpeed(0.35, 1.0, 0.1);
        vio.addVelocity(0.36, {1, 0, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
        vio.addTrigger(0.37, 5);
        vio.addTrigger(0.38, 0);
        vio.addTrigger(0.39, 6);
    });
    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();

    // No video: the features only, never an image.
    const std::vector<test::SessionCall> frames = log->callsOf("monoFeatures");
    ASSERT_EQ(frames.size(), 3u);
    for (const test::SessionCall &frame : frames) {
        // Three features per frame and the 64x48 size have to reach the session even though there
        // is no image to take a size from.
        EXPECT_EQ(frame.featureCount, 3u);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 48);
    }
    for (const char *kind : {"barometer", "magnetometer", "altitude", "heading", "speed",
                             "velocity"}) {
        EXPECT_EQ(log->count(kind), 1u) << kind;
    }
    // A trigger tag of 0 passes no trigger.
    const std::vector<test::SessionCall> triggers = log->callsOf("trigger");
    // Three triggers were recorded and two arrive. The assertion guards the indexing below.
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].tag, 5);
    EXPECT_EQ(triggers[1].tag, 6);

    // With latency statistics, frames and triggers are numbered by the replay.
    auto timed = std::make_shared<test::SessionLog>();
    // The same folder is replayed a second time with one option changed, so different numbers can
    // come from timingStats alone.
    auto timedReplay = test::makeReplay(folder, test::fakeSessionFactory(timed),
                                        "timingStats: true\n");
    timedReplay->setPlaybackSpeed(-1.0);
    timedReplay->runReplay();
    const std::vector<test::SessionCall> numbered = timed->callsOf("monoFeatures");
    ASSERT_EQ(numbered.size(), 3u);
    // The replay's own numbering starts at 1: the three frames become 1, 2 and 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(numbered[i].frameNumber, i + 1);
    const std::vector<test::SessionCall> timedTriggers = timed->callsOf("trigger");
    ASSERT_EQ(timedTriggers.size(), 2u);
    // The recorded tags 5 and 6 are replaced by consecutive numbers far above the frame numbers,
    // so the two ranges do not meet in this run. The trigger with tag 0 uses up no number, or the
    // second value would be higher by one.
    EXPECT_EQ(timedTriggers[0].tag, 1073741823);
    EXPECT_EQ(timedTriggers[1].tag, 1073741824);
}

TEST(ReplayDispatch, VideoEndingEarly) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::RecordingSpec setup = smallSpec();
    // Five frames of 64x48 one-byte pixels take 5 * 3072 = 15360 bytes. Cutting the file to 9216
    // leaves frames 0, 1 and 2 whole, while the recording still lists five.
    setup.frameCount = 5;
    test::writeRecording(folder, setup);
    // Keep the first three frames of the raw video.
    std::filesystem::resize_file(folder + "/data.bin", 3 * setup.width * setup.height);

    auto log = std::make_shared<test::SessionLog>();
    auto replay = test::makeReplay(folder, test::fakeSessionFactory(log));
    replay->setPlaybackSpeed(-1.0);
    // Capturing starts after the replay is built, so the count below covers warnings from the run
    // itself.
    testing::internal::CaptureStderr();
    replay->runReplay();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Frames 3 and 4 have no picture left and must not reach the session as images.
    EXPECT_EQ(log->count("monoFrame"), 3u);
    // Two frames are missing but the warning appears once, not once per frame.
    EXPECT_EQ(test::countOccurrences(warnings, "Tervalo WARN: Failed to read frame #"), 1)
        << warnings;
}

TEST(ReplayDispatch, OutputsAndExtendedOutputs) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::RecordingSpec setup = smallSpec();
    setup.stereo = true;
    const test::SyntheticSequence sequence = test::writeRecording(folder, setup);

    // The answering factory supplies a session that produces outputs, which the output callbacks
    // need.
    auto core = std::make_shared<test::ControlLog>();
    auto replay = test::makeReplay(folder, test::answeringSessionFactory(core));
    std::mutex mutex;
    std::vector<int> plainTags;
    // Holding shared pointers keeps the frames and their images alive after the callback has
    // returned, so they can be compared at the end.
    struct Extended {
        int tag = 0;
        std::vector<std::shared_ptr<const tervalo::Frame>> frames;
    };
    std::vector<Extended> extended;
    replay->setOutputCallback([&](std::shared_ptr<const tervalo::VioOutput> output) {
        // Both callbacks take the same lock, so the vectors stay consistent on whichever thread
        // the outputs are delivered.
        std::lock_guard<std::mutex> lock(mutex);
        plainTags.push_back(output->tag);
    });
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const tervalo::VioOutput> output,
            const std::vector<std::shared_ptr<const tervalo::Frame>> &frames) {
            std::lock_guard<std::mutex> lock(mutex);
            extended.push_back({output->tag, frames});
        });
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    // The callbacks refer to the mutex and vectors, which are declared after the replay and would
    // be destroyed before it at the end of the test. Ending the replay here prevents a late call
    // into them and lets the checks read without the lock.
    replay.reset();

    // The plain callback has to receive one output per frame even though an extended callback is
    // set too. The equal sizes also make plainTags[i] valid in the loop.
    ASSERT_EQ(plainTags.size(), sequence.frameTimes.size());
    ASSERT_EQ(extended.size(), plainTags.size());
    for (std::size_t i = 0; i < extended.size(); ++i) {
        SCOPED_TRACE(i);
        const Extended &e = extended[i];
        EXPECT_EQ(e.tag, static_cast<int>(i));
        EXPECT_EQ(plainTags[i], e.tag);
        // Frame number 0 carries no frames.
        if (e.tag == 0) {
            EXPECT_TRUE(e.frames.empty());
            // The frame list is empty for this output, so indexing it below would read past its
            // end.
            continue;
        }
        // Stereo gives two entries, in camera order, with `index` equal to the position in the
        // list.
        ASSERT_EQ(e.frames.size(), 2u);
        for (int camera = 0; camera < 2; ++camera) {
            const tervalo::Frame &frame = *e.frames[camera];
            EXPECT_EQ(frame.index, camera);
            ASSERT_TRUE(frame.image);
            // cv::Mat wraps the frame's memory without copying it, treating the rows as
            // contiguous. Its constructor wants a non-const pointer, hence the const_cast; the
            // pixels are only compared, and `e` keeps them alive meanwhile.
            const cv::Mat image(frame.image->getHeight(), frame.image->getWidth(), CV_8UC1,
                                const_cast<unsigned char *>(frame.image->getConstData()));
            EXPECT_TRUE(test::sameImage(image, sequence.frames[camera][i]));
        }
        // Camera 1 sits 10 cm to the right of camera 0.
        EXPECT_NEAR(e.frames[1]->cameraPose.getPosition().x -
                        e.frames[0]->cameraPose.getPosition().x,
                    test::GENERATOR_BASELINE, 1e-9);
    }
}

TEST(ReplayDispatch, AuxiliaryRgbFrames) {
    test::TemporaryDirectory temporary;
    const std::string folder = temporary.path().string();
    test::RecordingSpec setup = smallSpec();
    const test::SyntheticSequence sequence = test::writeRecording(folder, setup);
    // Two RGB frames (recorded grey, losslessly) for four camera frames, and
    // the RGB camera 5 cm to the right of camera 0.
    const std::vector<cv::Mat> rgbFrames = test::makeTestFrames(2, 40, 30, CV_8UC1);
    // The comparison further down is exact. `-qp 0` makes x264 lossless, and the full "pc" range
    // keeps grey values from being squeezed into the limited video range.
    test::encodeVideo(folder + "/rgb_video.mp4", rgbFrames, "gray", 10,
                      {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "gray", "-color_range", "pc"});
    // The last character of the generated calibration is its closing brace. It is dropped so that
    // the auxiliary key can be added to the same object, and the final `}]}` closes the camera,
    // the array and the object. A trailing newline in the generated text would break this.
    const std::string calibration =
        sequence.calibrationJson.substr(0, sequence.calibrationJson.size() - 1) +
        ", \"auxiliary\": [{\"rgbToPrimary\": [[1,0,0,0.05],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "
        "\"imageWidth\": 40, \"imageHeight\": 30, \"focalLengthX\": 30, \"focalLengthY\": 30, "
        "\"principalPointX\": 20, \"principalPointY\": 15}]}";
    // The extended calibration has to be in place before makeReplay, which reads it while
    // building.
    test::writeTextFile(folder + "/calibration.json", calibration);

    auto core = std::make_shared<test::ControlLog>();
    auto replay = test::makeReplay(folder, test::answeringSessionFactory(core));
    // The tag is stored with the frame so that each RGB frame can be matched to its output later.
    std::vector<std::pair<int, std::shared_ptr<const tervalo::Frame>>> rgb;
    std::vector<std::shared_ptr<const tervalo::VioOutput>> outputs;
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const tervalo::VioOutput> output,
            const std::vector<std::shared_ptr<const tervalo::Frame>> &frames) {
            outputs.push_back(output);
            for (const auto &frame : frames) {
                // The RGB frame is recognised by index 2, although this recording has a single
                // grey camera; its position in the list is not relied upon.
                if (frame->index == 2) rgb.emplace_back(output->tag, frame);
            }
        });
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    // As above, the callback refers to vectors declared after the replay, so the replay has to end
    // first.
    replay.reset();

    // The outputs carry the recorded frame numbers; output n gets RGB frame
    // n - 1, and once the RGB video has ended, no image.
    ASSERT_EQ(outputs.size(), 4u);
    // Four outputs give three RGB entries, because output 0 carries no frames. Outputs 1 and 2 get
    // images 0 and 1. Output 3 finds the two-frame video at its end but still has an entry.
    ASSERT_EQ(rgb.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The entries start at tag 1, so the one for output n sits at position n - 1.
        const auto &[tag, frame] = rgb[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(tag, n);
        if (n <= 2) {
            ASSERT_TRUE(frame->image);
            const cv::Mat image(frame->image->getHeight(), frame->image->getWidth(), CV_8UC1,
                                const_cast<unsigned char *>(frame->image->getConstData()));
            EXPECT_TRUE(test::sameImage(image, rgbFrames[static_cast<std::size_t>(n - 1)]));
        } else {
            EXPECT_FALSE(frame->image);
        }
        // `outputs` does include output 0, so here position n is output n.
        const tervalo::Vector3d primary =
            outputs[static_cast<std::size_t>(n)]->getCameraPose(0).getPosition();
        // The RGB camera's offset of 0.05 in rgbToPrimary must appear as the same difference in x
        // between the two camera positions, for the output without an image too.
        EXPECT_NEAR(frame->cameraPose.getPosition().x - primary.x, 0.05, 1e-9);
        // The camera model comes from the calibration and is therefore present even when the video
        // has no image left, as for n = 3.
        ASSERT_TRUE(frame->cameraPose.camera);
    }
}
