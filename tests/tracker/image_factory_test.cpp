/*
 * Exercises Image::Factory and the images it makes, from raw input to stereo depth. The factory
 * checks the pixel format, makes colour input grey, undistorts it if the settings and the camera
 * call for it, and hands out an Image with the resulting bitmap and camera; detection, flow and
 * depth then work on that image. Tests change the fixture's parameters before they call factory(),
 * and keep the factory in a variable declared ahead of its images, because images point into it.
 * BareImage covers what the Image interface does when a subclass adds nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Image;
using Bitmap = std::unique_ptr<util::Bitmap>;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// The principal point is the middle of the pixel grid, (79.5, 59.5), and both focal lengths are
// equal. The helpers below choose model and coefficients, which together decide whether the
// factory undistorts.
std::shared_ptr<const Camera> makeCamera(int model, std::vector<double> coefficients,
                                         double focal = 150.0) {
    Camera::Parameters p;
    p.focalLengthX = focal;
    p.focalLengthY = focal;
    p.principalPointX = (WIDTH - 1) / 2.0;
    p.principalPointY = (HEIGHT - 1) / 2.0;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return Camera::create(p, WIDTH, HEIGHT);
}

std::shared_ptr<const Camera> pinhole() { return makeCamera(0, {}); }
std::shared_ptr<const Camera> radialPinhole() { return makeCamera(0, {-0.2, 0.05, -0.004}); }
std::shared_ptr<const Camera> fisheye() { return makeCamera(1, {0.02, -0.01, 0.003, -0.001}); }

Bitmap view(const cv::Mat &mat) { return util::Bitmap::createReference(mat); }

// One entry suffices for a single camera; an empty list is refused, as TransformsAreRequired
// shows.
const Image::Transforms ONE_TRANSFORM = {Eigen::Matrix4d::Identity()};

std::string errorOf(const std::function<void()> &action) {
    return test::exceptionText<std::runtime_error>(action);
}

class ImageFactory : public ::testing::Test {
protected:
    // The factory is built from these values, so change them before calling factory().
    odometry::Parameters parameters;
    cv::Mat texture = test::texturedImage(WIDTH, HEIGHT, 11);

    // Images point into their factory: keep it alive while they are used.
    std::unique_ptr<Image::Factory> factory() { return Image::Factory::create(parameters); }

    // Stereo: two identical pinhole cameras 10 cm apart looking at a
    // textured plane 2 m away.
    static constexpr double BASELINE = 0.1;
    std::shared_ptr<const Camera> camera = pinhole();
    test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.0, 0.0, 2.0), Eigen::Vector3d(0.0, 0.0, -1.0), 0.005,
        std::make_shared<test::Texture>(test::makeNoiseTexture(256, 256, 1.5, 9)));
    // The second entry is the inverse of the pose that render(BASELINE) uses: a camera moved by
    // +0.1 along x sees the world moved by -0.1. If the signs stopped being opposite, the images
    // and the transforms would describe different rigs.
    Image::Transforms transforms = {Eigen::Matrix4d::Identity(),
                                    test::translationMatrix(-BASELINE, 0.0, 0.0)};

    // Both views use the same camera and differ only in the position x. For the plane at 2 m, a
    // move of 0.1 shifts the picture by 150 * 0.1 / 2 = 7.5 pixels.
    Bitmap render(double x) const {
        return test::renderPlane(WIDTH, HEIGHT, test::rayOf(camera),
                                 test::translationMatrix(x, 0.0, 0.0), plane);
    }
};

// Only what every image must implement, so the interface's own behaviour shows.
class BareImage final : public Image {
public:
    BareImage() : Image(4, 3, 0) {}
    void findNewFeatures(const std::vector<tracker::Feature::Point> &, int,
                         std::vector<tracker::Feature::Point> &,
                         odometry::FrameVisualization *) override {}
    void trackFeatures(const Image &, const std::vector<tracker::Feature::Point> &,
                       std::vector<tracker::Feature::Point> &, std::vector<int> &, bool,
                       int) override {}
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool needsStereoCheck() const override { return false; }
    bool differsFrom(const Image &) override { return true; }
    const util::Bitmap &getBitmap() const override { return *bitmap; }
    std::shared_ptr<const Camera> getColorCamera() const override { return nullptr; }

private:
    // getBitmap() returns a reference and so needs an object to refer to, even though hasBitmap()
    // is false.
    Bitmap bitmap = util::Bitmap::createEmpty();
};

TEST_F(ImageFactory, RefusesInputsItCannotTrack) {
    struct Case {
        const char *name;
        Bitmap bitmap;
        tervalo::ColorFormat format;
        std::string message;
    };
    // The format argument counts as well as the channels: "stated yuv" passes a one-channel image
    // and is refused because of TWO_CHANNEL, while "yuv" is recognised by its two channels with no
    // format given.
    Case cases[] = {
        {"gray16", util::Bitmap::createZeroed(WIDTH, HEIGHT, 1, util::Bitmap::DataType::UINT16),
         tervalo::ColorFormat::NONE,
         "Tervalo error: (Legacy) Tracker does not support 16 bit images."},
        {"yuv", util::Bitmap::createZeroed(WIDTH, HEIGHT, 2, util::Bitmap::DataType::UINT8),
         tervalo::ColorFormat::NONE, "Tervalo error: Legacy tracker does not support YUV images"},
        {"stated yuv", view(texture), tervalo::ColorFormat::TWO_CHANNEL,
         "Tervalo error: Legacy tracker does not support YUV images"},
        {"five channels",
         util::Bitmap::createZeroed(WIDTH, HEIGHT, 5, util::Bitmap::DataType::UINT8),
         tervalo::ColorFormat::NONE,
         "Tervalo error: Input image has unsupported amount of channels"},
        {"float", util::Bitmap::createZeroed(WIDTH, HEIGHT, 1, util::Bitmap::DataType::FLOAT32),
         tervalo::ColorFormat::NONE,
         "Tervalo error: Tracker images need 8-bit pixels, got data type 1"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new factory for each case makes the refused input the first one it sees, so the good
        // image afterwards shows that a refusal leaves nothing behind that blocks later input.
        auto images = factory();
        EXPECT_EQ(errorOf([&] {
                      images->createImage(*c.bitmap, pinhole(), 0, ONE_TRANSFORM, c.format);
                  }),
                  c.message);
        // The factory stays usable for good input.
        EXPECT_TRUE(images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM));
    }
}

TEST_F(ImageFactory, BaseOperationsWithoutSupportFail) {
    BareImage image;
    EXPECT_EQ(errorOf([&] { image.getSharedBitmap(); }),
              "Tervalo error: This image type doesn't support bitmap!");
    EXPECT_EQ(errorOf([&] { image.getDepthScale(); }),
              "Tervalo error: Depth image not supported. Check that getSharedDepthBitmap() exists "
              "first");
    EXPECT_EQ(errorOf([&] { image.getPointCloud(); }).rfind("Tervalo error: x:", 0), 0u);
    EXPECT_EQ(
        errorOf([&] { image.getDistance(Eigen::Vector2f(1, 1)); }).rfind("Tervalo error: x:", 0),
        0u);
    // Questions about missing depth or cameras are answered with false or null, in contrast to the
    // throwing calls above. Callers are expected to ask these first.
    EXPECT_FALSE(image.hasDepth());
    EXPECT_FALSE(image.getSharedDepthBitmap());
    EXPECT_FALSE(image.getDepthFrame());
    EXPECT_FALSE(image.getDepthCamera());
    EXPECT_FALSE(image.getCamera());
    cv::Mat output;
    // Without depth there is nothing to draw, and the output stays untouched instead of raising an
    // error.
    image.visualize(output, Image::VISUALIZE_DEPTH);
    EXPECT_TRUE(output.empty());
}

TEST_F(ImageFactory, GreyInputIsCopiedAndColourConvertedByChannelOrder) {
    auto images = factory();
    const std::shared_ptr<const Camera> camera = pinhole();
    // Cloned because it is blanked further down, which would otherwise wipe the fixture's texture
    // as well; cv::Mat copies share their pixels.
    cv::Mat grey = texture.clone();
    auto image = images->createImage(*view(grey), camera, 0, ONE_TRANSFORM);
    ASSERT_TRUE(image->hasBitmap());
    const cv::Mat copied = image->getBitmap().asMat().clone();
    EXPECT_NE(image->getBitmap().getConstData(), grey.data);
    EXPECT_EQ(cv::norm(copied, grey, cv::NORM_INF), 0.0);
    // The image never refers to the caller's pixels.
    grey.setTo(0);
    EXPECT_EQ(cv::norm(image->getBitmap().asMat(), copied, cv::NORM_INF), 0.0);
    EXPECT_EQ(image->getWidth(), WIDTH);
    EXPECT_EQ(image->getCameraIndex(), 0);
    EXPECT_EQ(image->getColorCamera(), camera);
    // The camera that was passed in is available only through getColorCamera(); getCamera() stays
    // null for these images.
    EXPECT_FALSE(image->getCamera());
    EXPECT_FALSE(image->isPreTracked());
    EXPECT_TRUE(image->needsStereoCheck());

    // A pixel of (200, 100, 10) in the first three channels: RGB and BGR orders weigh them apart.
    struct Case {
        int channels;
        tervalo::ColorFormat format;
        int code;
    };
    // Three channels without a stated format are read as RGB. One factory serves all these cases
    // after a grey image, so the channel count may vary between frames as long as the size does
    // not.
    for (const Case &c : {Case{3, tervalo::ColorFormat::NONE, cv::COLOR_RGB2GRAY},
                          Case{3, tervalo::ColorFormat::RGB, cv::COLOR_RGB2GRAY},
                          Case{3, tervalo::ColorFormat::BGR, cv::COLOR_BGR2GRAY},
                          Case{4, tervalo::ColorFormat::RGBA, cv::COLOR_RGBA2GRAY},
                          Case{4, tervalo::ColorFormat::BGRA, cv::COLOR_BGRA2GRAY}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // With RGB weights (200, 100, 10) becomes about 120 grey, with BGR weights about 84. The
        // left half has the outer channels swapped, so a wrong order changes both halves in
        // opposite directions. The fourth value is used only for four channels.
        cv::Mat colour(HEIGHT, WIDTH, CV_8UC(c.channels), cv::Scalar(200, 100, 10, 255));
        colour(cv::Rect(0, 0, WIDTH / 2, HEIGHT)) = cv::Scalar(10, 100, 200, 255);
        cv::Mat expected;
        cv::cvtColor(colour, expected, c.code);
        auto converted = images->createImage(*view(colour), camera, 0, ONE_TRANSFORM, c.format);
        ASSERT_EQ(converted->getBitmap().getChannels(), 1);
        EXPECT_EQ(cv::norm(converted->getBitmap().asMat(), expected, cv::NORM_INF), 0.0);
    }
}

TEST_F(ImageFactory, UndistortionChosenByCameraModel) {
    struct Case {
        const char *name;
        std::shared_ptr<const Camera> camera;
        bool undistortImages;
        bool undistorted;
    };
    // Half the input width, so an undistorted image is recognisable by its size, 80x60. Images
    // that are not undistorted ignore the setting and stay 160 wide.
    parameters.tracker.undistortWidth = 80;
    // Undistortion takes both the setting and a camera that needs it: a pinhole without
    // coefficients is left alone even when the setting is on, and a fisheye is left alone when it
    // is off.
    for (const Case &c : {Case{"pinhole", pinhole(), true, false},
                          Case{"pinhole with coefficients", radialPinhole(), true, true},
                          Case{"fisheye", fisheye(), true, true},
                          Case{"fisheye, undistortion off", fisheye(), false, false}}) {
        SCOPED_TRACE(c.name);
        parameters.tracker.undistortImages = c.undistortImages;
        auto images = factory();
        auto image = images->createImage(*view(texture), c.camera, 0, ONE_TRANSFORM);
        if (!c.undistorted) {
            EXPECT_EQ(image->getWidth(), WIDTH);
            EXPECT_EQ(image->getColorCamera(), c.camera);
            continue;
        }
        // The undistorter's output size (80 wide) and camera, and exactly its pixels.
        EXPECT_EQ(image->getWidth(), 80);
        EXPECT_EQ(image->getHeight(), 60);
        const std::shared_ptr<const Camera> output = image->getColorCamera();
        ASSERT_TRUE(output);
        EXPECT_NE(output, c.camera);
        EXPECT_EQ(output->getParameters().model, 0);
        EXPECT_TRUE(output->getParameters().distortionCoefficients.empty());
        // A separate undistorter with the same size, focal length and settings serves as the
        // reference. The pixels must agree exactly, so the factory may add no processing of its
        // own.
        auto undistorter = tracker::Undistorter::create(
            WIDTH, HEIGHT, static_cast<float>(c.camera->getFocalLength()), parameters.tracker,
            false);
        const tracker::Undistorter::Result direct =
            undistorter->undistort(*view(texture), c.camera);
        EXPECT_EQ(cv::norm(image->getBitmap().asMat(), direct.bitmap->asMat(), cv::NORM_INF), 0.0);
    }
}

TEST_F(ImageFactory, GreyInputOfAnUndistortedCameraAndTheSecondSlot) {
    parameters.tracker.undistortImages = true;
    auto images = factory();
    const std::shared_ptr<const Camera> camera = fisheye();
    cv::Mat colour;
    cv::cvtColor(texture, colour, cv::COLOR_GRAY2RGB);
    // Grey input goes straight to the undistorter, colour input is made grey
    // first: both give the same image.
    auto fromGrey = images->createImage(*view(texture), camera, 0, ONE_TRANSFORM);
    // An undistorter refuses a frame whose channel count differs from its first one. This call
    // follows a grey frame in the same factory, so it works only because colour is reduced to grey
    // before undistortion.
    auto fromColour = images->createImage(*view(colour), camera, 0, ONE_TRANSFORM);
    EXPECT_EQ(cv::norm(fromGrey->getBitmap().asMat(), fromColour->getBitmap().asMat(),
                       cv::NORM_INF),
              0.0);

    // No undistorter for the second slot of a mono factory: a grey copy, never empty.
    const Image::Factory::PreparedBitmap second =
        images->prepareBitmap(*view(texture), camera, 1, ONE_TRANSFORM);
    // The pair holds the bitmap and the camera that belongs to it. Without undistortion the camera
    // comes back unchanged, but the bitmap is still a copy with its own memory.
    ASSERT_TRUE(second.first);
    EXPECT_NE(second.first->getConstData(), texture.data);
    EXPECT_EQ(cv::norm(second.first->asMat(), texture, cv::NORM_INF), 0.0);
    EXPECT_EQ(second.second, camera);
}

TEST_F(ImageFactory, LaterImagesMustHaveTheFirstSize) {
    auto images = factory();
    // The returned image is dropped at once, yet the size still binds: the factory remembers it,
    // not the image.
    images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM);
    const cv::Mat larger = test::texturedImage(WIDTH * 2, HEIGHT, 3);
    EXPECT_EQ(errorOf([&] { images->createImage(*view(larger), pinhole(), 0, ONE_TRANSFORM); }),
              "Tervalo error: Image of 320x120 pixels differs from the first image (160x120 "
              "pixels)");
}

TEST_F(ImageFactory, TransformsAreRequired) {
    // std::out_of_range is a logic_error and not a runtime_error, so errorOf() does not fit here.
    EXPECT_THROW(factory()->createImage(*view(texture), pinhole(), 0, {}), std::out_of_range);
}

TEST_F(ImageFactory, FramesComeFromABoundedPool) {
    auto images = factory();
    // Declared after the factory and therefore destroyed before it, as the images need their
    // factory alive.
    std::vector<std::unique_ptr<Image>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM));
    }
    EXPECT_EQ(errorOf([&] { images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM); }),
              "Tervalo error: Allocator `image frame buffer` reached max capacity: 100.");
    // Released images give their bitmaps back.
    held.pop_back();
    EXPECT_TRUE(images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM));
}

TEST_F(ImageFactory, ComparisonDetectionAndFlow) {
    auto images = factory();
    const std::shared_ptr<const Camera> camera = pinhole();
    auto first = images->createImage(*view(texture), camera, 0, ONE_TRANSFORM);
    // The clone has equal pixels at another address, so differsFrom() has to compare content.
    auto same = images->createImage(*view(texture.clone()), camera, 0, ONE_TRANSFORM);
    const cv::Mat moved = test::shiftedImage(texture, 2.5, -1.25);
    auto second = images->createImage(*view(moved), camera, 0, ONE_TRANSFORM);
    EXPECT_FALSE(same->differsFrom(*first));
    EXPECT_TRUE(second->differsFrom(*first));

    std::vector<tracker::Feature::Point> points;
    first->findNewFeatures({}, 10, points, nullptr);
    ASSERT_GT(points.size(), 10u);

    std::vector<tracker::Feature::Point> found;
    std::vector<int> statuses;
    // Called on the newer image with the older one as argument. The points are positions in the
    // older image, and found receives their positions in the newer one.
    second->trackFeatures(*first, points, found, statuses, false, -1);
    ASSERT_EQ(found.size(), points.size());
    ASSERT_EQ(statuses.size(), points.size());
    int checked = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const tracker::Feature::Point &p = points[i];
        // Close to the border the shift brings in content that the first image lacks, so tracking
        // is not judged within 15 pixels of it.
        if (p.x < 15 || p.y < 15 || p.x > WIDTH - 15 || p.y > HEIGHT - 15) continue;
        ++checked;
        EXPECT_EQ(statuses[i], tracker::Feature::STATUS_TRACKED);
        // The texture was moved by (2.5, -1.25), so a point at (40, 50) should be found at (42.5,
        // 48.75), within 0.1 pixel on either axis.
        EXPECT_NEAR(found[i].x, p.x + 2.5f, 0.1f);
        EXPECT_NEAR(found[i].y, p.y - 1.25f, 0.1f);
    }
    // Keeps the test from passing with every point skipped by the border check.
    EXPECT_GT(checked, 5);
}

TEST_F(ImageFactory, SubPixelRefinementOnlyWhenIterationsAreSet) {
    // Counts detected points that are off the whole-pixel grid, such as (12.3, 7.0). The factory
    // is built anew on each call, after the iteration count has been set.
    const auto fractional = [&](int iterations) {
        parameters.tracker.subPixelIterations = iterations;
        auto images = factory();
        auto image = images->createImage(*view(texture), pinhole(), 0, ONE_TRANSFORM);
        std::vector<tracker::Feature::Point> points;
        image->findNewFeatures({}, 8, points, nullptr);
        EXPECT_FALSE(points.empty());
        int count = 0;
        for (const tracker::Feature::Point &p : points) {
            if (p.x != std::floor(p.x) || p.y != std::floor(p.y)) ++count;
        }
        return count;
    };
    EXPECT_EQ(fractional(0), 0);
    EXPECT_GT(fractional(5), 0);
}

TEST_F(ImageFactory, StereoDepthIsComputedOncePerFrameSet) {
    // Needed for the depth computation below; with the default settings computeStereoDepth()
    // throws, as the last test shows.
    parameters.tracker.undistortImages = true;
    auto images = factory();
    const Bitmap left = render(0.0);
    const Bitmap right = render(BASELINE);
    Image::Factory::ImagePair pair =
        images->createStereoImages(*left, *right, camera, camera, transforms);
    Image &first = *pair.first;
    EXPECT_EQ(first.getCameraIndex(), 0);
    EXPECT_EQ(pair.second->getCameraIndex(), 1);
    EXPECT_FALSE(first.hasDepth());
    EXPECT_FALSE(first.getDepthFrame());

    first.computeStereoDepth(*pair.second);
    const std::shared_ptr<util::Bitmap> disparity = first.getSharedDepthBitmap();
    ASSERT_TRUE(disparity);
    ASSERT_TRUE(first.getDepthFrame());
    // A repeated call must leave the same bitmap object in place. The pointer comparison after it
    // would notice a second computation that stored a new one.
    first.computeStereoDepth(*pair.second);
    EXPECT_EQ(first.getSharedDepthBitmap(), disparity);

    // The disparity answers depth queries in the rectified image.
    const std::shared_ptr<const Camera> rectified = first.getColorCamera();
    int valid = 0;
    for (int y = 20; y < HEIGHT - 20; y += 10) {
        // Starts at 50 because the left part of the first view has no counterpart in the second:
        // its content moves further left there and out of the picture.
        for (int x = 50; x < WIDTH - 20; x += 10) {
            const float distance = first.getDistance(Eigen::Vector2f(x, y));
            // A negative distance marks a pixel without usable depth; it is skipped and not
            // counted.
            if (distance < 0.0f) continue;
            ++valid;
            Eigen::Vector3d expected;
            ASSERT_TRUE(test::planePoint(plane, test::rayOf(rectified), Eigen::Matrix4d::Identity(),
                                         Eigen::Vector2d(x, y), expected));
            // The expected value is the length of the vector to the plane point, so getDistance()
            // measures along the pixel's ray and not just along the optical axis. The tolerance of
            // 5% is about 0.1 for a point 2 m away.
            EXPECT_NEAR(distance, expected.norm(), 0.05 * expected.norm()) << x << ", " << y;
        }
    }
    // The grid has 8 rows and 9 columns, 72 samples. More than 20 of them must have depth, or the
    // accuracy check above would mean little.
    EXPECT_GT(valid, 20);

    cv::Mat picture;
    first.visualize(picture, Image::VISUALIZE_DISPARITY);
    EXPECT_EQ(picture.type(), CV_8UC4);
    EXPECT_EQ(picture.cols, first.getWidth());

    // A new frame set gets its own depth.
    Image::Factory::ImagePair next =
        images->createStereoImages(*left, *right, camera, camera, transforms);
    next.first->computeStereoDepth(*next.second);
    // The first disparity bitmap is still held here, so its address cannot be reused and a
    // different pointer proves a separate result.
    EXPECT_NE(next.first->getSharedDepthBitmap(), disparity);
}

TEST_F(ImageFactory, StereoDepthNeedsUndistortionOrRectifiedInput) {
    const Bitmap left = render(0.0);
    const Bitmap right = render(BASELINE);
    // The parameters are left at their defaults, with undistortion off and the input not declared
    // rectified.
    auto images = factory();
    Image::Factory::ImagePair pair =
        images->createStereoImages(*left, *right, camera, camera, transforms);
    // Creating the pair succeeds; the missing rectification comes up only when depth is asked for,
    // and the image then still reports no depth.
    EXPECT_EQ(errorOf([&] {
                  pair.first->computeStereoDepth(*pair.second);
              }).rfind("Tervalo error: x:", 0),
              0u);
    EXPECT_FALSE(pair.first->hasDepth());
}

} // namespace
