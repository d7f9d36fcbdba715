/*
 * Checks the rectifier that appends undistorted copies to a frame set, one for a single colour
 * frame and two for a stereo pair, while the source frames keep their images. The fixture holds
 * the set, the calibration and the parameters. A test fills the set, creates a rectifier from it,
 * calls rectify, and then configures the set so that the copies receive their source index and
 * extrinsics. The order counts: creation reads the cameras of the frames present, and later sets
 * must keep that layout.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tests/support/text.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_rectifier.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/stereo_rectifier.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::FrameSet;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// Unequal focal lengths, an off-centre principal point and non-zero distortion, so that a
// rectifier passing the source camera through unchanged would be noticed.
Camera::Parameters distorted(double fx, double cx) {
    Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fx + 2.0;
    p.principalPointX = cx;
    p.principalPointY = 58.0;
    p.distortionCoefficients = {-0.2, 0.05, 0.0};
    return p;
}

std::shared_ptr<const Camera> camera(double fx = 150.0, double cx = 81.0) {
    return Camera::create(distorted(fx, cx), WIDTH, HEIGHT);
}

// Expects a non-zero rotation, since its direction serves as the axis.
Eigen::Matrix4d pose(const Eigen::Vector3d &axisAngle, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = translation;
    return m;
}

// The matrix is reached through CameraBase; for a camera of another type the reference cast throws
// std::bad_cast and the test fails.
Eigen::Matrix3d intrinsics(const Camera &camera) {
    return dynamic_cast<const tracker::CameraBase &>(camera).intrinsicMatrix();
}

// A textured image of `channels` 8-bit channels, each a different function
// of one rendered grey image.
std::shared_ptr<util::Bitmap> image(int channels, int width = WIDTH, int height = HEIGHT) {
    auto texture = std::make_shared<test::Texture>(test::makeNoiseTexture(64, 64, 1.5, 9));
    const test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Vector3d(0.0, 0.0, -1.0), 0.01, texture);
    // The view uses the default camera whatever size is asked for, so a different width changes
    // the image's extent and not its projection.
    const std::shared_ptr<const Camera> view = camera();
    auto grey = test::renderPlane(width, height, test::rayOf(view), Eigen::Matrix4d::Identity(),
                                  plane, 1);
    if (channels == 1) return grey;
    const cv::Mat g = grey->asMat();
    // The channels differ on purpose: with equal ones a swap of red and blue weights would go
    // unnoticed. The resize then keeps the first three or all four.
    std::vector<cv::Mat> planes{g, 255 - g, g / 2, g / 3};
    planes.resize(channels);
    cv::Mat merged;
    cv::merge(planes, merged);
    return util::Bitmap::createReference(merged);
}

class FrameRectifier : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    FrameSet frames;
    // Maps a frame's index to its entry in extrinsics. It covers the source frames; the appended
    // copies take the extrinsics of their source.
    std::vector<std::size_t> frameToCamera{0, 1, 2};
    // The first two positions lie about 0.1 apart and their rotations differ slightly, so this
    // pair really needs rectifying.
    std::vector<Eigen::Matrix4d> extrinsics{
        pose(Eigen::Vector3d(1.2, -0.3, 0.2), Eigen::Vector3d(0.02, -0.05, 0.01)),
        pose(Eigen::Vector3d(1.2, -0.28, 0.21), Eigen::Vector3d(-0.08, -0.05, 0.012)),
        pose(Eigen::Vector3d(1.2, -0.3, 0.2), Eigen::Vector3d(-0.03, -0.05, 0.01))};

    FrameRectifier() { parameters.tracker.undistortImages = true; }

    // Grows the set by one and fills the new last frame. The camera may be null, which is accepted
    // for a depth frame but refused by the rectifier for a colour frame.
    tracker::Frame &addFrame(std::shared_ptr<util::Bitmap> bitmap,
                             std::shared_ptr<const Camera> frameCamera, bool depth = false) {
        frames.resize(frames.frames.size() + 1);
        tracker::Frame &frame = *frames.frames.back();
        frame.setValid(true);
        frame.setDepth(depth);
        frame.bitmap = std::move(bitmap);
        frame.camera = std::move(frameCamera);
        return frame;
    }

    // Call it after the frames are added, because the rectifier is laid out for the cameras found
    // in the set at that moment.
    std::unique_ptr<tracker::FrameRectifier> create() {
        return tracker::FrameRectifier::create(frames, frameToCamera, extrinsics, parameters);
    }

    // Call it after rectify, so that the appended copies are configured as well.
    void configure() {
        frames.configure(nullptr, frameToCamera, extrinsics, {}, parameters);
    }
};

TEST_F(FrameRectifier, MonoFrameGetsAnUndistortedGreyCopy) {
    parameters.tracker.undistortWidth = 80;
    parameters.tracker.undistortFocalScale = 1.5f;
    // The producer's channel order decides the grey weights.
    struct Case {
        int channels;
        tervalo::ColorFormat format;
        // The OpenCV conversion expected for this format. It stays unused at -1 for one channel,
        // where there is no colour copy to convert.
        int toGrey;
    };
    // Three channels without a stated format count as RGB.
    for (const Case &c : {Case{1, tervalo::ColorFormat::GRAY, -1},
                          Case{3, tervalo::ColorFormat::NONE, cv::COLOR_RGB2GRAY},
                          Case{3, tervalo::ColorFormat::RGB, cv::COLOR_RGB2GRAY},
                          Case{3, tervalo::ColorFormat::BGR, cv::COLOR_BGR2GRAY},
                          Case{4, tervalo::ColorFormat::RGBA, cv::COLOR_RGBA2GRAY},
                          Case{4, tervalo::ColorFormat::BGRA, cv::COLOR_BGRA2GRAY}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const int channels = c.channels;
        // Clears the sources and copies of the previous case; otherwise the new frame would not be
        // frame 0.
        frames.resize(0);
        const std::shared_ptr<util::Bitmap> input = image(channels);
        const std::shared_ptr<const Camera> source = camera();
        addFrame(input, source).colorFormat = c.format;
        auto rectifier = create();
        rectifier->rectify(frames);
        // The second call must refill the copy made by the first and not append another, so the
        // set still has two frames.
        rectifier->rectify(frames);
        ASSERT_EQ(frames.frames.size(), 2u);
        configure();

        const tracker::Frame &original = *frames.frames[0];
        const tracker::Frame &added = *frames.frames[1];
        EXPECT_EQ(original.bitmap, input);
        EXPECT_FALSE(original.isUndistorted());
        EXPECT_TRUE(added.isValid());
        EXPECT_TRUE(added.isUndistorted());
        EXPECT_EQ(added.getSourceIndex(), 0);
        // The copy is frame 1, and frameToCamera would give it camera 1. It must instead inherit
        // the pose of its source, frame 0.
        EXPECT_EQ(added.getExtrinsics(), extrinsics[0]);
        EXPECT_TRUE(added.disparityToPoint.isZero());

        // Half the width, the focal length scaled, the principal point centred.
        ASSERT_TRUE(added.camera);
        int w = 0, h = 0;
        added.camera->getDimensions(w, h);
        EXPECT_EQ(w, 80);
        EXPECT_EQ(h, 60);
        const Eigen::Matrix3d K = intrinsics(*added.camera);
        // The last factor is the size ratio 80 / 160. The height follows the same ratio, 120 * 80
        // / 160 = 60. The product is taken in float, hence the tolerance below.
        const double focal = static_cast<float>(source->getFocalLength()) * 1.5f * 0.5f;
        EXPECT_NEAR(K(0, 0), focal, 1e-4);
        EXPECT_NEAR(K(1, 1), focal, 1e-4);
        EXPECT_DOUBLE_EQ(K(0, 2), 40.0);
        EXPECT_DOUBLE_EQ(K(1, 2), 30.0);
        EXPECT_TRUE(added.camera->getParameters().distortionCoefficients.empty());

        // Tracking runs on the grey copy; the colour stays beside it.
        ASSERT_TRUE(added.bitmap);
        EXPECT_EQ(added.bitmap->getChannels(), 1);
        EXPECT_EQ(added.bitmap->getWidth(), 80);
        EXPECT_EQ(added.bitmap->getHeight(), 60);
        // Guards against a blank result: more than 2400 of the 4800 pixels must have content.
        EXPECT_GT(cv::countNonZero(added.bitmap->asMat()), 80 * 60 / 2);
        if (channels == 1) {
            EXPECT_FALSE(added.colorBitmap);
        } else {
            ASSERT_TRUE(added.colorBitmap);
            EXPECT_EQ(added.colorBitmap->getChannels(), channels);
            cv::Mat grey;
            cv::cvtColor(added.colorBitmap->asMat(), grey, c.toGrey);
            // No difference at all is allowed, so the grey image has to be made from the
            // undistorted colour image. Undistorting a grey version separately could round
            // differently.
            EXPECT_EQ(cv::norm(grey, added.bitmap->asMat(), cv::NORM_INF), 0.0);
        }

        std::vector<const tracker::Frame *> preferred;
        frames.getPreferredCameraFrames(preferred);
        // The copy replaces its source for tracking; the two are not both offered.
        ASSERT_EQ(preferred.size(), 1u);
        EXPECT_EQ(preferred[0], &added);
    }
}

TEST_F(FrameRectifier, StereoPairIsRectified) {
    // Frame 0 is calibration camera 1 and frame 1 camera 0.
    frameToCamera = {1, 0, 2};
    const std::shared_ptr<const Camera> left = camera(150.0, 81.0);
    const std::shared_ptr<const Camera> right = camera(152.0, 78.0);
    // A rectifier built directly from the same inputs serves as reference. Its extrinsics are
    // listed in frame order, so camera 1 comes first.
    const auto expected =
        tracker::StereoRectifier::create(WIDTH, HEIGHT, left->getParameters(),
                                         right->getParameters(), {extrinsics[1], extrinsics[0]},
                                         parameters);
    const auto [rectified0, rectified1] = expected->rectifiedCameras();
    const std::shared_ptr<const Camera> expectedCameras[] = {rectified0, rectified1};

    // A depth frame behind the pair is no colour frame: the copies follow it.
    for (const bool withDepth : {false, true}) {
        frames.resize(0);
        // Three channels here and one in the second frame, so a colour copy is expected for the
        // first rectified frame only.
        addFrame(image(3), left);
        addFrame(image(1), right);
        if (withDepth) {
            addFrame(util::Bitmap::createZeroed(WIDTH, HEIGHT, 1, util::Bitmap::DataType::UINT16),
                     nullptr, true);
        }
        // Index of the first appended copy: 2 behind the pair alone, 3 when the depth frame comes
        // between.
        const std::size_t first = withDepth ? 3 : 2;
        auto rectifier = create();
        rectifier->rectify(frames);
        ASSERT_EQ(frames.frames.size(), first + 2);

        for (std::size_t k = 0; k < 2; ++k) {
            const tracker::Frame &added = *frames.frames[first + k];
            EXPECT_TRUE(added.isValid());
            EXPECT_EQ(added.bitmap->getChannels(), 1);
            EXPECT_EQ(static_cast<bool>(added.colorBitmap), k == 0);
            int w = 0, h = 0;
            added.camera->getDimensions(w, h);
            EXPECT_EQ(w, WIDTH);
            EXPECT_EQ(h, HEIGHT);
            EXPECT_LT((intrinsics(*added.camera) - intrinsics(*expectedCameras[k])).norm(), 1e-9);
            EXPECT_LT((added.camera->getRectification() - expectedCameras[k]->getRectification())
                          .norm(),
                      1e-9);
        }
        // Only the first rectified frame carries the disparity-to-point matrix.
        EXPECT_LT(
            (frames.frames[first]->disparityToPoint - expected->disparityToPointMatrix()).norm(),
            1e-9);
        // Without this the comparison above would also pass if both matrices were zero.
        EXPECT_FALSE(frames.frames[first]->disparityToPoint.isZero());
        for (std::size_t k = 0; k < frames.frames.size(); ++k) {
            if (k == first) continue;
            EXPECT_TRUE(frames.frames[k]->disparityToPoint.isZero()) << k;
        }

        // The configuration pairs a depth frame with one colour camera only,
        // so the records are read without it.
        if (withDepth) continue;
        configure();
        for (std::size_t k = 0; k < 2; ++k) {
            const tracker::Frame &added = *frames.frames[first + k];
            EXPECT_TRUE(added.isUndistorted());
            EXPECT_EQ(added.getSourceIndex(), static_cast<int>(k));
            // Goes through the mapping, so copy 0 must have the pose of camera 1 and copy 1 that
            // of camera 0.
            EXPECT_EQ(added.getExtrinsics(), extrinsics[frameToCamera[k]]);
        }
        std::vector<const tracker::Frame *> preferred;
        frames.getPreferredCameraFrames(preferred);
        EXPECT_EQ(preferred, (std::vector<const tracker::Frame *>{frames.frames[2].get(),
                                                                   frames.frames[3].get()}));
    }
}

TEST_F(FrameRectifier, WithoutUndistortionNoFramesAreAdded) {
    struct Case {
        bool undistortImages;
        bool alreadyRectified;
    };
    // Two separate reasons to add no copies: undistortion is switched off, or it is on but the
    // input is declared rectified already.
    for (const Case &c : {Case{false, false}, Case{true, true}}) {
        parameters.tracker.undistortImages = c.undistortImages;
        parameters.tracker.alreadyRectified = c.alreadyRectified;
        frames.resize(0);
        addFrame(image(1), camera(150.0, 81.0));
        addFrame(image(1), camera(152.0, 78.0));
        auto rectifier = create();
        rectifier->rectify(frames);
        // ASSERT, because the next lines index both frames.
        ASSERT_EQ(frames.frames.size(), 2u);
        // Rectified input still gets the matrix for stereo depth, on its source frame.
        EXPECT_FALSE(frames.frames[0]->disparityToPoint.isZero());
        EXPECT_TRUE(frames.frames[1]->disparityToPoint.isZero());
    }

    // A single colour frame without undistortion is left alone too; it does not even get a grey
    // copy from here.
    parameters.tracker.undistortImages = false;
    parameters.tracker.alreadyRectified = false;
    frames.resize(0);
    addFrame(image(3), camera());
    create()->rectify(frames);
    EXPECT_EQ(frames.frames.size(), 1u);
}

TEST_F(FrameRectifier, PerFrameParameterWarningOncePerFrame) {
    addFrame(image(1), camera(150.0, 81.0));
    auto rectifier = create();

    // Covers both the unchanged camera and the moved principal point: the one capture must stay
    // empty across the two calls.
    testing::internal::CaptureStderr();
    rectifier->rectify(frames);
    // Another principal point is no focal-length change.
    frames.frames[0]->camera = camera(150.0, 84.0);
    rectifier->rectify(frames);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A change of 0.001 in the focal length is enough, so the comparison has no tolerance as wide
    // as that.
    frames.frames[0]->camera = camera(150.001, 81.0);
    testing::internal::CaptureStderr();
    // One affected frame in three calls gives three warnings: the message is repeated for each
    // call, not suppressed after the first.
    for (int i = 0; i < 3; ++i) rectifier->rectify(frames);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::countOccurrences(
                  warnings, "Tervalo WARN: Per-frame camera parameters ignored in undistortion"),
              3)
        << warnings;
}

TEST_F(FrameRectifier, RefusesFramesItCannotHandle) {
    {
        addFrame(util::Bitmap::createZeroed(WIDTH, HEIGHT, 2, util::Bitmap::DataType::UINT8),
                 camera());
        // Creation succeeds although the image has two channels; the channel count is refused when
        // the image is processed.
        auto rectifier = create();
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { rectifier->rectify(frames); }),
                  "Tervalo error: unsuppored number of channels 2");
    }
    {
        frames.resize(0);
        addFrame(image(1), nullptr);
        // A missing camera is reported at creation, before there is an image to process.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { create(); }),
                  "Tervalo error: Frame rectifier needs the camera of frame 0");
    }
    {
        frames.resize(0);
        addFrame(image(1), camera(150.0, 81.0));
        addFrame(image(1), camera(152.0, 78.0));
        // Two frames but a mapping for one: the lookup for frame 1 must be range-checked and
        // throw, not read past the end. The mapping is restored afterwards for the next block.
        frameToCamera = {0};
        EXPECT_THROW(create(), std::out_of_range);
        frameToCamera = {0, 1, 2};
    }
    {
        // Later frame sets must keep the first one's layout.
        frames.resize(0);
        addFrame(image(1), camera());
        auto rectifier = create();
        // The first call succeeds and fixes the layout, so the failures below come from the
        // changes to frame 0.
        rectifier->rectify(frames);
        frames.frames[0]->bitmap = image(1, WIDTH / 2, HEIGHT);
        EXPECT_THROW(rectifier->rectify(frames), std::runtime_error);
        // A source frame that has lost its image is an error naming the frame, not a reason to
        // skip it and leave an outdated copy behind.
        frames.frames[0]->bitmap.reset();
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { rectifier->rectify(frames); }),
                  "Tervalo error: Frame rectifier: frame 0 has no image");
    }
}

} // namespace
