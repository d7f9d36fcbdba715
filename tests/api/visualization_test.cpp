// The frame visualization pictures: layouts and regions of mono, stereo,
// frame-set, RGB-D and depth pictures, the video render target, and the
// session's visualization operations.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/visualization_helper.hpp"
#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/api/session_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/bitmap.hpp"

namespace {

using Regions = std::vector<cv::Rect>;

// Every channel gets the same value, so reading one channel later is enough to tell which source
// image a pixel came from.
std::shared_ptr<util::Bitmap> filled(int width, int height, int type, double value) {
    return util::Bitmap::createReference(cv::Mat(height, width, type, cv::Scalar::all(value)));
}

// The blue channel of a BGR picture at (x, y).
int blueAt(const cv::Mat &picture, int x, int y) { return picture.at<cv::Vec3b>(y, x)[0]; }

TEST(Visualization, RenderTargetFollowsTheFirstPicture) {
    odometry::Parameters parameters;
    // 320 x 200 is the panel size and differs from the picture drawn below, so the test can tell
    // which of the two each result follows.
    auto helper = api::VisualizationHelper::create(320, 200, parameters);
    // The target's size comes from a picture, so asking before one has been made must throw.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { helper->createVideoRenderTarget(); }),
              "Tervalo error: The VIDEO visualization render target must not be created before "
              "first output from VIO API.");
    const auto record = helper->visualizeMono(filled(640, 480, CV_8UC3, 7));
    // The region keeps the panel size given at creation, while the image keeps the 640 x 480 of
    // its source.
    EXPECT_EQ(record->regions, (Regions{{0, 0, 320, 200}}));
    EXPECT_EQ(record->image.size(), cv::Size(640, 480));
    EXPECT_EQ(record->image.type(), CV_8UC3);
    const std::unique_ptr<util::Bitmap> target = helper->createVideoRenderTarget();
    EXPECT_EQ(target->getWidth(), 640);
    EXPECT_EQ(target->getHeight(), 480);
    // The target has four channels although the picture has three; it takes over only the width
    // and height.
    EXPECT_EQ(target->getChannels(), 4);
    EXPECT_EQ(target->getDataType(), util::Bitmap::DataType::UINT8);
}

TEST(Visualization, StereoLayouts) {
    struct Case {
        int layout;
        cv::Size size;
        // Listed by image and not by place: in layout 1 the first image lies below the second, so
        // its region starts at y = 200.
        Regions regions;  // first image, second image
    };
    // Layouts 0 and 2 put the images side by side, 1 and 3 stack them, and each pair differs in
    // which image comes first. Values outside 0 to 3 wrap around by four: 5 gives the same result
    // as 1, and -1 the same as 3.
    const Case cases[] = {
        {0, {640, 200}, {{0, 0, 320, 200}, {320, 0, 320, 200}}},
        {1, {320, 400}, {{0, 200, 320, 200}, {0, 0, 320, 200}}},
        {2, {640, 200}, {{320, 0, 320, 200}, {0, 0, 320, 200}}},
        {3, {320, 400}, {{0, 0, 320, 200}, {0, 200, 320, 200}}},
        {5, {320, 400}, {{0, 200, 320, 200}, {0, 0, 320, 200}}},
        {-1, {320, 400}, {{0, 0, 320, 200}, {0, 200, 320, 200}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        odometry::Parameters parameters;
        parameters.odometry.visualizationRotation = c.layout;
        auto helper = api::VisualizationHelper::create(320, 200, parameters);
        // The two gray levels, 10 and 20, show a swap of images that sizes and regions alone would
        // miss.
        const auto record = helper->visualizeStereo(filled(320, 200, CV_8UC3, 10),
                                                    filled(320, 200, CV_8UC3, 20));
        EXPECT_EQ(record->image.size(), c.size);
        EXPECT_EQ(record->regions, c.regions);
        // Each image lies in its region.
        EXPECT_EQ(blueAt(record->image, c.regions[0].x + 5, c.regions[0].y + 5), 10);
        EXPECT_EQ(blueAt(record->image, c.regions[1].x + 5, c.regions[1].y + 5), 20);
        // The layout keeps the first picture's size for the render target.
        EXPECT_EQ(helper->createVideoRenderTarget()->getWidth(), c.size.width);
    }
}

TEST(Visualization, FrameSetMosaic) {
    odometry::Parameters parameters;
    std::vector<test::PinholeView> views(5);
    for (auto &view : views) {
        view.width = 64;
        view.height = 48;
    }
    test::FrameSetBuilder builder(parameters, views);
    std::vector<cv::Mat> images;
    // Frame i gets the level 10 * (i + 1), so the five frames hold 10 to 50 and can be told apart
    // in the mosaic.
    for (int i = 0; i < 5; ++i) images.emplace_back(48, 64, CV_8UC1, cv::Scalar(10 * (i + 1)));
    std::shared_ptr<tracker::FrameSet> frameSet = builder.make(images);
    // Removes the third frame's picture but leaves the frame in the set, so it must still take up
    // its place.
    frameSet->frames[2]->bitmap.reset();
    // The helper is made with a zero panel size, so the 64 x 48 cells can only come from the
    // frames.
    auto helper = api::VisualizationHelper::create(0, 0, parameters);
    const auto record = helper->visualizeFrameSet(*frameSet);
    // Three columns of 64 by two rows of 48.
    EXPECT_EQ(record->image.size(), cv::Size(192, 96));
    // The first four frames fill a 2 x 2 block row by row, and the fifth opens a third column at
    // the top. Plain row order across three columns would put the third frame at (128, 0) instead.
    EXPECT_EQ(record->regions, (Regions{{0, 0, 64, 48},
                                        {64, 0, 64, 48},
                                        {0, 48, 64, 48},
                                        {64, 48, 64, 48},
                                        {128, 0, 64, 48}}));
    EXPECT_EQ(blueAt(record->image, 1, 1), 10);
    EXPECT_EQ(blueAt(record->image, 65, 1), 20);
    EXPECT_EQ(blueAt(record->image, 1, 50), 0);  // the missing frame stays black
    EXPECT_EQ(blueAt(record->image, 65, 50), 40);
    EXPECT_EQ(blueAt(record->image, 129, 1), 50);   // the fifth frame at (128, 0)
    EXPECT_EQ(blueAt(record->image, 129, 50), 0);  // no sixth frame

    // Ten frames are more than the mosaic has places for, which must throw instead of drawing
    // outside the picture.
    std::vector<test::PinholeView> many(10, views[0]);
    test::FrameSetBuilder tooMany(parameters, many);
    EXPECT_THROW(helper->visualizeFrameSet(*tooMany.make(std::vector<cv::Mat>(10, images[0]))),
                 std::out_of_range);
}

TEST(Visualization, DepthPictures) {
    odometry::Parameters parameters;
    // Without stereo the picture is the depth map alone, one panel wide.
    parameters.tracker.useStereo = false;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    // 4 m and more are white: 3000 mm shows as 191, 5000 mm as 255.
    cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(3000));
    // Indexed by row and column, so this is the pixel blueAt reads as (3, 1).
    depth.at<std::uint16_t>(1, 3) = 5000;
    auto record = helper->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    EXPECT_EQ(record->regions, (Regions{{0, 0, 4, 2}}));
    // The scale 0.001 turns millimeters into meters, and 4 m spans 255 levels, or 63.75 per meter.
    // 3 m gives 191.25, shown as 191, and 5 m would give 318.75 and is held at 255.
    EXPECT_EQ(blueAt(record->image, 0, 0), 191);
    EXPECT_EQ(blueAt(record->image, 3, 1), 255);

    // A larger map is cropped to the panel, with one warning.
    auto small = api::VisualizationHelper::create(3, 2, parameters);
    // Five rows by six columns, larger than the 3 x 2 panel in both directions.
    cv::Mat large(5, 6, CV_16UC1, cv::Scalar(1000));
    // The capture spans both calls, so the single line expected shows that the second crop stays
    // silent.
    testing::internal::CaptureStderr();
    record = small->visualizeDepth(large, 0.001, true, nullptr, nullptr);
    small->visualizeDepth(large, 0.001, true, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: NOTE: depth image is cropped in visualization\n");
    EXPECT_EQ(record->image.size(), cv::Size(3, 2));
    // The last pixel inside the crop: 1 m gives 63.75, rounded up to 64.
    EXPECT_EQ(blueAt(record->image, 2, 1), 64);

    // With stereo the map sits left of the (black) base canvas.
    parameters.tracker.useStereo = true;
    // A new helper is made after the setting changes, so the stereo layout applies from its first
    // picture.
    auto stereo = api::VisualizationHelper::create(4, 2, parameters);
    record = stereo->visualizeDepth(depth, 0.001, true, nullptr, nullptr);
    EXPECT_EQ(record->image.size(), cv::Size(8, 2));
    EXPECT_EQ(record->regions, (Regions{{0, 0, 4, 2}, {4, 0, 4, 2}}));
    EXPECT_EQ(blueAt(record->image, 0, 0), 191);
    // Column 5 lies in the right panel, which stays black because no base images are passed.
    EXPECT_EQ(blueAt(record->image, 5, 0), 0);
}

TEST(Visualization, RgbdPictures) {
    odometry::Parameters parameters;
    auto helper = api::VisualizationHelper::create(4, 2, parameters);
    const cv::Mat color(2, 4, CV_8UC3, cv::Scalar(30, 40, 50));
    const cv::Mat depth(2, 4, CV_16UC1, cv::Scalar(2000));
    auto record = helper->visualizeRgbd(color, depth, 0.001, true);
    // An aligned depth map shares the color image's coordinates, so its own region is empty even
    // though it is still drawn in the right half.
    EXPECT_EQ(record->regions, (Regions{{0, 0, 4, 2}, {0, 0, 0, 0}}));
    EXPECT_EQ(record->image.size(), cv::Size(8, 2));
    // This picture has four channels, so the pixels are read as Vec4b here; blueAt expects three.
    EXPECT_EQ(record->image.type(), CV_8UC4);
    EXPECT_EQ(record->image.at<cv::Vec4b>(0, 0)[0], 30);
    EXPECT_EQ(record->image.at<cv::Vec4b>(0, 4)[0], 128);  // 2 m x 63.75, rounded

    // Unaligned maps of another size are placed on canvases of the larger size.
    const cv::Mat smallDepth(1, 2, CV_16UC1, cv::Scalar(4000));
    auto other = api::VisualizationHelper::create(4, 2, parameters);
    record = other->visualizeRgbd(color, smallDepth, 0.001, false);
    // Not being aligned, the depth map now has a region of its own, covering the whole right
    // canvas and not just the small map.
    EXPECT_EQ(record->regions, (Regions{{0, 0, 4, 2}, {4, 0, 4, 2}}));
    EXPECT_EQ(record->image.at<cv::Vec4b>(0, 4)[0], 255);
    // The map covers only the canvas's top left corner, so the bottom right pixel keeps the black
    // background.
    EXPECT_EQ(record->image.at<cv::Vec4b>(1, 7)[0], 0);

    parameters.tracker.useStereo = false;
    // With stereo off, the color and depth pictures accepted above must now trip an internal
    // check.
    EXPECT_TRUE(test::isInternalCheck(test::exceptionText<std::runtime_error>(
        [&] { helper->visualizeRgbd(color, depth, 1, true); })));
    // Stereo is on for the last call, which leaves the empty color picture as the cause of the
    // failure.
    parameters.tracker.useStereo = true;
    EXPECT_TRUE(test::isInternalCheck(test::exceptionText<std::runtime_error>(
        [&] { helper->visualizeRgbd(cv::Mat(), depth, 1, true); })));
}

TEST(Visualization, SessionOperations) {
    test::TemporaryDirectory directory;
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
    const auto log = std::make_shared<test::ControlLog>();
    test::SessionOptions options;
    options.log = log;
    std::unique_ptr<api::InternalAPI> vio = test::makeSession(options);
    // At this point no picture has been made yet, and the session reports the type as unsupported.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { vio->createVisualization("VIDEO"); }),
              "Tervalo error: Unsupported visualization type: VIDEO.");

    std::vector<unsigned char> pixels(32 * 24, 77);
    vio->addMonoFrame(0.1, 32, 24, pixels.data(), tervalo::ColorFormat::GRAY, 1);
    // Switched on for the second frame only, so the frames before and after it show that the
    // setting takes effect per frame in both directions.
    vio->setVisualizationEnabled(true);
    vio->addMonoFrame(0.2, 32, 24, pixels.data(), tervalo::ColorFormat::GRAY, 2);
    vio->setVisualizationEnabled(false);
    vio->addMonoFrame(0.3, 32, 24, pixels.data(), tervalo::ColorFormat::GRAY, 3);
    // The log keeps frame sets in arrival order, so index 1 is the frame added at 0.2 s. The count
    // is asserted first because the lines below index into the list.
    ASSERT_EQ(log->frameSets.size(), 3u);
    EXPECT_FALSE(log->frameSets[0]->visualization);
    EXPECT_FALSE(log->frameSets[2]->visualization);
    ASSERT_TRUE(log->frameSets[1]->visualization);
    const odometry::FrameVisualization &picture = *log->frameSets[1]->visualization;
    EXPECT_EQ(picture.regions, (Regions{{0, 0, 32, 24}}));
    // The gray input level 77 appears unchanged in the blue channel of the color picture.
    EXPECT_EQ(blueAt(picture.image, 3, 3), 77);
    // The helper the frame input made stays the session's.
    api::VisualizationHelper *helper = vio->getVisualizationHelper();
    // Stops the test here if no helper exists, since it is dereferenced below.
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper, vio->getVisualizationHelper());
    // Works now because the second frame has given the helper a picture, whose width of 32 the
    // target takes over.
    EXPECT_EQ(helper->createVideoRenderTarget()->getWidth(), 32);
}

} // namespace
