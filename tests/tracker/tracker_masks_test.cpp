/*
 * Checks how mask settings become pixel rectangles per camera, and how tracks with a view inside
 * such a rectangle get marked. The fixture builds one frame set for two equal cameras and passes
 * its frames on as raw pointers. A test writes the settings into the shared parameters before it
 * constructs the masks, because the text is parsed during construction. The rectangles themselves
 * are made from the frames, either by a direct call or by the first application to tracks, after
 * which they are kept until a reset.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/tracker_masks.hpp"

namespace {

using tracker::Feature;
using Frames = std::vector<const tracker::Frame *>;

// Two 640x480 cameras, frames without images.
class TrackerMasks : public ::testing::Test {
protected:
    TrackerMasks() {
        test::PinholeView view;
        view.width = 640;
        view.height = 480;
        builder = std::make_unique<test::FrameSetBuilder>(
            parameters, std::vector<test::PinholeView>{view, view});
        frameSet = builder->make({cv::Mat(), cv::Mat()});
        // These pointers do not own the frames; frameSet has to stay alive as long as they are
        // used.
        frames = {frameSet->frames[0].get(), frameSet->frames[1].get()};
    }

    // Constructs new masks on each call, so a test can change the settings between calls.
    std::vector<tracker::MaskRect> compute() {
        std::vector<tracker::MaskRect> out;
        tracker::TrackerMasks(parameters).compute(frames, out);
        return out;
    }

    // Without a stereo camera the track has a single view and stereo status 0; otherwise the
    // second view starts as usable with status 1.
    static Feature track(int camera, float x, float y, int stereoCamera = -1, float sx = -1.0f,
                         float sy = -1.0f) {
        Feature f;
        f.cameraIndex = camera;
        f.status = 1;
        f.pixel = {x, y};
        f.stereoCameraIndex = stereoCamera;
        f.stereoStatus = stereoCamera >= 0 ? 1 : 0;
        f.stereoPixel = {sx, sy};
        return f;
    }

    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    Frames frames;
};

// Every rectangle ends with a space, so expected strings do too, and no rectangles give an empty
// string. The order of the rectangles is compared as well.
std::string describe(const std::vector<tracker::MaskRect> &rects) {
    std::string text;
    for (const auto &r : rects) {
        text += std::to_string(r.camera) + ":" + std::to_string(r.x0) + "," +
                std::to_string(r.y0) + "," + std::to_string(r.x1) + "," + std::to_string(r.y1) +
                " ";
    }
    return text;
}

TEST_F(TrackerMasks, RectanglesFromTextOrList) {
    // Corners are fractions of the image size: 0.5 * 640 = 320 and 0.1 * 480 = 48.
    const struct {
        std::string text;
        std::vector<double> list;
        std::string expected;
    } cases[] = {
        // Without "_" one block for every camera.
        {"0,0,0.5,0.1", {0.0}, "0:0,0,320,48 1:0,0,320,48 "},
        // With "_" block i belongs to camera i alone.
        {"0,0,0.5,0.1_", {0.0}, "0:0,0,320,48 "},
        {"_0.5,0.5,1,1", {0.0}, "1:320,240,640,480 "},
        // Extra blocks beyond the cameras and an incomplete group are ignored.
        {"0,0,0.1,0.1,0.9_0,0,0.2,0.2_0,0,1,1", {0.0}, "0:0,0,64,48 1:0,0,128,96 "},
        // The list is used only when the text is empty, and only from two numbers on.
        {"", {0.0}, ""},
        {"", {0.5}, ""},
        {"", {0.25, 0.5, 0.75, 1.0}, "0:160,240,480,480 1:160,240,480,480 "},
        {"0,0,0.1,0.1", {0.25, 0.5, 0.75, 1.0}, "0:0,0,64,48 1:0,0,64,48 "},
    };
    for (const auto &c : cases) {
        parameters.tracker.trackerMasks = c.text;
        parameters.tracker.trackerMaskRectangles = c.list;
        EXPECT_EQ(describe(compute()), c.expected) << "\"" << c.text << "\"";
    }
}

TEST_F(TrackerMasks, BadNumbersFailWhenCreated) {
    struct Case {
        const char *text;
        const char *piece;
    };
    // The third text has its bad number in the second block, so later blocks are parsed too. The
    // last one shows that trailing characters spoil a number instead of being dropped.
    for (const Case &c : {Case{"0,0,x,1", "`x`"}, Case{"0,,0.5,1", "``"},
                          Case{"0,0,0.5,1_0,0,oops", "`oops`"}, Case{"0,0,0.5x,1", "`0.5x`"}}) {
        parameters.tracker.trackerMasks = c.text;
        try {
            tracker::TrackerMasks masks(parameters);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument &e) {
            // The setting, the bad piece and the whole text, never a bare "stod".
            const std::string message = e.what();
            EXPECT_NE(message.find("trackerMasks"), std::string::npos) << message;
            EXPECT_NE(message.find(c.piece), std::string::npos) << message;
            EXPECT_NE(message.find(c.text), std::string::npos) << message;
        }
    }
    // Well formed but too large for a double, hence a different exception type.
    parameters.tracker.trackerMasks = "0,0,1e999,1";
    EXPECT_THROW(tracker::TrackerMasks masks(parameters), std::out_of_range);
}

TEST_F(TrackerMasks, MissingFrameGetsNoRectanglesAndAWarning) {
    parameters.tracker.trackerMasks = "0,0,0.5,0.5";
    // Clears only the list entry. Camera 1 must keep its own index and rectangle.
    frames[0] = nullptr;
    testing::internal::CaptureStderr();
    const auto rects = compute();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Failed to set tracker masks for camera 0.\n");
    EXPECT_EQ(describe(rects), "1:0,0,320,240 ");
}

TEST_F(TrackerMasks, MarksViewsInsideRectanglesOfTheirCamera) {
    // Gives camera 0 the rectangle 0,0 to 320,48. Its far edges count as inside: 320.9 truncates
    // to 320 and is masked, 321 is not.
    parameters.tracker.trackerMasks = "0,0,0.5,0.1_";
    std::vector<Feature> tracks{
        track(0, 320.9f, 48.9f),  // inside after truncation: 9, 9
        track(0, 321.0f, 10.0f),  // right of the rectangle
        track(1, 10.0f, 10.0f),  // the rectangle is camera 0's only
        track(0, 10.0f, 10.0f, 1, 400.0f, 400.0f),  // first view inside: whole track
        track(1, 400.0f, 400.0f, 0, 10.0f, 10.0f),  // second view inside
    };
    // A status other than 1 shows that an unmasked track is left untouched, not reset.
    tracks[2].status = 3;
    // Taken before the first application, which changes the tracks in place.
    std::vector<Feature> copy = tracks;
    tracker::TrackerMasks masks(parameters);
    EXPECT_FALSE(masks.isReady());
    masks.apply(frames, tracks);
    EXPECT_TRUE(masks.isReady());
    ASSERT_EQ(masks.rectangles().size(), 1u);
    // Pairs of status and stereo status, where 9 means masked. A masked first view sets both, even
    // on a single-view track.
    const std::vector<std::pair<int, int>> expected{{9, 9}, {1, 0}, {3, 0}, {9, 9}, {1, 9}};
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        EXPECT_EQ(tracks[k].status, expected[k].first) << k;
        EXPECT_EQ(tracks[k].stereoStatus, expected[k].second) << k;
    }

    // Without single-view tracks a masked second view loses the track; the
    // rectangles stay those of the first application.
    parameters.tracker.keepMonoTracks = false;
    // Rectangles computed again would now lack camera 0, and the copied track would stay unmarked.
    frames[0] = nullptr;
    masks.apply(frames, copy);
    EXPECT_EQ(copy[4].status, 9);
    EXPECT_EQ(copy[4].stereoStatus, 9);
    masks.reset();
    EXPECT_FALSE(masks.isReady());
    EXPECT_TRUE(masks.rectangles().empty());
}

} // namespace
