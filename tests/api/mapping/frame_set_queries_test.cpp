// The public frame-set queries: the frame roles taken from the input frame
// set (FrameSetRoles), depth re-projected into another camera (AlignedDepth)
// and undistorted frames (UndistortedFrames).

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "api/camera_impl.hpp"
#include "api/mapping/aligner.hpp"
#include "api/mapping/frame_set_wrapper.hpp"
#include "api/mapping/undistorter.hpp"
#include "tests/api/mapping/mapping_fixture.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

using tervalo::mapping::Frame;

// Each call creates a new camera object, even for equal numbers. That matters below, where cameras
// are compared by pointer and caches are tied to a camera.
std::shared_ptr<const tervalo::Camera> pinhole(int width, int height, double f,
                                               std::vector<double> coefficients = {}, int model = 0) {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = f;
    // Integer division: exact for the even sizes used here, rounded down for odd ones.
    p.principalPointX = width / 2;
    p.principalPointY = height / 2;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return std::make_shared<api::InternalAPI::CameraImpl>(tracker::Camera::create(p, width, height));
}

// Samples are raw 16-bit units; multiplied by the frame's depthScale they become metres, so 2000
// at 0.001 is 2 m. Zero means no measurement.
std::shared_ptr<util::Bitmap> depthImage(int width, int height, std::uint16_t fill) {
    std::shared_ptr<util::Bitmap> image =
        util::Bitmap::createZeroedWithFormat(width, height, tervalo::ColorFormat::GRAY16);
    image->asMat().setTo(cv::Scalar(fill));
    return image;
}

// The camera is moved along x only and keeps its default orientation. The image may be null, which
// the error tests and the direct aligner test use. The default scale of -1 is for frames that
// carry no depth.
std::shared_ptr<Frame> frame(std::shared_ptr<const tervalo::Camera> camera,
                             std::shared_ptr<util::Bitmap> image, double x = 0, double depthScale = -1) {
    auto result = std::make_shared<Frame>();
    result->cameraPose.camera = std::move(camera);
    result->cameraPose.pose.position.x = x;
    result->image = std::move(image);
    result->depthScale = depthScale;
    return result;
}

std::uint16_t at(const Frame &f, int x, int y) {
    // OpenCV takes the row first, so x and y swap places here. The image must hold 16-bit samples,
    // since at<> reinterprets the memory without converting.
    return static_cast<const util::Bitmap &>(*f.image).asMat().at<std::uint16_t>(y, x);
}

// Counts the samples that carry depth. It needs a single-channel image, as countNonZero accepts no
// other.
int nonZero(const Frame &f) { return cv::countNonZero(static_cast<const util::Bitmap &>(*f.image).asMat()); }

// New caches for each wrapper keep aligners and undistorters from leaking between cases.
std::shared_ptr<slam::FrameSetWrapper> wrapInput(const tracker::FrameSet &frameSet) {
    return std::make_shared<slam::FrameSetWrapper>(frameSet, nullptr, nullptr, nullptr, false,
                                                   std::make_shared<slam::AlignerCache>(),
                                                   std::make_shared<slam::UndistorterCache>(), slam::KeyFrameMotion());
}

// Enough to tell the images apart, because each one is filled with a single grey value. Valid for
// 8-bit images only.
std::uint8_t firstPixel(const std::shared_ptr<Frame> &frame) {
    return static_cast<const util::Bitmap &>(*frame->image).asMat().at<std::uint8_t>(0, 0);
}

TEST(FrameSetRoles, TrackingFramesOnlyAndEmptyRolesForMissingFrames) {
    test::MappingFixture fixture(2);
    // Legacy slot 0 holds an image of its own (value 50); the roles come from
    // the tracking frames (10 and 20) all the same.
    auto factory = tracker::Image::Factory::create(fixture.parameters);
    const cv::Mat slotPixels(240, 320, CV_8UC1, cv::Scalar(50));
    std::shared_ptr<tracker::Image> slot = factory->createImage(
        *util::Bitmap::createReference(slotPixels), fixture.builder->cameras[0], 0, fixture.builder->imuToCameras);
    // The hook refers to slot by reference, so it has to be installed before frameSet(2) builds
    // the set, and slot must outlive that call.
    fixture.builder->beforeConfigure = [&](tracker::FrameSet &set) { set.legacyImages[0] = slot; };
    auto legacy = wrapInput(*fixture.frameSet(2));
    ASSERT_TRUE(legacy->primaryFrame && legacy->secondaryFrame && legacy->rgbFrame);
    EXPECT_EQ(firstPixel(legacy->primaryFrame), 10);
    // Primary and RGB share the first camera's image, so both read 10; the second camera's image
    // gives 20.
    EXPECT_EQ(firstPixel(legacy->rgbFrame), 10);
    EXPECT_EQ(firstPixel(legacy->secondaryFrame), 20);
    EXPECT_FALSE(legacy->depthFrame);

    // No frames at all: every role stays empty, nothing throws.
    tracker::FrameSet empty;
    auto none = wrapInput(empty);
    EXPECT_FALSE(none->primaryFrame || none->secondaryFrame || none->rgbFrame || none->depthFrame);
}

// Sets up a one-camera frame set and a 160 x 120 depth camera. wrap() replaces the depth role
// after construction, so a test can supply its own depth frame or none. With aligned true the
// depth is only rescaled to the target's resolution; with false each sample also moves by the
// relative camera pose.
class AlignedDepth : public ::testing::Test {
protected:
    // A frame set whose depth frame is `depth`, aligned to the primary or not.
    std::shared_ptr<slam::FrameSetWrapper> wrap(std::shared_ptr<Frame> depth, bool aligned) {
        auto set = std::make_shared<slam::FrameSetWrapper>(*fixture.frameSet(1), nullptr, nullptr, nullptr,
                                                           aligned, std::make_shared<slam::AlignerCache>(),
                                                           std::make_shared<slam::UndistorterCache>(),
                                                           slam::KeyFrameMotion());
        set->depthFrame = std::move(depth);
        return set;
    }

    test::MappingFixture fixture{1};
    std::shared_ptr<const tervalo::Camera> depthCamera = pinhole(160, 120, 100);
};

TEST_F(AlignedDepth, ErrorTexts) {
    auto set = wrap(nullptr, true);
    auto target = frame(depthCamera, depthImage(160, 120, 0));
    // Target and depth frame are both null in this call, so the text also shows that the target is
    // checked first.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { set->getAlignedDepthFrame(nullptr); }),
              "Tervalo error: getAlignedDepthFrame called with null target");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { set->getAlignedDepthFrame(target); }),
              "Tervalo error: getAlignedDepthFrame called with null depth frame");
    // A depth frame without an image counts as missing and gives the same text as no frame.
    set->depthFrame = frame(depthCamera, nullptr, 0, 0.001);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { set->getAlignedDepthFrame(target); }),
              "Tervalo error: getAlignedDepthFrame called with null depth frame");
}

TEST_F(AlignedDepth, AlignedSameSizeIsTheDepthFrameItself) {
    auto depth = frame(depthCamera, depthImage(160, 120, 1000), 0, 0.001);
    auto set = wrap(depth, true);
    // The pointers are equal, so nothing is copied when camera and size already match. Callers get
    // the shared frame and would alter the input by writing to it.
    EXPECT_EQ(set->getAlignedDepthFrame(frame(depthCamera, depthImage(160, 120, 0))), depth);
    // Another size of the same camera is re-projected.
    EXPECT_NE(set->getAlignedDepthFrame(frame(depthCamera, depthImage(320, 240, 0))), depth);
}

TEST_F(AlignedDepth, TwiceTheResolutionSplatsAndTheNearestWins) {
    std::shared_ptr<util::Bitmap> image = depthImage(160, 120, 0);
    // Two neighbouring samples at 2 m and 1 m, so that their enlarged squares overlap and the
    // nearer one has to win.
    image->asMat().at<std::uint16_t>(60, 80) = 2000;
    image->asMat().at<std::uint16_t>(60, 81) = 1000;
    auto set = wrap(frame(depthCamera, image, 0, 0.001), true);
    const auto rgb = pinhole(320, 240, 200);
    // The target's 0.7 m offset must appear in the output pose without moving any sample. As a
    // real baseline it would shift the 2 m point by 200 * 0.7 / 2 = 70 pixels.
    const auto aligned = set->getAlignedDepthFrame(frame(rgb, depthImage(320, 240, 0), 0.7));
    EXPECT_EQ(aligned->image->getColorFormat(), tervalo::ColorFormat::GRAY16);
    EXPECT_EQ(aligned->image->getWidth(), 320);
    EXPECT_EQ(aligned->cameraPose.camera, rgb);
    EXPECT_EQ(aligned->cameraPose.pose.position.x, 0.7);
    EXPECT_EQ(aligned->depthScale, 0.001);
    // Depth pixel (80, 60) lands on (160, 120) and (81, 60) on (162, 120),
    // each filling a 3 x 3 square; column 161 is shared and takes 1000.
    EXPECT_EQ(at(*aligned, 159, 119), 2000);
    EXPECT_EQ(at(*aligned, 160, 120), 2000);
    EXPECT_EQ(at(*aligned, 161, 121), 1000);
    EXPECT_EQ(at(*aligned, 163, 120), 1000);
    // The squares cover columns 159-161 and 161-163 in rows 119-121: five columns times three
    // rows, with the shared column counted once.
    EXPECT_EQ(nonZero(*aligned), 15);
}

TEST_F(AlignedDepth, UnalignedMovesEachSampleIntoTheTarget) {
    std::shared_ptr<util::Bitmap> image = depthImage(160, 120, 0);
    image->asMat().at<std::uint16_t>(60, 80) = 2000;  // 2 m straight ahead
    auto depth = frame(depthCamera, image, 0, 0.001);
    auto set = wrap(depth, false);
    // The target camera sits 0.1 m to the right: the point appears 100 * 0.1 / 2 px to the left.
    const auto target = pinhole(160, 120, 100);
    // The point is on the optical axis at column 80, and the shift of 5 pixels puts it at 75.
    const auto aligned = set->getAlignedDepthFrame(frame(target, depthImage(160, 120, 0), 0.1));
    EXPECT_EQ(at(*aligned, 75, 60), 2000);
    // At equal resolution a sample fills one pixel, with no square around it.
    EXPECT_EQ(nonZero(*aligned), 1);
    // The aligner is cached per target camera: a new pose reuses the first transform.
    const auto again = set->getAlignedDepthFrame(frame(target, depthImage(160, 120, 0), 5.0));
    EXPECT_EQ(at(*again, 75, 60), 2000);
}

TEST_F(AlignedDepth, FarDepthClampsAndZerosStayZero) {
    auto set = wrap(frame(depthCamera, depthImage(160, 120, 0), 0, 0.001), false);
    const auto target = pinhole(160, 120, 100);
    // Empty samples must not be turned into points, or the output would contain depth that was
    // never measured.
    EXPECT_EQ(nonZero(*set->getAlignedDepthFrame(frame(target, depthImage(160, 120, 0)))), 0);

    // Tables are per aligner: direct use with a target 10 m behind the depth camera.
    tervalo::Matrix4d behind{};
    // behind starts as all zeros, so the diagonal has to be set to get an identity rotation before
    // the 10 m are added along the viewing axis.
    for (int i = 0; i < 4; ++i) behind[i][i] = 1;
    behind[2][3] = 10;
    slam::Aligner aligner(depthCamera, behind, 160, 120, 160, 120);
    auto far = frame(depthCamera, depthImage(160, 120, 60000), 0, 0.001);
    // The target has no image, as the aligner got both sizes in its constructor. In raw units the
    // sum is 60000 + 10000 = 70000, more than 16 bits can hold. Pixel (80, 60) lies on the optical
    // axis, so it projects onto itself at any depth.
    const auto aligned = aligner.align(*frame(target, nullptr), *far);
    // 70 m is beyond 65.535 m: clamped, not wrapped to 4.5 m.
    EXPECT_EQ(at(*aligned, 80, 60), 65535);
}

TEST(UndistortedFrames, PinholeWithoutDistortionIsTheFrameItself) {
    test::MappingFixture fixture(1);
    slam::FrameSetWrapper set(*fixture.frameSet(1), nullptr, nullptr, nullptr, false,
                              std::make_shared<slam::AlignerCache>(),
                              std::make_shared<slam::UndistorterCache>(), slam::KeyFrameMotion());
    auto input = frame(pinhole(320, 240, 200), util::Bitmap::createZeroedWithFormat(320, 240, tervalo::ColorFormat::GRAY));
    input->sparseFeatures.push_back({4, {10, 20}, {}, 0});
    const auto result = set.getUndistortedFrame(input);
    // The same pointer comes back, so the sparse feature keeps its coordinates without any
    // mapping.
    EXPECT_EQ(result, input);
    EXPECT_EQ(result->sparseFeatures[0].pixelCoordinates.x, 10);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { set.getUndistortedFrame(nullptr); }),
              "Tervalo error: getUndistortedFrame called with null distortedFrame");
    // input is shared with the caller, so dropping its image here makes the next call see a frame
    // without pixels. That is reported with the same text as a null frame.
    input->image.reset();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { set.getUndistortedFrame(input); }),
              "Tervalo error: getUndistortedFrame called with null distortedFrame");
}

// Runs the same checks for 8-bit grey, colour and 16-bit images. The output camera is a pinhole
// with the input focal length times a zoom factor and the principal point left at the image
// centre; pixels, features and markers must all follow that one mapping.
TEST(UndistortedFrames, FisheyeBecomesAZoomedPinhole) {
    const auto fisheye = pinhole(320, 240, 150, {0.1, -0.05, 0.01, 0.0}, 1);
    for (const tervalo::ColorFormat format : {tervalo::ColorFormat::GRAY, tervalo::ColorFormat::RGB,
                                              tervalo::ColorFormat::GRAY16}) {
        SCOPED_TRACE(static_cast<int>(format));
        slam::Undistorter undistorter(fisheye, 320, 240, format != tervalo::ColorFormat::GRAY16);
        ASSERT_TRUE(undistorter.needsUndistortion());
        const tervalo::Matrix3d k = undistorter.getOutputCamera()->getIntrinsicMatrix();
        // The zoom is read from the undistorter and not written as a number, so the test checks
        // that camera and scale agree whatever zoom was chosen.
        EXPECT_DOUBLE_EQ(k[0][0], 150 * undistorter.getScale());
        EXPECT_DOUBLE_EQ(k[1][1], k[0][0]);
        EXPECT_DOUBLE_EQ(k[0][2], 160);
        EXPECT_DOUBLE_EQ(k[1][2], 120);
        // The zoom keeps the output inside the input's valid area.
        EXPECT_NE(undistorter.getScale(), 1.0);

        std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroedWithFormat(320, 240, format);
        // With a constant image, blending neighbours still gives 77, so another value reveals a
        // pixel filled from outside the source.
        image->asMat().setTo(cv::Scalar::all(77));
        auto input = frame(fisheye, image);
        input->depthScale = 0.25;
        input->sparseFeatures.push_back({1, {160, 120}, {}, 0});  // the centre stays
        input->sparseFeatures.push_back({2, {1, 1}, {}, 0});      // cropped away
        tervalo::mapping::VisualMarker marker;
        marker.center = {160, 120};
        marker.corners = {{{150, 110}, {170, 110}, {170, 130}, {150, 130}}};
        input->visualMarkers.push_back(marker);
        // push_back stored a copy, so this edit affects only the second marker. Losing one corner
        // is enough to drop a marker, which is why one remains at the end.
        marker.corners[2] = {318, 238};  // one corner cropped away
        input->visualMarkers.push_back(marker);

        const auto output = undistorter.undistort(input);
        EXPECT_EQ(output->cameraPose.camera, undistorter.getOutputCamera());
        EXPECT_EQ(output->image->getColorFormat(), image->getColorFormat());
        EXPECT_EQ(output->depthScale, 0.25);
        // Stepping by elemSize() and reading one byte suits all three formats: it is the first
        // channel of a colour pixel and, on a little-endian machine, the low byte of a 16-bit
        // sample, where 77 fits whole.
        const cv::Mat &pixels = static_cast<const util::Bitmap &>(*output->image).asMat();
        // Inside the 2-pixel margin every output pixel has a source.
        for (int x = 3; x < 317; ++x) EXPECT_EQ(pixels.ptr<std::uint8_t>(120)[x * pixels.elemSize()], 77) << x;
        for (int y = 3; y < 237; ++y) EXPECT_EQ(pixels.ptr<std::uint8_t>(y)[160 * pixels.elemSize()], 77) << y;
        // Has to be an ASSERT, because the next line indexes the first feature. The one left is at
        // the principal point, which neither the distortion nor the zoom moves.
        ASSERT_EQ(output->sparseFeatures.size(), 1u);
        EXPECT_NEAR(output->sparseFeatures[0].pixelCoordinates.x, 160, 1e-3);
        EXPECT_EQ(output->visualMarkers.size(), 1u);
    }
}

TEST(UndistortedFrames, OneUndistorterPerCamera) {
    test::MappingFixture fixture(1);
    // Kept outside the wrapper so that its size can be read at the end.
    auto cache = std::make_shared<slam::UndistorterCache>();
    slam::FrameSetWrapper set(*fixture.frameSet(1), nullptr, nullptr, nullptr, false,
                              std::make_shared<slam::AlignerCache>(), cache, slam::KeyFrameMotion());
    const auto fisheye = pinhole(320, 240, 150, {0.1, -0.05, 0.01, 0.0}, 1);
    std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroedWithFormat(320, 240, tervalo::ColorFormat::GRAY);
    const auto first = set.getUndistortedFrame(frame(fisheye, image));
    // The clone must share the cache of the wrapper it came from; with a cache of its own it would
    // create a second output camera and the pointers below would differ.
    const auto second = set.clone()->getUndistortedFrame(frame(fisheye, image, 3.0));
    EXPECT_EQ(first->cameraPose.camera, second->cameraPose.camera);
    // Only the camera is reused: the pose comes from the frame passed in, so caching must not
    // carry over the first frame's position.
    EXPECT_EQ(second->cameraPose.pose.position.x, 3.0);
    EXPECT_EQ(cache->size(), 1u);
}

} // namespace
