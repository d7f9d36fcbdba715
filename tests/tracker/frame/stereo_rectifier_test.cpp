/*
 * Checks that two misaligned cameras are turned into a pair in which a point falls on the same row
 * of both images, and that the disparity leads back to that point. A rig supplies intrinsics and
 * transforms, and the rectifier made from it yields two cameras and a disparity-to-point matrix.
 * One helper projects known points through these cameras and back, and the tests repeat it under
 * several settings. The last test runs the whole chain on rendered images, from undistortion
 * through matching to distance, and compares the result with the true plane.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "tracker/frame/stereo_rectifier.hpp"
#include "tracker/frame/undistorter.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::StereoRectifier;

constexpr int STEREO_RECTIFIER_WIDTH = 320;
constexpr int STEREO_RECTIFIER_HEIGHT = 240;

Camera::Parameters pinhole(double fx, double fy, double cx, double cy) {
    Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = cx;
    p.principalPointY = cy;
    return p;
}

// A stereo rig: camera 1 about 10 cm to the right of camera 0, slightly
// turned and offset, so that rectification has work to do.
struct Rig {
    // The two cameras have different focal lengths and principal points, so a shared set of
    // intrinsics has to be made by the rectification and cannot simply be taken over.
    Camera::Parameters camera0 = pinhole(250.0, 252.0, 158.0, 121.0);
    Camera::Parameters camera1 = pinhole(255.0, 254.0, 163.0, 117.0);
    // Camera 0 coordinates into camera 1 coordinates.
    Eigen::Matrix4d relative = Eigen::Matrix4d::Identity();
    std::vector<Eigen::Matrix4d> imuToCamera;

    // A point X of camera 0 is at R * X + translation in camera 1. The x of -0.1 therefore means
    // that camera 1 sits 10 cm to the right, as a point straight ahead of camera 0 appears to its
    // left.
    explicit Rig(const Eigen::Vector3d &translation = Eigen::Vector3d(-0.1, 0.004, 0.006)) {
        // A turn of 0.03 radians is about 1.7 degrees, around an axis that is not parallel to any
        // camera axis.
        relative.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1.0, -0.4).normalized())
                .toRotationMatrix();
        relative.block<3, 1>(0, 3) = translation;
        // This pose is arbitrary and has to cancel out, because the geometry of the pair depends
        // on the transform between the cameras and not on where the IMU sits.
        Eigen::Matrix4d imuToCamera0 = Eigen::Matrix4d::Identity();
        imuToCamera0.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(1.2, Eigen::Vector3d(1.0, -0.3, 0.2).normalized())
                .toRotationMatrix();
        imuToCamera0.block<3, 1>(0, 3) = Eigen::Vector3d(0.02, -0.05, 0.01);
        // Camera 0 comes first. Multiplying from the left makes the second transform times the
        // inverse of the first equal to relative, which is how the pair's geometry can be
        // recovered from the list.
        imuToCamera = {imuToCamera0, relative * imuToCamera0};
    }

    std::unique_ptr<StereoRectifier> rectify(const odometry::Parameters &parameters) const {
        return StereoRectifier::create(STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT, camera0, camera1, imuToCamera, parameters);
    }
};

// Reads the matrix through the base class that offers it. The cast is to a reference, so a camera
// of another kind raises std::bad_cast instead of giving a null pointer.
Eigen::Matrix3d stereoRectifierIntrinsics(const Camera &camera) {
    return dynamic_cast<const tracker::CameraBase &>(camera).intrinsicMatrix();
}

TEST(StereoRectifier, RefusesPairsWithoutGeometry) {
    odometry::Parameters parameters;
    // With both cameras in one place there is no baseline to align the image rows with, and no
    // depth to measure.
    const Rig zeroBaseline(Eigen::Vector3d::Zero());
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { zeroBaseline.rectify(parameters); }),
              "Tervalo error: Stereo rectifier requires non-zero translation between cameras.");

    Rig oneTransform;
    // One transform remains, so the lookup of the second camera's entry must fail with
    // out_of_range.
    oneTransform.imuToCamera.pop_back();
    EXPECT_THROW(oneTransform.rectify(parameters), std::out_of_range);

    // Changed after the two checks above, which need stereo switched on to reach their own errors.
    parameters.tracker.useStereo = false;
    // A default rig has a valid baseline and both transforms, so the switch is the one thing left
    // to refuse.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { Rig().rectify(parameters); }),
              "Tervalo error: Stereo rectifier requires the second camera (useStereo is off).");
}

// A point of camera 0 seen by both rectified cameras: same row, and its
// disparity maps back to the point.
void expectReprojection(const StereoRectifier &rectifier, const Rig &rig) {
    const auto [rectified0, rectified1] = rectifier.rectifiedCameras();
    const Eigen::Matrix4d M = rectifier.disparityToPointMatrix();
    // Depths run from 0.7 to 12 and the points lie on both sides of the axis, so an error in the
    // rotation or the scale cannot cancel out.
    const Eigen::Vector3d points[] = {{0.0, 0.0, 2.0},
                                      {0.4, -0.3, 1.5},
                                      {-1.2, 0.5, 4.0},
                                      {0.05, 0.9, 0.7},
                                      {3.0, -2.0, 12.0}};
    for (const Eigen::Vector3d &X : points) {
        const Eigen::Vector3d X1 =
            rig.relative.topLeftCorner<3, 3>() * X + rig.relative.block<3, 1>(0, 3);
        Eigen::Vector2d pixel0, pixel1;
        // Each point is given in its original camera's coordinates, not in rectified ones; the
        // rectified camera applies its own rotation while projecting.
        ASSERT_TRUE(rectified0->rayToPixel(X, pixel0));
        ASSERT_TRUE(rectified1->rayToPixel(X1, pixel1));
        // Equal rows are what lets the matcher search along a single line.
        EXPECT_NEAR(pixel0.y(), pixel1.y(), 1e-9) << X.transpose();
        const double disparity = pixel0.x() - pixel1.x();
        // The matrix takes column, row and disparity, and the result must be divided by its last
        // element. It is compared with X itself, so the matrix also has to undo the rectifying
        // rotation and return to the frame of camera 0.
        const Eigen::Vector4d h = M * Eigen::Vector4d(pixel0.x(), pixel0.y(), disparity, 1.0);
        EXPECT_LT((h.head<3>() / h.w() - X).norm(), 1e-6) << X.transpose();
    }
}

TEST(StereoRectifier, DefaultsGiveInputSizedPinholeCameras) {
    const Rig rig;
    odometry::Parameters parameters;
    auto rectifier = rig.rectify(parameters);
    const auto [camera0, camera1] = rectifier->rectifiedCameras();
    // Without size or model settings, both cameras keep the input size, use model 0 and carry no
    // distortion, since that is removed by the resampling.
    for (const auto &camera : {camera0, camera1}) {
        int w = 0, h = 0;
        camera->getDimensions(w, h);
        EXPECT_EQ(w, STEREO_RECTIFIER_WIDTH);
        EXPECT_EQ(h, STEREO_RECTIFIER_HEIGHT);
        EXPECT_EQ(camera->getParameters().model, 0);
        EXPECT_TRUE(camera->getParameters().distortionCoefficients.empty());
    }
    // Zero disparity at infinity: one shared principal point and focal length.
    const Eigen::Matrix3d K0 = stereoRectifierIntrinsics(*camera0);
    const Eigen::Matrix3d K1 = stereoRectifierIntrinsics(*camera1);
    EXPECT_LT((K0 - K1).norm(), 1e-9);
    // Pixels become square although the inputs had 250 and 252 as focal lengths of camera 0.
    EXPECT_NEAR(K0(0, 0), K0(1, 1), 1e-9);
    // The rectification turns the cameras by about the rig's small rotation.
    EXPECT_GT((camera0->getRectification() - Eigen::Matrix3d::Identity()).norm(), 1e-3);
    expectReprojection(*rectifier, rig);
}

TEST(StereoRectifier, SettingsShapeTheRectifiedCameras) {
    const Rig rig;
    const odometry::Parameters defaults;
    // The intrinsics under default settings are the yardstick for the blocks below. They are
    // copied into K before the temporary rectifier goes away.
    const Eigen::Matrix3d K = stereoRectifierIntrinsics(*rig.rectify(defaults)->rectifiedCameras().first);

    {
        odometry::Parameters parameters;
        // Only the width is set; the height follows from the aspect ratio, 240 * 160 / 320 = 120.
        parameters.tracker.undistortWidth = 160;
        auto rectifier = rig.rectify(parameters);
        const auto [camera0, camera1] = rectifier->rectifiedCameras();
        int w = 0, h = 0;
        camera1->getDimensions(w, h);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        // Halving the image halves the focal lengths and the principal point. The third row is the
        // constant 0, 0, 1 and does not scale, so it is left out.
        EXPECT_LT((stereoRectifierIntrinsics(*camera0).topRows<2>() - 0.5 * K.topRows<2>()).norm(), 1e-9);
        expectReprojection(*rectifier, rig);
    }
    {
        odometry::Parameters parameters;
        // Shifts are fractions of the focal length, not pixels: at a focal length of 250, a shift
        // of 0.1 would be 25 pixels.
        parameters.tracker.rectifiedPrincipalPointShiftX = 0.1f;
        parameters.tracker.rectifiedPrincipalPointShiftY = -0.05f;
        auto rectifier = rig.rectify(parameters);
        const auto [camera0, camera1] = rectifier->rectifiedCameras();
        const double f = K(0, 0);
        EXPECT_NEAR(stereoRectifierIntrinsics(*camera0)(0, 2), K(0, 2) + 0.1f * f, 1e-6);
        // The horizontal shift has the opposite sign in the second camera, so a point at infinity
        // no longer has disparity 0 but 0.2 * f, about 50 pixels at a focal length of 250. The
        // matrix must subtract this offset, which the reprojection below confirms.
        EXPECT_NEAR(stereoRectifierIntrinsics(*camera1)(0, 2), K(0, 2) - 0.1f * f, 1e-6);
        EXPECT_NEAR(stereoRectifierIntrinsics(*camera0)(1, 2), K(1, 2) - 0.05f * f, 1e-6);
        // Vertically both cameras move the same way, since different shifts would break the equal
        // rows.
        EXPECT_NEAR(stereoRectifierIntrinsics(*camera1)(1, 2), K(1, 2) - 0.05f * f, 1e-6);
        expectReprojection(*rectifier, rig);
    }
    {
        odometry::Parameters parameters;
        parameters.tracker.undistortFocalScale = 1.5f;
        parameters.tracker.undistortCylindrical = true;
        auto rectifier = rig.rectify(parameters);
        const auto [camera0, camera1] = rectifier->rectifiedCameras();
        // Model 3 is what the cylindrical setting produces, in both cameras, in place of the 0
        // seen with the defaults.
        EXPECT_EQ(camera0->getParameters().model, 3);
        EXPECT_EQ(camera1->getParameters().model, 3);
        // The bound of 1.3 is kept below the requested scale of 1.5, so the test shows that the
        // scale takes effect without fixing the exact focal length.
        EXPECT_GT(camera0->getFocalLength(), 1.3 * K(0, 0));
    }
}

// The road of a stereo frame: images of the original cameras are resampled
// into the rectified cameras, matched, and the disparities give distances in
// the first camera's own frame.
TEST(StereoRectifier, DisparityOfUndistortedPair) {
    const Rig rig;
    odometry::Parameters parameters;
    parameters.tracker.undistortImages = true;
    auto rectifier = rig.rectify(parameters);
    const auto [rectified0, rectified1] = rectifier->rectifiedCameras();

    // These are the cameras that took the pictures, with their own intrinsics; the rectified ones
    // describe the pictures after resampling.
    std::shared_ptr<const Camera> camera0 = Camera::create(rig.camera0, STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT);
    std::shared_ptr<const Camera> camera1 = Camera::create(rig.camera1, STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT);
    auto texture = std::make_shared<test::Texture>(test::makeNoiseTexture(512, 512, 2.0, 3));
    const test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.1, 0.0, 2.0), Eigen::Vector3d(0.2, 0.1, -1.0), 0.005, texture);
    const Eigen::Matrix4d world0 = Eigen::Matrix4d::Identity();
    // The world is the frame of camera 0. Rendering needs the pose from camera to world, while
    // relative goes from camera 0 to camera 1, so it has to be inverted.
    const Eigen::Matrix4d world1 = rig.relative.inverse();
    auto image0 = test::renderPlane(STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT, test::rayOf(camera0), world0, plane);
    auto image1 = test::renderPlane(STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT, test::rayOf(camera1), world1, plane);

    // Each undistorter is tied to its rectified target camera here, and is given the camera that
    // took the image with each call.
    auto undistorter0 = tracker::Undistorter::create(rectified0, parameters.tracker);
    auto undistorter1 = tracker::Undistorter::create(rectified1, parameters.tracker);
    // Both pointers are used right below, so a null has to stop the test here.
    ASSERT_TRUE(undistorter0 && undistorter1);
    const auto left = undistorter0->undistort(*image0, camera0);
    const auto right = undistorter1->undistort(*image1, camera1);
    // The result carries the very same camera object, so later steps can work with the rectified
    // geometry.
    EXPECT_EQ(left.camera, rectified0);

    // The undistortion size was left at its default, so the rectified images still have the input
    // size that the matcher is created for.
    auto stereo = tracker::StereoDisparity::create(STEREO_RECTIFIER_WIDTH, STEREO_RECTIFIER_HEIGHT,
                                                   rectifier->disparityToPointMatrix());
    const auto disparity = stereo->compute(*left.bitmap, *right.bitmap);
    int checked = 0, valid = 0, good = 0;
    for (int y = 20; y < STEREO_RECTIFIER_HEIGHT - 20; y += 3) {
        // The wide left margin skips the columns where the matcher's search range would leave the
        // image.
        for (int x = 60; x < STEREO_RECTIFIER_WIDTH - 20; x += 3) {
            Eigen::Vector3d truth;
            // The rays of the rectified camera are expressed in the frame of camera 0, which is
            // why its unrotated pose is used here.
            ASSERT_TRUE(test::planePoint(plane, test::rayOf(rectified0), world0,
                                         Eigen::Vector2d(x, y), truth));
            ++checked;
            const float distance = stereo->distanceAt(*disparity, Eigen::Vector2f(x, y));
            // A negative distance marks a pixel without a match; it counts as checked but not as
            // valid.
            if (distance < 0.0f) continue;
            ++valid;
            if (std::abs(distance - truth.norm()) < 0.05 * truth.norm()) ++good;
        }
    }
    EXPECT_GT(valid, checked * 8 / 10);
    // Of 1000 pixels checked, more than 800 must be matched, and of 800 matched at least 792 must
    // be within 5 percent of the true distance.
    EXPECT_GE(good, valid * 99 / 100);
}

} // namespace
