/*
 * Checks when tracker::Undistorter gets created, what output camera it has and how undistort()
 * resamples pixels. Tests describe a source camera or just its size and focal length, switch
 * undistortion on through undistorting(), and compare the returned bitmap and camera with values
 * worked out separately. The first frame passed to undistort() fixes the size and channel count
 * for that object, so a colour frame after a grey one needs a new undistorter. Several pixel
 * checks also demand a minimum count of pixels, which keeps a blank image or an empty comparison
 * from passing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tests/support/text.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Undistorter;

// The expected error text in LaterFramesKeepTheFirstLayout spells out 320x240 and 640x240, so it
// has to change along with this size.
constexpr int UNDISTORTER_WIDTH = 320;
constexpr int UNDISTORTER_HEIGHT = 240;

// The two focal lengths differ by 2 and the principal point (161, 118) lies off the image centre
// (160, 120), so swapped axes or an assumed centre would change the pixels. PerFrameCameraWarning
// varies fx and cx; fy follows fx.
Camera::Parameters undistorterDistorted(double fx = 240.0, double cx = 161.0) {
    Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fx + 2.0;
    p.principalPointX = cx;
    p.principalPointY = 118.0;
    p.model = 0;
    p.distortionCoefficients = {-0.25, 0.07, -0.01};
    return p;
}

odometry::ParametersTracker undistorting() {
    odometry::ParametersTracker settings;
    settings.undistortImages = true;
    return settings;
}

TEST(Undistorter, OutputCameraFromSettings) {
    // The output focal length is the input one times the width ratio times the focal scale: 700 *
    // 640 / 1280 * 1 = 350, 400 * 1 * 1.5 = 600 and 400 * 320 / 640 * 1 = 200. An undistortWidth
    // of 0 keeps the input width, and the height follows the width ratio, as 480 becomes 240 when
    // 640 becomes 320.
    struct Case {
        int width, height;
        float focal;
        int undistortWidth;
        float focalScale;
        bool cylindrical;
        int expectedWidth, expectedHeight;
        double expectedFocal;
    };
    for (const Case &c : {
             // 721 * 0.5 + 0.5 = 361.
             Case{1280, 721, 700.0f, 640, 1.0f, false, 640, 361, 350.0},
             Case{640, 480, 400.0f, 0, 1.5f, false, 640, 480, 600.0},
             Case{640, 480, 400.0f, 320, 1.0f, true, 320, 240, 200.0},
         }) {
        odometry::ParametersTracker settings = undistorting();
        settings.undistortWidth = c.undistortWidth;
        settings.undistortFocalScale = c.focalScale;
        settings.undistortCylindrical = c.cylindrical;
        auto undistorter = Undistorter::create(c.width, c.height, c.focal, settings, false);
        ASSERT_TRUE(undistorter);
        const Camera &camera = *undistorter->getCamera();
        int w = 0, h = 0;
        camera.getDimensions(w, h);
        EXPECT_EQ(w, c.expectedWidth);
        EXPECT_EQ(h, c.expectedHeight);
        const Camera::Parameters p = camera.getParameters();
        // Cylindrical output is reported as model 3, plain output as model 0 without coefficients.
        EXPECT_EQ(p.model, c.cylindrical ? 3 : 0);
        EXPECT_DOUBLE_EQ(p.focalLengthX, c.expectedFocal);
        EXPECT_DOUBLE_EQ(p.focalLengthY, c.expectedFocal);
        // The centre is half the size and not (size - 1) / 2, so a height of 361 gives 180.5.
        EXPECT_DOUBLE_EQ(p.principalPointX, c.expectedWidth * 0.5);
        EXPECT_DOUBLE_EQ(p.principalPointY, c.expectedHeight * 0.5);
        EXPECT_TRUE(p.distortionCoefficients.empty());
    }
}

// One overload of create() takes a size and a focal length and builds the output camera itself,
// the other takes a finished output camera. Both return null instead of throwing when undistortion
// is off.
TEST(Undistorter, CreationFollowsSettings) {
    std::shared_ptr<const Camera> output = Camera::create(undistorterDistorted(), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    odometry::ParametersTracker off;
    EXPECT_FALSE(Undistorter::create(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 240.0f, off, false));
    EXPECT_FALSE(Undistorter::create(output, off));

    // Settings can have undistortImages on and still yield no undistorter: for rectified input the
    // camera overload returns null, while the size overload returns an object if its last argument
    // is true and throws if it is false.
    odometry::ParametersTracker rectified = undistorting();
    rectified.alreadyRectified = true;
    EXPECT_FALSE(Undistorter::create(output, rectified));
    EXPECT_TRUE(Undistorter::create(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 240.0f, rectified, true));
    // Rectified input has no mono undistortion: an internal error.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { Undistorter::create(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 240.0f, rectified, false); })
                  .rfind("Tervalo error: x:", 0),
              0u);

    auto undistorter = Undistorter::create(output, undistorting());
    ASSERT_TRUE(undistorter);
    // Comparing addresses shows that the camera passed in is used itself and not a copy of it.
    EXPECT_EQ(undistorter->getCamera(), output.get());
}

// The undistorted image of a undistorterDistorted camera matches what the output camera
// itself would see.
TEST(Undistorter, ResamplesIntoTheOutputCamera) {
    std::shared_ptr<const Camera> source = Camera::create(undistorterDistorted(), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    auto texture = std::make_shared<test::Texture>(test::makeNoiseTexture(256, 256, 3.0, 11));
    const test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.0, 0.0, 1.5), Eigen::Vector3d(0.1, -0.2, -1.0), 0.004, texture);
    const Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    auto image = test::renderPlane(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, test::rayOf(source), pose, plane, 3);

    auto undistorter = Undistorter::create(
        UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, static_cast<float>(source->getFocalLength()), undistorting(), false);
    const Undistorter::Result result = undistorter->undistort(*image, source);
    ASSERT_EQ(result.camera.get(), undistorter->getCamera());
    ASSERT_EQ(result.bitmap->getWidth(), UNDISTORTER_WIDTH);
    ASSERT_EQ(result.bitmap->getHeight(), UNDISTORTER_HEIGHT);
    ASSERT_EQ(result.bitmap->getChannels(), 1);

    // The reference is the same plane seen from the same pose, rendered directly through the
    // output camera, so it contains no resampling of its own.
    auto expected = test::renderPlane(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, test::rayOf(result.camera), pose, plane, 3);
    const cv::Mat &got = result.bitmap->asMat();
    double total = 0.0;
    int count = 0, far = 0;
    for (int y = 0; y < UNDISTORTER_HEIGHT; ++y) {
        for (int x = 0; x < UNDISTORTER_WIDTH; ++x) {
            // Leave out the source's border, where the renderings differ.
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel;
            result.camera->pixelToRay(Eigen::Vector2d(x, y), ray);
            source->rayToPixel(ray, pixel);
            // Each output pixel is followed through the output camera to a ray and through the
            // source camera back to a source pixel. Only positions with 1 <= x < 318 and 1 <= y <
            // 238 are compared.
            if (pixel.x() < 1 || pixel.y() < 1 || pixel.x() >= UNDISTORTER_WIDTH - 2 ||
                pixel.y() >= UNDISTORTER_HEIGHT - 2) {
                continue;
            }
            const int difference =
                std::abs(got.at<std::uint8_t>(y, x) - expected->asMat().at<std::uint8_t>(y, x));
            total += difference;
            ++count;
            if (difference > 12) ++far;
        }
    }
    // At least 90% of the image, more than 69120 of 76800 pixels, must be compared. Without this
    // bound a wrong mapping that lands mostly outside the source could pass on the few pixels
    // left.
    EXPECT_GT(count, UNDISTORTER_WIDTH * UNDISTORTER_HEIGHT * 9 / 10);
    EXPECT_LT(total / count, 3.0);
    // Fewer than 1% of the compared pixels may be off by more than 12 grey levels, which catches
    // local errors that the mean would hide.
    EXPECT_LT(far, count / 100);

    // A wider output camera sees beyond the source image: those pixels are 0.
    odometry::ParametersTracker wide = undistorting();
    // Half the focal scale halves the output focal length at the same image size, so the view gets
    // wider.
    wide.undistortFocalScale = 0.5f;
    auto wideUndistorter = Undistorter::create(
        UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, static_cast<float>(source->getFocalLength()), wide, false);
    const cv::Mat &wideImage = wideUndistorter->undistort(*image, source).bitmap->asMat();
    for (const auto &[x, y] : {std::pair{0, 0}, std::pair{UNDISTORTER_WIDTH - 1, 0}, std::pair{0, UNDISTORTER_HEIGHT - 1},
                               std::pair{UNDISTORTER_WIDTH - 1, UNDISTORTER_HEIGHT - 1}}) {
        EXPECT_EQ(wideImage.at<std::uint8_t>(y, x), 0);
    }
    EXPECT_GT(cv::countNonZero(wideImage), UNDISTORTER_WIDTH * UNDISTORTER_HEIGHT / 4);

    // A colour frame keeps its channels: each is resampled alike.
    auto colourUndistorter = Undistorter::create(
        UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, static_cast<float>(source->getFocalLength()), undistorting(), false);
    // The channels hold the grey image, its negative and its half, so mixed-up channels would show
    // in the comparisons below.
    cv::Mat channels[] = {image->asMat(), 255 - image->asMat(), image->asMat() / 2};
    cv::Mat colour;
    cv::merge(channels, 3, colour);
    const auto colourResult =
        colourUndistorter->undistort(*util::Bitmap::createReference(colour), source);
    ASSERT_EQ(colourResult.bitmap->getChannels(), 3);
    cv::Mat split[3];
    cv::split(colourResult.bitmap->asMat(), split);
    EXPECT_EQ(cv::norm(split[0], got, cv::NORM_INF), 0.0);
    // One side is halved before resampling and the other after it, so rounding can leave them one
    // grey level apart.
    EXPECT_LE(cv::norm(split[2], got / 2, cv::NORM_INF), 1.0);
}

TEST(Undistorter, PerFrameCameraWarning) {
    std::shared_ptr<const Camera> first = Camera::create(undistorterDistorted(240.0, 161.0), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    std::shared_ptr<const Camera> shifted = Camera::create(undistorterDistorted(240.0, 165.0), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    // A focal length change of only 0.00001 is enough for the warning, whereas the principal point
    // shift of 4 pixels in the camera above passes silently.
    std::shared_ptr<const Camera> refocused =
        Camera::create(undistorterDistorted(240.0 + 1e-5, 161.0), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    auto undistorter = Undistorter::create(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 240.0f, undistorting(), false);
    auto image = util::Bitmap::createZeroed(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 1, util::Bitmap::DataType::UINT8);

    // GoogleTest allows one stderr capture at a time, so each has to be read with
    // GetCapturedStderr() before the next begins.
    testing::internal::CaptureStderr();
    undistorter->undistort(*image, first);
    undistorter->undistort(*image, shifted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    undistorter->undistort(*image, refocused);
    undistorter->undistort(*image, refocused);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Two frames give two warnings: the message is repeated for each frame and not limited to the
    // first.
    EXPECT_EQ(
        test::countOccurrences(warnings, "Per-frame camera parameters ignored in undistortion"), 2);
    EXPECT_EQ(warnings.rfind("Tervalo WARN: Per-frame camera parameters ignored in undistortion "
                             "(diff 1e-05",
                             0),
              0u)
        << warnings;
}

TEST(Undistorter, LaterFramesKeepTheFirstLayout) {
    std::shared_ptr<const Camera> camera = Camera::create(undistorterDistorted(), UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT);
    auto undistorter = Undistorter::create(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 240.0f, undistorting(), false);
    auto image = util::Bitmap::createZeroed(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 1, util::Bitmap::DataType::UINT8);
    // This call sets the layout, one channel of 320x240, that later frames are held to.
    undistorter->undistort(*image, camera);

    auto larger = util::Bitmap::createZeroed(UNDISTORTER_WIDTH * 2, UNDISTORTER_HEIGHT, 1, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { undistorter->undistort(*larger, camera); }),
              "Tervalo error: Undistorter: frame of 640x240 pixels with 1 channels differs from "
              "the first frame (320x240 pixels with 1 channels)");
    auto colour = util::Bitmap::createZeroed(UNDISTORTER_WIDTH, UNDISTORTER_HEIGHT, 3, util::Bitmap::DataType::UINT8);
    EXPECT_THROW(undistorter->undistort(*colour, camera), std::runtime_error);

    // A view with padded rows is read row by row.
    cv::Mat padded(UNDISTORTER_HEIGHT, UNDISTORTER_WIDTH + 16, CV_8UC1, cv::Scalar(0));
    // The view is 320 pixels wide but its rows start 336 bytes apart. Reading it as one block
    // would slip by 16 bytes with every row.
    cv::Mat view = padded.colRange(0, UNDISTORTER_WIDTH);
    cv::randu(view, 0, 256);
    const cv::Mat packed = view.clone();
    // The same undistorter is used after the two refused frames above, so a refusal must leave it
    // working.
    const auto resultOfView = undistorter->undistort(*util::Bitmap::createReference(view), camera);
    const auto resultOfPacked =
        undistorter->undistort(*util::Bitmap::createReference(packed), camera);
    // Both results are held at once and need separate bitmaps. If the second call reused the first
    // one's memory, the comparison below would match whatever the pixels were.
    ASSERT_NE(resultOfView.bitmap, resultOfPacked.bitmap);
    const cv::Mat &fromView = resultOfView.bitmap->asMat();
    const cv::Mat &fromPacked = resultOfPacked.bitmap->asMat();
    EXPECT_EQ(cv::norm(fromView, fromPacked, cv::NORM_INF), 0.0);
    // Two blank images would compare equal too, so over half of the 76800 pixels have to be
    // non-zero.
    EXPECT_GT(cv::countNonZero(fromView), UNDISTORTER_WIDTH * UNDISTORTER_HEIGHT / 2);
}

} // namespace
