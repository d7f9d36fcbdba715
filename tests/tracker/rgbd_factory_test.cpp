/*
 * Checks how an RGB-D factory turns one colour bitmap and one depth bitmap into a pair of images.
 * Tracking from the first image of the pair to the second is expected to follow from depth and
 * camera geometry. The fixture renders a synthetic plane once per test, and its helper feeds that
 * picture to the factory with either a null depth camera (depth already aligned to colour) or a
 * separate one. The aligned case uses constant depth, so results can be stated by hand; the
 * separate case compares against points computed from the plane itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "tracker/rgbd_image_factory.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using Point = Feature::Point;

constexpr int RGBD_FACTORY_WIDTH = 160;
constexpr int RGBD_FACTORY_HEIGHT = 120;
// Metres per raw depth unit: a stored 2000 means 2000 * 0.001 = 2.0 m.
constexpr double SCALE = 0.001;
constexpr double OFFSET = 0.05;

std::shared_ptr<const Camera> pinhole(double focal) {
    Camera::Parameters p;
    p.focalLengthX = focal;
    p.focalLengthY = focal;
    // Pixel centres lie on integer coordinates, so the middle of 160 columns is 79.5, not 80.
    p.principalPointX = (RGBD_FACTORY_WIDTH - 1) / 2.0;
    p.principalPointY = (RGBD_FACTORY_HEIGHT - 1) / 2.0;
    return Camera::create(p, RGBD_FACTORY_WIDTH, RGBD_FACTORY_HEIGHT);
}

// A tilted textured plane about 2 m in front of the colour camera, whose
// frame is the world frame; the depth camera sits OFFSET to its right.
class RgbdFactory : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    std::shared_ptr<const Camera> colour = pinhole(150.0);
    std::shared_ptr<const Camera> depthCamera = pinhole(140.0);
    test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.1, -0.05, 2.0), Eigen::Vector3d(0.2, 0.1, -1.0), 0.01,
        std::make_shared<test::Texture>(test::makeNoiseTexture(256, 256, 2.0, 5)));
    // Members initialise in declaration order, and this one reads both colour and plane, so it has
    // to stay below them.
    std::unique_ptr<util::Bitmap> colourImage =
        test::renderPlane(RGBD_FACTORY_WIDTH, RGBD_FACTORY_HEIGHT, test::rayOf(colour), Eigen::Matrix4d::Identity(), plane);

    // A null depth camera means the depth map shares the colour camera's pixels.
    static Image::RGBDFactory::ImagePair
    makePair(Image::RGBDFactory &factory, const std::shared_ptr<const Camera> &colourCamera,
             const util::Bitmap &colourBitmap, const std::shared_ptr<const Camera> &depth,
             const util::Bitmap &depthBitmap, const Image::Transforms &transforms) {
        return factory.createPair(colourCamera, colourBitmap, depth, depthBitmap, SCALE,
                                  transforms);
    }
};

TEST_F(RgbdFactory, AlignedDepthWithOneTransformReprojectsToTheIntegerPixel) {
    const Image::Transforms transforms = {Eigen::Matrix4d::Identity()};
    auto factory = Image::RGBDFactory::create(parameters, transforms);
    cv::Mat depth(RGBD_FACTORY_HEIGHT, RGBD_FACTORY_WIDTH, CV_16UC1, cv::Scalar(2000));
    // Zero marks missing depth. The hole covers x and y from 0 to 29, so of the points below only
    // (10.5, 12.5) falls into it.
    depth(cv::Rect(0, 0, 30, 30)).setTo(0);
    auto pair = makePair(*factory, colour, *colourImage, nullptr,
                         *util::Bitmap::createReference(depth), transforms);
    Image &primary = *pair.first;
    Image &secondary = *pair.second;

    std::vector<Point> points = {{80.6f, 60.4f}, {10.5f, 12.5f}, {120.2f, 33.9f}};
    std::vector<Point> out;
    std::vector<int> statuses;
    // The argument is the source image and the receiver the target: points lie in the primary, out
    // receives positions in the secondary.
    secondary.trackFeatures(primary, points, out, statuses, false, -1);
    EXPECT_EQ(statuses, (std::vector<int>{Feature::STATUS_TRACKED, Feature::STATUS_LOST,
                                          Feature::STATUS_TRACKED}));
    ASSERT_EQ(out.size(), 3u);
    // The fraction is dropped, not rounded: 80.6 gives 80 and 33.9 gives 33. With one camera and
    // an identity transform, the projected pixel is the one whose depth was read.
    EXPECT_NEAR(out[0].x, 80.0f, 1e-4f);
    EXPECT_NEAR(out[0].y, 60.0f, 1e-4f);
    // A lost point keeps its input position, hence the exact comparison.
    EXPECT_EQ(out[1].x, 10.5f);
    EXPECT_EQ(out[1].y, 12.5f);
    EXPECT_NEAR(out[2].x, 120.0f, 1e-4f);
    EXPECT_NEAR(out[2].y, 33.0f, 1e-4f);

    // The primary is the colour image with the depth attached; the secondary
    // shows the same pixels but has no bitmap of its own.
    EXPECT_EQ(primary.getCameraIndex(), 0);
    EXPECT_EQ(secondary.getCameraIndex(), 1);
    EXPECT_TRUE(primary.hasBitmap());
    EXPECT_FALSE(secondary.hasBitmap());
    EXPECT_EQ(&secondary.getBitmap(), &primary.getBitmap());
    EXPECT_EQ(cv::norm(primary.getBitmap().asMat(), colourImage->asMat(), cv::NORM_INF), 0.0);
    EXPECT_FALSE(primary.needsStereoCheck());
    EXPECT_FALSE(primary.isPreTracked());
    EXPECT_TRUE(primary.hasDepth());
    EXPECT_FALSE(secondary.hasDepth());
    EXPECT_EQ(primary.getDepthScale(), SCALE);
    EXPECT_EQ(primary.getColorCamera(), colour);
    // With no depth camera given, the colour camera stands in for it.
    EXPECT_EQ(primary.getDepthCamera(), colour);
    ASSERT_TRUE(primary.getSharedDepthBitmap());
    // The image holds its depth in a buffer of its own, not in the caller's matrix.
    EXPECT_NE(primary.getSharedDepthBitmap()->getConstData(), depth.data);
    // This is the principal point, where the ray runs along the optical axis and distance equals
    // depth.
    EXPECT_NEAR(primary.getDistance(Eigen::Vector2f(79.5f, 59.5f)), 2.0f, 0.01f);

    // Detection and flow are the colour image's.
    std::vector<Point> fresh;
    primary.findNewFeatures({}, 10, fresh, nullptr);
    EXPECT_GT(fresh.size(), 10u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test on
    // the message.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { secondary.findNewFeatures({}, 10, fresh, nullptr); })
                  .rfind("Tervalo error: x:", 0),
              0u);
    auto next = makePair(*factory, colour, *colourImage, nullptr,
                         *util::Bitmap::createReference(depth), transforms);
    // Equal input makes the new primary count as unchanged, while a secondary counts as different
    // even then.
    EXPECT_FALSE(next.first->differsFrom(primary));
    EXPECT_TRUE(next.second->differsFrom(secondary));
    // Both primaries show identical pixels, so tracked features should barely move.
    next.first->trackFeatures(primary, fresh, out, statuses, false, -1);
    ASSERT_EQ(statuses.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (statuses[i] != Feature::STATUS_TRACKED) continue;
        EXPECT_NEAR(out[i].x, fresh[i].x, 0.05f);
        EXPECT_NEAR(out[i].y, fresh[i].y, 0.05f);
    }
}

TEST_F(RgbdFactory, SeparateDepthCameraGivesTheTrueSecondView) {
    // IMU = colour camera; the depth camera OFFSET to the right.
    const Image::Transforms transforms = {Eigen::Matrix4d::Identity(),
                                          test::translationMatrix(-OFFSET, 0.0, 0.0)};
    auto factory = Image::RGBDFactory::create(parameters, transforms);
    const std::unique_ptr<util::Bitmap> depth = test::renderPlaneDepth(
        RGBD_FACTORY_WIDTH, RGBD_FACTORY_HEIGHT, test::rayOf(depthCamera), test::translationMatrix(OFFSET, 0.0, 0.0), plane,
        SCALE);
    auto pair = makePair(*factory, colour, *colourImage, depthCamera, *depth, transforms);
    EXPECT_EQ(pair.first->getDepthCamera(), depthCamera);

    std::vector<Point> points;
    for (int y = 10; y < RGBD_FACTORY_HEIGHT - 10; y += 12) {
        // Gives 12 columns by 9 rows, 108 points, kept 10 pixels from the border.
        for (int x = 10; x < RGBD_FACTORY_WIDTH - 10; x += 12) points.push_back({x + 0.3f, y + 0.6f});
    }
    std::vector<Point> out;
    std::vector<int> statuses;
    pair.second->trackFeatures(*pair.first, points, out, statuses, false, -1);
    ASSERT_EQ(statuses.size(), points.size());
    int tracked = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (statuses[i] != Feature::STATUS_TRACKED) continue;
        ++tracked;
        Eigen::Vector3d point;
        // The reference point comes from intersecting the colour ray with the plane, independently
        // of the rendered depth map.
        ASSERT_TRUE(test::planePoint(plane, test::rayOf(colour), Eigen::Matrix4d::Identity(),
                                     Eigen::Vector2d(points[i].x, points[i].y), point));
        Eigen::Vector2d expected;
        ASSERT_TRUE(depthCamera->rayToPixel(point - Eigen::Vector3d(OFFSET, 0.0, 0.0), expected));
        // Near the image centre the offset shifts a point by about 140 * 0.05 / 2 = 3.5 pixels, so
        // ignoring it would fail. The one-pixel limit still leaves room for a dropped fraction of
        // (0.3, 0.6), about 0.63 pixels at this focal ratio.
        EXPECT_LT((Eigen::Vector2d(out[i].x, out[i].y) - expected).norm(), 1.0)
            << points[i].x << ", " << points[i].y;
    }
    // Keeps the loop from passing with few points compared: 108 * 8 / 10 is 86 in integers, so at
    // least 87 must be tracked.
    EXPECT_GT(tracked, static_cast<int>(points.size()) * 8 / 10);
}

} // namespace
