// The point-cloud handler's feature points, the projection of points into a
// frame set's cameras and pixel colours.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "tests/odometry/session_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"

namespace {

// A level filter at the origin (camera 0 is the IMU) with one track whose
// stereo point is known in the current frame.
struct FeatureScene {
    // Declared first because members initialise in declaration order, and the filter, the store
    // and the builder below are all constructed from it.
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
    odometry::EKFStateIndex store{parameters};
    test::FrameSetBuilder builder{parameters, test::smallStereoViews()};
    std::shared_ptr<tracker::FrameSet> frameSet;
    // Raw pointers filled from frameSet, which the scene holds alongside them so that the frames
    // outlive their use in a test.
    std::vector<const tracker::Frame *> frames;
    std::unique_ptr<odometry::EKFVioAdapter> vio;
    // In metres in front of camera 0; the stored observation, the feature pixel and the expected
    // results all derive from this one point.
    const Eigen::Vector3d point{0.2, -0.1, 2.0};

    FeatureScene() {
        ekf->setTime(0.0);
        // The quaternion (1, 0, 0, 0) is the identity, scalar first, so the point has the same
        // coordinates in the world as in camera 0 and results compare with it directly.
        ekf->initializeAtRest(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
        // The key is the track id: features with id 7 find this observation, while any other id
        // has no point.
        odometry::FrameObservation &observation = store.frameEntries()[0].observations[7];
        observation.cameraIndices = {0, 1};
        // Stored as normalised image coordinates and inverse depth: (0.2, -0.1, 2.0) becomes (0.1,
        // -0.05, 0.5).
        observation.depthPoint = Eigen::Vector3d(point.x() / point.z(), point.y() / point.z(),
                                                 1.0 / point.z());
        frameSet = builder.make({test::texturedImage(32, 24, 1), test::texturedImage(32, 24, 2)});
        frameSet->getVioFrames(frames);
        vio = odometry::EKFVioAdapter::create(*ekf, store);
    }

    tracker::Feature feature(int id, int camera) const {
        tracker::Feature f;
        f.id = id;
        f.cameraIndex = camera;
        f.status = tracker::Feature::STATUS_TRACKED;
        // The point's projection into camera 0 with focal length 30 and the centre of a 32 x 24
        // image, (15.5, 11.5): 15.5 + 3 = 18.5 and 11.5 - 1.5 = 10.
        f.pixel = {15.5f + 30.0f * 0.1f, 11.5f - 30.0f * 0.05f};
        return f;
    }
};

TEST(PointCloudHandler, FeaturePointsOfTracksWithKnownPoints) {
    FeatureScene scene;
    auto handler = odometry::PointCloudHandler::create(scene.parameters);
    // Shares track 7, whose point is known, so a missing point cannot be what keeps it out.
    tracker::Feature lost = scene.feature(7, 1);
    lost.status = tracker::Feature::STATUS_LOST;
    const std::vector<tracker::Feature> features = {scene.feature(7, 0), scene.feature(8, 0),
                                                    lost};
    // Starts with a stale entry: the handler must replace the list's contents, as appending would
    // give two points.
    std::vector<odometry::PointFeature> points = {odometry::PointFeature()};
    handler->buildFeaturePointCloud(*scene.vio, scene.frames, features, *scene.frameSet, points);
    // Track 8 has no point, the lost view is not a tracked feature.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].id, 7);
    EXPECT_EQ(points[0].status, 1);
    EXPECT_EQ(points[0].pixel, Eigen::Vector2f(18.5f, 10.0f));
    // Recovered from the inverse depth form: 0.1 / 0.5 = 0.2, -0.05 / 0.5 = -0.1 and 1 / 0.5 = 2.
    EXPECT_TRUE(points[0].position.isApprox(scene.point, 1e-9)) << points[0].position.transpose();
}

TEST(PointCloudHandler, ProjectionListsStayAlignedWithThePoints) {
    FeatureScene scene;
    const std::vector<Eigen::Vector3d> points = {scene.point, Eigen::Vector3d(0.0, 0.0, -3.0)};
    // Deliberately the wrong size: the call must resize it to one list per frame, two here.
    std::vector<std::vector<Eigen::Vector2f>> pixels(5);
    odometry::projectPointsIntoFrames(*scene.vio, scene.frames, points, pixels);
    ASSERT_EQ(pixels.size(), 2u);
    for (const auto &list : pixels) {
        ASSERT_EQ(list.size(), 2u);
        // Behind the cameras.
        EXPECT_EQ(list[1], Eigen::Vector2f(-1.0f, -1.0f));
    }
    // The 0.1 m baseline at 2 m depth shifts the second view by 30 * 0.1 / 2 = 1.5 pixels, from
    // 18.5 to 17.
    EXPECT_TRUE(pixels[0][0].isApprox(Eigen::Vector2f(18.5f, 10.0f), 1e-5f));
    // The second camera sits 10 cm to the right.
    EXPECT_TRUE(pixels[1][0].isApprox(Eigen::Vector2f(17.0f, 10.0f), 1e-5f));
}

TEST(PointCloudHandler, SampledColours) {
    auto grey = util::Bitmap::createZeroed(4, 3, 1, util::Bitmap::DataType::UINT8);
    // The matrix is indexed by row, then column, whereas the sampler takes x, then y: (1, 2) here
    // is x = 2, y = 1 there.
    grey->asMat().at<std::uint8_t>(1, 2) = 77;
    odometry::SampledColor c = odometry::sampleImageColor(*grey, 2, 1, false);
    EXPECT_EQ(c.channels, 1);
    // A grey value is repeated in all three bytes.
    EXPECT_EQ(c.bytes, (std::array<std::uint8_t, 3>{77, 77, 77}));
    // Outside: no colour.
    for (const auto &[x, y] : {std::pair{4, 0}, std::pair{0, 3}, std::pair{-1, 0}}) {
        c = odometry::sampleImageColor(*grey, x, y, false);
        // The zero channel count is what tells an outside position from a black pixel, whose bytes
        // are zero too.
        EXPECT_EQ(c.channels, 0);
        EXPECT_EQ(c.bytes, (std::array<std::uint8_t, 3>{0, 0, 0}));
    }

    auto rgba = util::Bitmap::createZeroed(2, 2, 4, util::Bitmap::DataType::UINT8);
    rgba->asMat().at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 2, 3, 4);
    // With the last argument true the first and third channels swap, so 1, 2, 3 reads back as 3,
    // 2, 1; the fourth channel counts in channels but has no byte.
    c = odometry::sampleImageColor(*rgba, 1, 0, true);
    EXPECT_EQ(c.channels, 4);
    EXPECT_EQ(c.bytes, (std::array<std::uint8_t, 3>{3, 2, 1}));

    auto twoChannels = util::Bitmap::createZeroed(2, 2, 2, util::Bitmap::DataType::UINT8);
    // Pixel (0, 0) lies inside the bitmap, so only the channel count can cause the exception.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { odometry::sampleImageColor(*twoChannels, 0, 0, false); }),
              "Tervalo error: invalid number of channels");
}

TEST(PointCloudHandler, FeatureDepthsStayWithoutTheSettings) {
    FeatureScene scene;
    auto handler = odometry::PointCloudHandler::create(scene.parameters);
    std::vector<tracker::Feature> features = {scene.feature(7, 0)};
    handler->attachFeatureDepths(*scene.frameSet, scene.frames, features);
    // The scene's feature() never sets a depth, so -1 is the value of a feature without one.
    EXPECT_EQ(features[0].depth, -1.0f);
}

} // namespace
