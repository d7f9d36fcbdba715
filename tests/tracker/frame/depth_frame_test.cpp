/*
 * Checks the depth frame and its factory against a tilted plane whose true 3D points can be
 * computed for a pixel. Sensor depth is rendered, handed over after a reset, and queried by colour
 * pixel, by depth pixel and as a point cloud, with depth aligned to the colour image or seen by a
 * separate camera. Stereo tests instead let the factory compute a disparity from two rendered
 * views and attach the depth frame to the first of them. The order reset, then image, then query
 * matters: a reset drops the held image and lets the cloud be computed anew.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/depth_frame_factory.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace {

using tracker::Camera;
using Bitmap = std::shared_ptr<util::Bitmap>;

constexpr int DEPTH_FRAME_WIDTH = 160;
constexpr int DEPTH_FRAME_HEIGHT = 120;
// Metres per raw depth unit: a stored 1500 stands for 1.5 m.
constexpr double SCALE = 0.001;

// Puts the principal point at (size - 1) / 2, so whole-number coordinates are pixel centres. That
// keeps a half-size camera with half the focal length on the same rays: column 5 of 80 gives (5 -
// 39.5) / 75 = -0.46, and so does 10.5 of 160, (10.5 - 79.5) / 150.
std::shared_ptr<const Camera> pinhole(int width, int height, double f) {
    Camera::Parameters p;
    p.focalLengthX = f;
    p.focalLengthY = f;
    p.principalPointX = (width - 1) / 2.0;
    p.principalPointY = (height - 1) / 2.0;
    return Camera::create(p, width, height);
}

Eigen::Matrix4d pose(const Eigen::Vector3d &axisAngle, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // A zero vector has no direction to serve as axis, so the rotation then stays the identity.
    if (axisAngle.norm() > 0.0) {
        m.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
    }
    m.block<3, 1>(0, 3) = translation;
    return m;
}

// A raw value of zero means no reading, so this image holds depth for no pixel until a test writes
// one.
Bitmap emptyDepth(int width, int height) {
    return util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT16);
}

// A tilted textured plane about 2 m in front of the colour camera, whose
// frame is the world frame.
class DepthFrame : public ::testing::Test {
protected:
    // Declared before the frame that is created from it. Tests also change it after that and
    // expect the next reset and cloud to obey, so the frame must read this object and not a
    // snapshot of it.
    odometry::Parameters parameters;
    std::shared_ptr<const Camera> colour = pinhole(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, 150.0);
    // The normal's negative z turns the plane towards the camera, and its x and y parts tilt it.
    // Across the colour image the depth runs from about 1.73 m to 2.32 m, which the depth limits
    // in the cloud test rely on.
    test::TexturedPlane plane = test::makePlane(
        Eigen::Vector3d(0.1, -0.05, 2.0), Eigen::Vector3d(0.2, 0.1, -1.0), 0.01,
        std::make_shared<test::Texture>(test::makeNoiseTexture(256, 256, 2.0, 5)));
    std::unique_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(parameters);

    // Intersects the pixel's ray with the plane. The colour camera's pose is the identity, so the
    // result is in camera and world coordinates at once.
    Eigen::Vector3d truth(const Eigen::Vector2d &pixel) const {
        Eigen::Vector3d point;
        // EXPECT and not ASSERT, because the fatal macros can be used only in functions that
        // return void.
        EXPECT_TRUE(test::planePoint(plane, test::rayOf(colour), Eigen::Matrix4d::Identity(),
                                     pixel, point));
        return point;
    }

    // Takes the image size from the camera, so the result fits a frame that was reset with the
    // same camera. The scale must also be the one given to that reset, or the raw values are read
    // back as wrong distances.
    Bitmap renderDepth(const std::shared_ptr<const Camera> &camera,
                       const Eigen::Matrix4d &worldFromCamera, double scale = SCALE) const {
        int w = 0, h = 0;
        camera->getDimensions(w, h);
        return test::renderPlaneDepth(w, h, test::rayOf(camera), worldFromCamera, plane, scale);
    }

    // The colour camera doubles as the depth camera. Call it before setDepthBitmap, since it
    // leaves the frame without depth.
    void resetAligned(double scale = SCALE) {
        frame->reset(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, scale, true, colour, colour, Eigen::Matrix4d::Identity());
    }

    // Counts colour pixels of a grid whose getPoint and getDistance agree
    // with the plane within 2 %; every pixel with depth must agree.
    int countAgreeing(int step) const {
        int valid = 0;
        for (int y = 3; y < DEPTH_FRAME_HEIGHT - 3; y += step) {
            for (int x = 3; x < DEPTH_FRAME_WIDTH - 3; x += step) {
                // Aligned queries truncate to the pixel; the plane barely
                // moves within one.
                const Eigen::Vector2f pixel(x + 0.25f, y + 0.5f);
                Eigen::Vector3d point;
                const float squared = frame->getPoint(pixel, point);
                // A result of zero or below means there is no point, and the output must not be
                // read. A positive result is the squared distance, as the check further down
                // confirms.
                if (squared <= 0.0f) continue;
                ++valid;
                const Eigen::Vector3d expected = truth(pixel.cast<double>());
                EXPECT_LT((point - expected).norm(), 0.02 * expected.norm())
                    << x << ", " << y << ": " << point.transpose();
                EXPECT_NEAR(squared, point.squaredNorm(), 1e-3);
                EXPECT_NEAR(frame->getDistance(pixel), expected.norm(), 0.02 * expected.norm());
            }
        }
        return valid;
    }
};

TEST_F(DepthFrame, AlignedQueriesOnRenderedPlane) {
    // Full resolution, then half resolution with the colour camera standing
    // in as depth camera (as RGB-D input without a depth camera gives it).
    const std::shared_ptr<const Camera> half = pinhole(DEPTH_FRAME_WIDTH / 2, DEPTH_FRAME_HEIGHT / 2, 75.0);
    // Both images go through the same full-size reset, so the frame has to work out the factor of
    // two from the bitmap itself.
    for (const Bitmap &depth : {renderDepth(colour, Eigen::Matrix4d::Identity()),
                                renderDepth(half, Eigen::Matrix4d::Identity())}) {
        resetAligned();
        EXPECT_FALSE(frame->hasDepth());
        frame->setDepthBitmap(depth);
        EXPECT_TRUE(frame->hasDepth());
        // Compares pointers: the frame holds the very bitmap it was given.
        EXPECT_EQ(frame->getDepthBitmap(), depth);
        const int step = 7;
        // The grid must answer without gaps. With step 7 that is (153 / 7 + 1) * (113 / 7 + 1) =
        // 22 * 17 = 374 pixels, the same count as the two loops make from margin 3.
        EXPECT_EQ(countAgreeing(step), ((DEPTH_FRAME_WIDTH - 7) / step + 1) * ((DEPTH_FRAME_HEIGHT - 7) / step + 1));
    }
}

TEST_F(DepthFrame, HalfResolutionDepthCellsCoverTwoPixels) {
    Bitmap depth = emptyDepth(DEPTH_FRAME_WIDTH / 2, DEPTH_FRAME_HEIGHT / 2);
    // The one filled cell among zeros, so an answer from a neighbouring cell would show up as
    // missing depth.
    depth->asMat().at<std::uint16_t>(5, 5) = 1500;
    resetAligned();
    frame->setDepthBitmap(depth);
    Eigen::Vector3f cell, point;
    ASSERT_GT(frame->getPointAtDepthPixel(5, 5, cell), 0.0f);
    EXPECT_FLOAT_EQ(cell.z(), 1.5f);
    // Halving with integer division takes 10 and 11 to cell 5. Both pixels must return the cell's
    // own point exactly, not one recomputed for their own ray.
    for (const auto &[x, y] : {std::pair{10, 10}, std::pair{11, 11}, std::pair{10, 11}}) {
        ASSERT_GT(frame->getPointAtPixel(x, y, point), 0.0f) << x << ", " << y;
        EXPECT_EQ(point, cell);
    }
    // Columns 9 and 12 and row 12 fall into the empty cells 4 and 6, while -1 and 160 lie outside
    // the colour image. Both kinds answer -1.
    for (const auto &[x, y] : {std::pair{9, 10}, std::pair{12, 10}, std::pair{10, 12},
                               std::pair{-1, 10}, std::pair{DEPTH_FRAME_WIDTH, 10}}) {
        EXPECT_EQ(frame->getPointAtPixel(x, y, point), -1.0f) << x << ", " << y;
    }
    // The cell's ray is that of its centre in the colour grid (10.5, 10.5).
    Eigen::Vector3d ray;
    // Dividing 1.5 by the ray's z scales the ray until its depth is 1.5, whatever length
    // pixelToRay gives it.
    ASSERT_TRUE(colour->pixelToRay(Eigen::Vector2d(10.5, 10.5), ray));
    EXPECT_LT((cell.cast<double>() - ray * (1.5 / ray.z())).norm(), 1e-6);
}

// A depth camera beside the colour camera, with its own intrinsics and a
// slight turn: the point is found where the depth surface crosses the ray.
TEST_F(DepthFrame, UnalignedQueriesOnRenderedPlane) {
    const std::shared_ptr<const Camera> depthCamera = pinhole(128, 96, 110.0);
    // An arbitrary IMU pose. It cancels out between the two extrinsics, so the answers would shift
    // if the frame used just one of them.
    const Eigen::Matrix4d imuToColour =
        pose(Eigen::Vector3d(1.2, -0.3, 0.2), Eigen::Vector3d(0.02, -0.05, 0.01));
    // Colour camera coordinates into depth camera coordinates.
    const Eigen::Matrix4d depthFromColour =
        pose(Eigen::Vector3d(0.0, 0.02, 0.01), Eigen::Vector3d(-0.05, 0.003, 0.002));
    // Composed so that imuToDepth times the inverse of imuToColour gives back depthFromColour, the
    // relation the frame has to recover.
    const Eigen::Matrix4d imuToDepth = depthFromColour * imuToColour;

    // A depth of 2 m is stored as 2000 at the first scale and as 10000 at the second, so a fixed
    // scale anywhere in the search would fail one of the rounds.
    for (const double scale : {SCALE, 0.0002}) {
        frame->reset(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, scale, false, colour, depthCamera, imuToColour, imuToDepth);
        // The world is the colour camera's frame, hence the inverse: the renderer wants the pose
        // from depth camera to world.
        frame->setDepthBitmap(renderDepth(depthCamera, depthFromColour.inverse(), scale));
        EXPECT_EQ(frame->getDepthScale(), scale);
        EXPECT_EQ(frame->getDepthCamera(), depthCamera);
        EXPECT_EQ(frame->getColorCamera(), colour);
        // The depth camera sees a little less than the colour camera.
        const int step = 9;
        // With step 9 this is 18 * 13 = 234 grid pixels, so more than 163 of them must find a
        // point. Those that do are still held to 2 % inside countAgreeing.
        const int all = ((DEPTH_FRAME_WIDTH - 7) / step + 1) * ((DEPTH_FRAME_HEIGHT - 7) / step + 1);
        EXPECT_GT(countAgreeing(step), all * 7 / 10) << scale;

        // Depth pixels come back in colour-camera coordinates.
        Eigen::Vector3f point;
        ASSERT_GT(frame->getPointAtDepthPixel(64, 48, point), 0.0f);
        Eigen::Vector3d ray;
        depthCamera->pixelToRay(Eigen::Vector2d(64, 48), ray);
        Eigen::Vector3d onPlane;
        ASSERT_TRUE(test::planePoint(plane, test::rayOf(depthCamera), depthFromColour.inverse(),
                                     Eigen::Vector2d(64, 48), onPlane));
        // planePoint answers in the coordinates of the camera it is given, so the expected point
        // has to be moved into the colour camera's frame before the comparison.
        const Eigen::Vector4d inColour = depthFromColour.inverse() * onPlane.homogeneous();
        EXPECT_LT((point.cast<double>() - inColour.head<3>()).norm(), 0.005);
    }
}

TEST_F(DepthFrame, MissingDepthAnswersMinusOne) {
    // A marker value: queries that answer -1 must leave the caller's point untouched, which is
    // checked after the loop.
    Eigen::Vector3d point(7.0, 7.0, 7.0);
    Eigen::Vector3f pointF;
    const Eigen::Vector2f pixel(80.0f, 60.0f);
    resetAligned();
    EXPECT_EQ(frame->getPoint(pixel, point), -1.0f);
    EXPECT_EQ(frame->getDistance(pixel), -1.0f);
    EXPECT_EQ(frame->getPointAtPixel(80, 60, pointF), -1.0f);
    // Without depth the cloud is an empty object and not a null pointer, so callers may use it
    // unchecked.
    EXPECT_TRUE(frame->getPointCloud()->empty());

    const std::shared_ptr<const Camera> depthCamera = pinhole(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, 150.0);
    const Eigen::Matrix4d shifted = pose(Eigen::Vector3d::Zero(), Eigen::Vector3d(-0.05, 0, 0));
    for (const bool aligned : {true, false}) {
        frame->reset(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, SCALE, aligned, colour, depthCamera,
                     Eigen::Matrix4d::Identity(), shifted);
        // Here an image is held but has no readings, unlike above where there was no image. Both
        // states must give the same answer, aligned or not.
        frame->setDepthBitmap(emptyDepth(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT));
        EXPECT_EQ(frame->getPoint(pixel, point), -1.0f) << aligned;
        EXPECT_EQ(frame->getDistance(pixel), -1.0f) << aligned;
        EXPECT_EQ(frame->getPointAtPixel(80, 60, pointF), -1.0f) << aligned;
        EXPECT_EQ(frame->getPointAtDepthPixel(80, 60, pointF), -1.0f) << aligned;
        // 1e20 does not fit an int and NAN fails every comparison, so a bounds check has to reject
        // both before the coordinates are converted to integers.
        EXPECT_EQ(frame->getPoint(Eigen::Vector2f(1e20f, NAN), point), -1.0f) << aligned;
    }
    EXPECT_EQ(point, Eigen::Vector3d(7.0, 7.0, 7.0));

    // A depth camera looking the other way: the search cannot be projected.
    const Eigen::Matrix4d backwards =
        pose(Eigen::Vector3d(0.0, M_PI, 0.0), Eigen::Vector3d::Zero());
    frame->reset(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, SCALE, false, colour, depthCamera, Eigen::Matrix4d::Identity(),
                 backwards);
    // The image does contain depth, so the answer comes from the geometry and not from missing
    // data. It is 0 and not -1; callers that test for a positive result handle both.
    frame->setDepthBitmap(renderDepth(depthCamera, Eigen::Matrix4d::Identity()));
    EXPECT_EQ(frame->getPoint(pixel, point), 0.0f);
}

TEST_F(DepthFrame, RefusesDepthImagesThatDoNotFit) {
    const std::shared_ptr<const Camera> depthCamera = pinhole(128, 96, 110.0);
    const Eigen::Matrix4d shifted = pose(Eigen::Vector3d::Zero(), Eigen::Vector3d(-0.05, 0, 0));
    frame->reset(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, SCALE, false, colour, depthCamera, Eigen::Matrix4d::Identity(),
                 shifted);
    const Bitmap fitting = emptyDepth(128, 96);
    frame->setDepthBitmap(fitting);
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { frame->setDepthBitmap(emptyDepth(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT)); }),
              "Tervalo error: Depth frame: the depth image of 160x120 pixels does not match the "
              "depth camera (128x96)");
    // The size fits this time, so it is the 8-bit type that is refused.
    EXPECT_THROW(frame->setDepthBitmap(util::Bitmap::createZeroed(
                     128, 96, 1, util::Bitmap::DataType::UINT8)),
                 std::runtime_error);
    // The refused images did not replace the held one.
    EXPECT_EQ(frame->getDepthBitmap(), fitting);

    // A disparity must have the size its sampler serves.
    auto stereo = tracker::StereoDisparity::create(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, Eigen::Matrix4d::Identity());
    resetAligned();
    // The type is right for a disparity but the width is half of what the sampler was created for.
    // The next call reverses this, with the right size and the wrong type.
    EXPECT_THROW(frame->setDepthBitmap(util::Bitmap::createZeroed(
                                           DEPTH_FRAME_WIDTH / 2, DEPTH_FRAME_HEIGHT, 1, util::Bitmap::DataType::INT16),
                                       stereo.get()),
                 std::runtime_error);
    EXPECT_THROW(frame->setDepthBitmap(emptyDepth(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT), stereo.get()),
                 std::runtime_error);
    // After a reset a refused image must leave the frame empty, not half set.
    EXPECT_FALSE(frame->hasDepth());
}

TEST_F(DepthFrame, PointCloudFollowsSettings) {
    const Bitmap depth = renderDepth(colour, Eigen::Matrix4d::Identity());
    struct Case {
        unsigned stride;
        bool normals;
        // The plane lies between about 1.73 m and 2.32 m, so a maximum of 1 or a minimum of 3
        // leaves no points.
        float minDepth, maxDepth;
        // Sampling starts at pixel 0, so a stride gives the size divided by it, rounded up: 160 /
        // 5 = 32 by 24, and for 7 it is 23 by 18. With normals one row and one column drop out,
        // leaving 31 * 23 = 713.
        std::size_t expected;
    };
    for (const Case &c : {
             Case{5, false, 0.2f, 20.0f, 32 * 24},
             // Border samples lack neighbours on one side.
             Case{5, true, 0.2f, 20.0f, 32 * 24 - 32 - 24 + 1},
             Case{7, false, 0.2f, 20.0f, 23 * 18},
             // A zero step is taken as one.
             Case{0, false, 0.2f, 20.0f, DEPTH_FRAME_WIDTH * DEPTH_FRAME_HEIGHT},
             Case{5, false, 0.2f, 1.0f, 0},
             Case{5, false, 3.0f, 20.0f, 0},
         }) {
        parameters.tracker.pointCloudStride = c.stride;
        parameters.tracker.pointCloudNormalsEnabled = c.normals;
        parameters.tracker.pointCloudMinDepth = c.minDepth;
        parameters.tracker.pointCloudMaxDepth = c.maxDepth;
        // Needed in each round, because the cloud is kept until the next reset and would still
        // show the previous settings.
        resetAligned();
        frame->setDepthBitmap(depth);
        const std::shared_ptr<util::PointCloud> cloud = frame->getPointCloud();
        ASSERT_EQ(cloud->points.size(), c.expected) << c.stride << " " << c.normals;
        // Normals run parallel to the points or are absent altogether; the loop below indexes both
        // with the same i.
        ASSERT_EQ(cloud->normals.size(), c.normals ? c.expected : 0u);

        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < cloud->points.size(); ++i) {
            const Eigen::Vector3f &p = cloud->points[i];
            sum += p.cast<double>();
            Eigen::Vector2d pixel;
            ASSERT_TRUE(colour->rayToPixel(p.cast<double>(), pixel));
            // Projects the point back to find its pixel, so the check does not depend on the order
            // in which the cloud was filled.
            EXPECT_LT((p.cast<double>() - truth(pixel)).norm(), 0.01);
            if (!c.normals) continue;
            const Eigen::Vector3f &n = cloud->normals[i];
            EXPECT_NEAR(n.norm(), 1.0f, 1e-5f);
            // The camera sits at the origin, so -p points from the surface to it: normals must
            // face the viewer.
            EXPECT_GT((-p).dot(n), 0.0f);
            // The sign was settled above, so only the direction counts here; 0.995 allows a little
            // under 6 degrees.
            EXPECT_GT(std::abs(n.cast<double>().dot(plane.normal().normalized())), 0.995);
        }
        // An empty cloud must have its centroid at zero; the branch also avoids dividing by a zero
        // count.
        const Eigen::Vector3d mean =
            cloud->points.empty() ? sum : Eigen::Vector3d(sum / cloud->points.size());
        EXPECT_LT((cloud->centroid.cast<double>() - mean).norm(), 1e-4);
    }
}

TEST_F(DepthFrame, PointCloudIsComputedOncePerReset) {
    const Bitmap isolated = emptyDepth(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT);
    // One reading of 2 m without neighbours. The single point expected later means that the
    // default stride must sample pixel (10, 10).
    isolated->asMat().at<std::uint16_t>(10, 10) = 2000;
    resetAligned();
    frame->setDepthBitmap(renderDepth(colour, Eigen::Matrix4d::Identity()));
    const std::shared_ptr<util::PointCloud> cloud = frame->getPointCloud();
    const std::size_t count = cloud->points.size();
    ASSERT_GT(count, 100u);

    // A new image alone does not invalidate the cloud. Pointer and size must both stay, so a
    // caller that wants the new depth has to reset first.
    frame->setDepthBitmap(isolated);
    EXPECT_EQ(frame->getPointCloud(), cloud);
    EXPECT_EQ(cloud->points.size(), count);

    // A reset recomputes into the same record: alone, the point stays
    // without normals and goes with them (no neighbours).
    resetAligned();
    frame->setDepthBitmap(isolated);
    EXPECT_EQ(frame->getPointCloud(), cloud);
    // This reads through the pointer obtained before the reset: the record is refilled in place,
    // so a holder of an earlier cloud sees its contents change.
    ASSERT_EQ(cloud->points.size(), 1u);
    EXPECT_FLOAT_EQ(cloud->points[0].z(), 2.0f);
    EXPECT_EQ(cloud->centroid, cloud->points[0]);

    // A normal needs neighbouring samples, and a point that cannot get one is dropped instead of
    // being kept without it.
    parameters.tracker.pointCloudNormalsEnabled = true;
    resetAligned();
    frame->setDepthBitmap(isolated);
    EXPECT_TRUE(frame->getPointCloud()->empty());
}

// A rectified stereo pair of the plane through two copies of the colour
// camera, the second BASELINE to the right of the first.
// With `secondTurn` (axis-angle) the second camera is turned: the pair is
// then not rectified.
struct StereoPair {
    static constexpr double BASELINE = 0.1;
    tracker::FrameSet frames;
    // Applied to (x, y, d, 1), then divided by the last component. At 2 m the disparity is 150 *
    // 0.1 / 2 = 7.5 pixels; the last component becomes 7.5 / 0.1 = 75 and the depth 150 / 75 = 2.
    Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d imuToCamera0 =
        pose(Eigen::Vector3d(0.3, -1.0, 0.1), Eigen::Vector3d(0.01, 0.02, -0.03));
    Eigen::Matrix4d imuToCamera1;

    StereoPair(const std::shared_ptr<const Camera> &camera, const test::TexturedPlane &plane,
               const Eigen::Vector3d &secondTurn = Eigen::Vector3d::Zero()) {
        // The first camera's frame is the world frame.
        const Eigen::Matrix4d worlds[] = {Eigen::Matrix4d::Identity(),
                                          pose(secondTurn, Eigen::Vector3d(BASELINE, 0.0, 0.0))};
        // The inverse takes world to second camera, and the world is the first camera's frame, so
        // the product leads from the IMU to the second camera.
        imuToCamera1 = worlds[1].inverse() * imuToCamera0;
        // These repeat the intrinsics of the fixture's colour camera and must change along with
        // them, or the matrix no longer fits the rendered images.
        const double f = 150.0;
        const double cx = (DEPTH_FRAME_WIDTH - 1) / 2.0;
        const double cy = (DEPTH_FRAME_HEIGHT - 1) / 2.0;
        // (x, y, d, 1) -> (x - cx, y - cy, f, d / b): the point (x - cx, y - cy, f) b / d.
        disparityToPoint << 1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, 1.0 / BASELINE, 0;
        frames.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Frame &frame = *frames.frames[i];
            frame.setValid(true);
            frame.camera = camera;
            frame.bitmap = test::renderPlane(DEPTH_FRAME_WIDTH, DEPTH_FRAME_HEIGHT, test::rayOf(camera), worlds[i], plane);
        }
        frames.frames[0]->disparityToPoint = disparityToPoint;
    }

    // Kept apart from the constructor so that a test can first change the extrinsics or clear the
    // matrix. Both take effect only if changed before this call or before the factory sees the
    // frames.
    void configure(const odometry::Parameters &parameters) {
        frames.configure(nullptr, {0, 1}, {imuToCamera0, imuToCamera1}, {}, parameters);
    }
};

// The depth frame's answers at the first camera's pixels, and its cloud, lie on the plane.
void expectStereoDepthOnThePlane(tracker::DepthFrame &depth,
                                 const std::function<Eigen::Vector3d(const Eigen::Vector2d &)> &truth,
                                 const test::TexturedPlane &plane) {
    int checked = 0, valid = 0;
    // A point at column x in the first image appears further left in the second, by its disparity,
    // so the left edge lacks partners. The grid therefore keeps a wider margin there.
    for (int y = 15; y < DEPTH_FRAME_HEIGHT - 15; y += 4) {
        for (int x = 50; x < DEPTH_FRAME_WIDTH - 12; x += 4) {
            ++checked;
            const Eigen::Vector2f pixel(x, y);
            const float distance = depth.getDistance(pixel);
            if (distance < 0.0f) continue;
            ++valid;
            const Eigen::Vector3d expected = truth(pixel.cast<double>());
            // At 2 m, 5 % corresponds to a disparity error of roughly 0.4 pixels out of 7.5, a
            // looser bound than for rendered depth.
            EXPECT_NEAR(distance, expected.norm(), 0.05 * expected.norm()) << x << ", " << y;
            Eigen::Vector3d point;
            // Where the distance is known, both point queries must answer too; the three may not
            // disagree on which pixels have depth.
            ASSERT_GT(depth.getPoint(pixel, point), 0.0f);
            EXPECT_LT((point - expected).norm(), 0.05 * expected.norm());
            Eigen::Vector3f atPixel;
            ASSERT_GT(depth.getPointAtPixel(x, y, atPixel), 0.0f);
            EXPECT_LT((atPixel.cast<double>() - expected).norm(), 0.05 * expected.norm());
        }
    }
    // The grid has 25 * 23 = 575 pixels, so more than 402 must have depth. This keeps the test
    // from passing on skipped pixels.
    EXPECT_GT(valid, checked * 7 / 10);
    const std::shared_ptr<util::PointCloud> cloud = depth.getPointCloud();
    ASSERT_GT(cloud->points.size(), 100u);
    std::size_t onPlane = 0;
    for (const Eigen::Vector3f &p : cloud->points) {
        // Adds the comparison's 0 or 1, counting the points near the plane. Some stray matches are
        // tolerated, up to a tenth of the cloud.
        onPlane += std::abs((p.cast<double>() - plane.origin).dot(plane.normal())) < 0.1;
    }
    EXPECT_GT(onPlane, cloud->points.size() * 9 / 10);
}

// The factory attaches a disparity depth frame to the first frame of a
// rectified pair, and the disparity answers its queries.
TEST_F(DepthFrame, StereoDepthFromRectifiedPair) {
    StereoPair pair(colour, plane);
    tracker::FrameSet &frames = pair.frames;
    auto factory = tracker::DepthFrameFactory::create(parameters);
    pair.configure(parameters);
    factory->addStereoDepth({frames.frames[0].get(), frames.frames[1].get()});
    const std::shared_ptr<tracker::DepthFrame> depth = frames.frames[0]->depthFrame;
    ASSERT_TRUE(depth);
    EXPECT_FALSE(frames.frames[1]->depthFrame);
    EXPECT_TRUE(depth->hasDepth());
    // The disparity is turned into points by the matrix, so there is no raw depth unit to convert.
    EXPECT_EQ(depth->getDepthScale(), 1.0);
    EXPECT_EQ(depth->getColorCamera(), colour);
    expectStereoDepthOnThePlane(*depth, [this](const Eigen::Vector2d &p) { return truth(p); }, plane);

    // Attached once: a second call keeps the depth frame.
    factory->addStereoDepth({frames.frames[0].get(), frames.frames[1].get()});
    EXPECT_EQ(frames.frames[0]->depthFrame, depth);

    // The disparity is made for the first pair's size.
    tracker::FrameSet larger;
    larger.resize(2);
    for (auto &frame : larger.frames) {
        frame->bitmap = util::Bitmap::createZeroed(DEPTH_FRAME_WIDTH * 2, DEPTH_FRAME_HEIGHT, 1,
                                                   util::Bitmap::DataType::UINT8);
    }
    // The non-zero matrix marks this pair as rectified too, so the size is what makes the call
    // fail.
    larger.frames[0]->disparityToPoint = pair.disparityToPoint;
    EXPECT_THROW(factory->addStereoDepth({larger.frames[0].get(), larger.frames[1].get()}),
                 std::runtime_error);
    EXPECT_FALSE(larger.frames[0]->depthFrame);
}

// Breaks one condition at a time and restores it before the next, so each refusal has a single
// cause. The factory must skip such input silently, without throwing.
TEST_F(DepthFrame, StereoDepthNeedsAColourPair) {
    StereoPair pair(colour, plane);
    tracker::FrameSet &frames = pair.frames;
    const Eigen::Matrix4d disparityToPoint = pair.disparityToPoint;
    auto factory = tracker::DepthFrameFactory::create(parameters);
    tracker::Frame &first = *frames.frames[0];
    tracker::Frame &second = *frames.frames[1];

    factory->addStereoDepth({&first});
    EXPECT_FALSE(first.depthFrame);

    second.setDepth(true);
    factory->addStereoDepth({&first, &second});
    EXPECT_FALSE(first.depthFrame);
    second.setDepth(false);

    const Bitmap secondImage = second.bitmap;
    second.bitmap.reset();
    factory->addStereoDepth({&first, &second});
    EXPECT_FALSE(first.depthFrame);
    second.bitmap = secondImage;

    // An existing depth frame is kept even though it is empty: the factory looks at whether one is
    // attached, not at whether it has depth.
    const std::shared_ptr<tracker::DepthFrame> held = tracker::DepthFrame::create(parameters);
    first.depthFrame = held;
    factory->addStereoDepth({&first, &second});
    EXPECT_EQ(first.depthFrame, held);
    EXPECT_FALSE(held->hasDepth());
}

// A pair as cameras deliver it (the second camera turned by a few degrees,
// no disparity matrix): the factory rectifies copies of both images itself,
// and the depth frame still answers at the first camera's own pixels, in
// its own coordinates.
TEST_F(DepthFrame, StereoDepthOfAnUnrectifiedPair) {
    parameters.tracker.useStereo = true;
    StereoPair pair(colour, plane, Eigen::Vector3d(0.01, -0.04, 0.02));
    tracker::FrameSet &frames = pair.frames;
    // A zero matrix tells the factory that the pair is not rectified and that it has to do this
    // itself.
    frames.frames[0]->disparityToPoint.setZero();
    pair.configure(parameters);
    auto factory = tracker::DepthFrameFactory::create(parameters);
    factory->addStereoDepth({frames.frames[0].get(), frames.frames[1].get()});
    const std::shared_ptr<tracker::DepthFrame> depth = frames.frames[0]->depthFrame;
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->getColorCamera(), colour);
    expectStereoDepthOnThePlane(*depth, [this](const Eigen::Vector2d &p) { return truth(p); }, plane);

    // Two cameras in one place cannot be rectified: no depth, one warning.
    StereoPair same(colour, plane);
    same.frames.frames[0]->disparityToPoint.setZero();
    // Must come before configure, which hands the extrinsics to the frames. Equal poses leave a
    // baseline of zero.
    same.imuToCamera1 = same.imuToCamera0;
    same.configure(parameters);
    auto refusing = tracker::DepthFrameFactory::create(parameters);
    testing::internal::CaptureStderr();
    // Two calls but one expected message: the factory must remember that rectification failed and
    // not repeat the warning with each frame set.
    for (int k = 0; k < 2; ++k) {
        refusing->addStereoDepth({same.frames.frames[0].get(), same.frames.frames[1].get()});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: no stereo depth: Stereo rectifier requires non-zero translation between cameras.\n");
    EXPECT_FALSE(same.frames.frames[0]->depthFrame);
}

} // namespace
