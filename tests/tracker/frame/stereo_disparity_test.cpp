/*
 * Tests stereo matching and the conversion of disparities into points, distances and pictures.
 * Most tests write 16-bit disparities by hand, in sixteenths of a pixel, and query them through a
 * simple reprojection matrix whose results can be calculated on paper. The plane test takes the
 * full path instead: it renders a left and a right view, computes their disparity and compares the
 * distances with the exact intersection of each pixel's ray with the plane. The constants at the
 * top tie the camera, the matrix and the expected values together, so a change to one of them
 * affects the worked numbers below.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int STEREO_DISPARITY_WIDTH = 320;
constexpr int STEREO_DISPARITY_HEIGHT = 240;
constexpr double FOCAL = 250.0;
// The principal point is the middle of the pixel grid: (320 - 1) / 2 = 159.5 across and (240 - 1)
// / 2 = 119.5 down.
constexpr double CX = 159.5;
constexpr double CY = 119.5;
constexpr double BASELINE = 0.1;

// Rectified pair with the second camera BASELINE to the right: a disparity d
// is at depth FOCAL * BASELINE / d.
Eigen::Matrix4d rectifiedMatrix() {
    Eigen::Matrix4d m;
    // Maps (x, y, d, 1) to (x - CX, y - CY, FOCAL, d / BASELINE), and the division by the last
    // element gives the point. For d = 10 that divisor is 100, so the depth is 250 / 100 = 2.5.
    m << 1, 0, 0, -CX,
         0, 1, 0, -CY,
         0, 0, 0, FOCAL,
         0, 0, 1.0 / BASELINE, 0;
    return m;
}

// The fill is in raw units of 1/16 pixel, so a disparity of 10 pixels is passed as 160.
std::unique_ptr<util::Bitmap> disparityImage(std::int16_t fill) {
    auto bitmap = util::Bitmap::create(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, 1, util::Bitmap::DataType::INT16);
    bitmap->asMat().setTo(fill);
    return bitmap;
}

TEST(StereoDisparity, NumDisparitiesByWidth) {
    // The expected counts are a tenth of the width rounded up to a multiple of 32. Width 320 gives
    // exactly 32, while 321 needs slightly more and goes to 64; 752 needs 75.2 and gets 96.
    const std::pair<int, int> cases[] = {{640, 64}, {1280, 128}, {400, 64}, {320, 32},
                                         {321, 64}, {1, 32},     {752, 96}};
    for (const auto &[width, expected] : cases) {
        EXPECT_EQ(tracker::StereoDisparity::numDisparitiesForWidth(width), expected) << width;
    }
    for (int width = 1; width <= 4096; ++width) {
        const int n = tracker::StereoDisparity::numDisparitiesForWidth(width);
        ASSERT_EQ(n % 32, 0) << width;
        ASSERT_GE(n, 32) << width;
        // The integer division drops the fraction, so this bound is slightly looser than the exact
        // cases above.
        ASSERT_GE(n, width / 10) << width;
    }
}

TEST(StereoDisparity, PointQueries) {
    auto stereo = tracker::StereoDisparity::create(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, rectifiedMatrix());
    auto disparity = disparityImage(10 * 16);
    cv::Mat &mat = disparity->asMat();
    // Zero would mean infinite depth and a negative value means no match, so neither may produce a
    // point.
    mat.at<std::int16_t>(5, 7) = 0;
    mat.at<std::int16_t>(5, 8) = -16;
    mat.at<std::int16_t>(5, 9) = 15; // below one pixel

    Eigen::Vector3f point(1.0f, 2.0f, 3.0f);
    // Four positions lie one step outside the image, one for each side, and three are the unusable
    // pixels set above. Both queries must answer -1 for each of them.
    for (const auto &[x, y] : {std::pair{-1, 0}, std::pair{0, -1}, std::pair{STEREO_DISPARITY_WIDTH, 0},
                               std::pair{0, STEREO_DISPARITY_HEIGHT}, std::pair{7, 5}, std::pair{8, 5},
                               std::pair{9, 5}}) {
        EXPECT_EQ(stereo->pointAt(*disparity, x, y, point), -1.0f) << x << ", " << y;
        EXPECT_EQ(stereo->distanceAt(*disparity, Eigen::Vector2f(x, y)), -1.0f);
    }
    // A failed query leaves the output point as it was, so the values set before the loop must
    // survive.
    EXPECT_EQ(point, Eigen::Vector3f(1.0f, 2.0f, 3.0f));

    // Disparity 10 px: depth 250 * 0.1 / 10 = 2.5 m.
    const float squared = stereo->pointAt(*disparity, 200, 30, point);
    // The factor 0.01 is BASELINE / 10, which gives the point (0.405, -0.895, 2.5).
    const Eigen::Vector3f expected((200 - CX) * 0.01, (30 - CY) * 0.01, 2.5);
    EXPECT_LT((point - expected).norm(), 1e-5f);
    // The return value is the squared distance, here about 7.215, whereas distanceAt returns its
    // root, about 2.686.
    EXPECT_NEAR(squared, expected.squaredNorm(), 1e-4f);
    // Fractional positions are cut down to the pixel that contains them: (200.7, 30.2) reads pixel
    // (200, 30). Rounding to 201 would change the distance by more than the tolerance.
    EXPECT_NEAR(stereo->distanceAt(*disparity, Eigen::Vector2f(200.7f, 30.2f)),
                std::sqrt(squared), 1e-6f);
}

TEST(StereoDisparity, Visualizations) {
    auto stereo = tracker::StereoDisparity::create(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, rectifiedMatrix());
    auto disparity = disparityImage(0);
    cv::Mat &mat = disparity->asMat();
    mat.at<std::int16_t>(0, 1) = 8;       // 0.5 px
    mat.at<std::int16_t>(0, 2) = 5 * 16;  // 5 px, 5 m
    // Depth is 25 / disparity for these constants, so the largest disparity is the nearest point.
    mat.at<std::int16_t>(0, 3) = 31 * 16; // 31 px, 0.8 m
    mat.at<std::int16_t>(0, 4) = -16;     // no match
    auto out = stereo->createVisualization();
    ASSERT_EQ(out->getChannels(), 4);

    using Pixel = cv::Vec4b;
    stereo->visualizeDisparity(*disparity, *out);
    const cv::Mat &image = out->asMat();
    EXPECT_EQ(image.at<Pixel>(0, 0), Pixel(170, 170, 170, 255));
    // A disparity above zero but below one pixel gets a colour of its own, apart from the grey of
    // pixels without a match.
    EXPECT_EQ(image.at<Pixel>(0, 1), Pixel(0, 0, 255, 255));
    // e = 32 / 3: 5 * 255 / 32, / (64 / 3), / (32 / 3).
    EXPECT_EQ(image.at<Pixel>(0, 2), Pixel(39, 59, 119, 255));
    // The first channel is 31 * 255 / 32 = 247 after truncation; the two steeper channels would
    // pass 255 and are clamped.
    EXPECT_EQ(image.at<Pixel>(0, 3), Pixel(247, 255, 255, 255));
    EXPECT_EQ(image.at<Pixel>(0, 4), Pixel(170, 170, 170, 255));

    stereo->visualizeDepth(*disparity, *out);
    EXPECT_EQ(image.at<Pixel>(0, 4), Pixel(170, 170, 170, 255));
    // The picture is drawn into the same bitmap, so image now shows depths. For 5 m the values fit
    // 5 * 255 divided by 40, 80 / 3 and 40 / 3, cut to 31, 47 and 95.
    EXPECT_EQ(image.at<Pixel>(0, 2), Pixel(31, 47, 95, 255));
    EXPECT_EQ(image.at<Pixel>(0, 3), Pixel(0, 0, 255, 255));
}

TEST(StereoDisparity, RefusesImagesOfAnotherSize) {
    auto stereo = tracker::StereoDisparity::create(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, rectifiedMatrix());
    auto small = util::Bitmap::createZeroed(STEREO_DISPARITY_WIDTH / 2, STEREO_DISPARITY_HEIGHT, 1, util::Bitmap::DataType::UINT8);
    auto right = util::Bitmap::createZeroed(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, 1, util::Bitmap::DataType::UINT8);
    // The size is right and the channel count is wrong, so a check of width and height alone would
    // let this image through.
    auto colour = util::Bitmap::createZeroed(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, 3, util::Bitmap::DataType::UINT8);
    EXPECT_THROW(stereo->compute(*small, *right), std::runtime_error);
    EXPECT_THROW(stereo->compute(*colour, *right), std::runtime_error);
}

TEST(StereoDisparity, RenderedPlaneAtTwoMetres) {
    tracker::Camera::Parameters parameters;
    // The camera has to use the same numbers as rectifiedMatrix(), or the rendered disparities
    // would be converted with a different geometry.
    parameters.focalLengthX = FOCAL;
    parameters.focalLengthY = FOCAL;
    parameters.principalPointX = CX;
    parameters.principalPointY = CY;
    std::shared_ptr<const tracker::Camera> camera =
        tracker::Camera::create(parameters, STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT);
    const test::PixelToRay toRay = test::rayOf(camera);

    // A plane 2 m ahead, turned a little so that the depth varies.
    auto texture = std::make_shared<test::Texture>(test::makeNoiseTexture(512, 512, 2.0, 7));
    // The normal faces the cameras and is turned by 0.25 radians, about 14 degrees, around the
    // vertical axis, so depth changes from column to column.
    const Eigen::Vector3d normal =
        Eigen::AngleAxisd(0.25, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0, 0, -1);
    const test::TexturedPlane plane =
        test::makePlane(Eigen::Vector3d(0, 0, 2), normal, 0.005, texture);
    Eigen::Matrix4d left = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d right = left;
    // The pose places the camera in the world, so a positive x moves it right. At 2 m the
    // disparity is 25 / 2 = 12.5 pixels, well inside the search range of 32 for this width.
    right(0, 3) = BASELINE;
    auto leftImage = test::renderPlane(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, toRay, left, plane);
    auto rightImage = test::renderPlane(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, toRay, right, plane);

    auto stereo = tracker::StereoDisparity::create(STEREO_DISPARITY_WIDTH, STEREO_DISPARITY_HEIGHT, rectifiedMatrix());
    std::shared_ptr<util::Bitmap> disparity = stereo->compute(*leftImage, *rightImage);
    ASSERT_EQ(disparity->getWidth(), STEREO_DISPARITY_WIDTH);
    ASSERT_EQ(disparity->getHeight(), STEREO_DISPARITY_HEIGHT);

    int checked = 0, valid = 0, good = 0;
    double worst = 0.0;
    // Block matching leaves the left border (search range plus half a block) empty.
    for (int y = 12; y < STEREO_DISPARITY_HEIGHT - 12; y += 2) {
        for (int x = 50; x < STEREO_DISPARITY_WIDTH - 12; x += 2) {
            Eigen::Vector3d truth;
            ASSERT_TRUE(test::planePoint(plane, toRay, left, Eigen::Vector2d(x, y), truth));
            ++checked;
            const float distance = stereo->distanceAt(*disparity, Eigen::Vector2f(x, y));
            if (distance < 0.0f) continue;
            ++valid;
            // The comparison uses the distance along the ray, which is what distanceAt returns,
            // not the depth along the optical axis.
            const double error = std::abs(distance - truth.norm()) / truth.norm();
            worst = std::max(worst, error);
            if (error < 0.05) ++good;
        }
    }
    // Unmatched pixels are tolerated up to a tenth of those checked, but each matched one must be
    // within 5 percent.
    EXPECT_GT(valid, checked * 9 / 10);
    EXPECT_EQ(good, valid) << "worst relative error " << worst;

    // A second frame reuses the matcher and takes another pooled bitmap.
    std::shared_ptr<util::Bitmap> second = stereo->compute(*leftImage, *rightImage);
    // The first result is still held, so its bitmap cannot be handed out again; a matcher that
    // wrote into it would change the earlier frame.
    EXPECT_NE(second.get(), disparity.get());
    EXPECT_EQ(cv::norm(second->asMat(), disparity->asMat(), cv::NORM_INF), 0.0);
}

} // namespace
