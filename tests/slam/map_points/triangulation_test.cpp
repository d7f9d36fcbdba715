// Map points by triangulation: the weighted midpoint, monocular pairs of key
// frames through the epipolar search, and depth images.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "slam/map_points/triangulator.hpp"
#include "slam/map_points/weighted_midpoint.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "util/bitmap.hpp"

namespace {

// Checks three ways of placing map points: the bare two-ray midpoint, matching between two key
// frames, and reading a depth image. The fixture builds a first blank frame set and creates the
// triangulator from it, handing over a pointer to the shared id counter. Synthetic points or
// pixels with known positions are then fed in, and the resulting positions, observations and ids
// are compared with the geometry. Distances stored in observations run along the viewing ray,
// while depth images hold z-depth, so the tests convert between the two.
class Triangulation : public ::testing::Test, public test::DescriptorScene {
protected:
    Triangulation() : builder(parameters, {test::PinholeView{640, 480, 400.0, 400.0, 320.0, 240.0}}) {
        first = builder.make({cv::Mat::zeros(480, 640, CV_8UC1)}, 0.0, 0);
        triangulator = slam::Triangulator::create(*first, &nextMapPointId, parameters);
    }

    test::FrameSetBuilder builder;
    std::shared_ptr<tracker::FrameSet> first;
    std::unique_ptr<slam::Triangulator> triangulator;
};

TEST_F(Triangulation, WeightedMidpointCases) {
    // The other camera sits 0.5 m to the right of the reference camera.
    const Eigen::Vector3d t(0.5, 0.0, 0.0);
    struct Case {
        Eigen::Vector3d point;
        double minDistance, maxDistance;
        bool succeeds;
    };
    // The first point is about 3.01 from the reference camera and 3.02 from the other, so a
    // maximum of 2 or a minimum of 4 excludes it whichever camera the distance is measured from.
    const Case cases[] = {
        {{0.2, 0.1, 3.0}, 0.25, 1e6, true},
        {{-1.0, 0.4, 12.0}, 0.25, 1e6, true},
        // Outside the distance window.
        {{0.2, 0.1, 3.0}, 0.25, 2.0, false},
        {{0.2, 0.1, 3.0}, 4.0, 1e6, false},
    };
    for (const Case &c : cases) {
        const Eigen::Vector3d f0 = c.point.normalized();
        // With an identity rotation both rays share the reference axes, so subtracting the camera
        // offset is enough to get the second direction.
        const Eigen::Vector3d f1 = (c.point - t).normalized();
        // A marker value that no case produces, used to show that a failed call leaves the output
        // untouched.
        Eigen::Vector3d x = Eigen::Vector3d::Constant(7.0);
        ASSERT_EQ(slam::triangulateWeightedMidpoint(f0, f1, Eigen::Matrix3d::Identity(), t, c.minDistance,
                                                    c.maxDistance, x),
                  c.succeeds)
            << c.point.transpose();
        if (c.succeeds) {
            EXPECT_LT((x - c.point).norm(), 1e-9);
        } else {
            EXPECT_EQ(x, Eigen::Vector3d::Constant(7.0));
        }
    }
    // Rays that meet only behind both cameras.
    Eigen::Vector3d x;
    const Eigen::Vector3d behind(0.2, 0.1, -3.0);
    // Negating both directions makes the rays point forward while their lines still cross at z =
    // -3. The window from 0 to 1e100 is wide open, so the rejection comes from the crossing lying
    // behind the cameras and not from the distance limits.
    EXPECT_FALSE(slam::triangulateWeightedMidpoint(-behind.normalized(), -(behind - t).normalized(),
                                                   Eigen::Matrix3d::Identity(), t, 0.0, 1e100, x));
    // Parallel rays meet nowhere.
    EXPECT_FALSE(slam::triangulateWeightedMidpoint(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitZ(),
                                                   Eigen::Matrix3d::Identity(), t, 0.0, 1e100, x));
}

TEST_F(Triangulation, MonocularPairPlacesMatchedKeyPointsAndObservesThemInBothKeyFrames) {
    addPoints(120);
    const util::SE3 olderPose = at(0.0, 0.0, 0.0);
    const util::SE3 newPose = at(0.3, 0.05, 0.1, 0.05);
    addKeyFrame(1, olderPose);
    addKeyFrame(2, newPose);
    std::vector<int> olderIndex, newIndex;
    const slam::CameraDescriptors older = detect(olderPose, &olderIndex);
    const slam::CameraDescriptors current = detect(newPose, &newIndex);

    // The last argument takes older-camera coordinates into the new camera, so the order is
    // inverse new pose times older pose. The 400 is the focal length in pixels and enters the log
    // scale checked below.
    const int created = triangulator->triangulateMonocular(*map, map->camera(0), 400.0f, 1, 2, older, current,
                                                           newPose.inverse() * olderPose);
    // Nearly every point seen twice is found (a few fall outside the search cone or the image).
    EXPECT_GT(created, 100);
    EXPECT_EQ(int(map->mapPointCount()), created);
    for (const auto &[id, mapPoint] : map->mapPoints()) {
        // A map point does not record which scene point it came from, so the nearest one is found
        // by trying them all.
        double nearest = 1e9;
        for (const Eigen::Vector3d &p : points) nearest = std::min(nearest, (p - mapPoint.position).norm());
        EXPECT_LT(nearest, 2e-3) << id;
        ASSERT_TRUE(map->hasObservation(1, id));
        ASSERT_TRUE(map->hasObservation(2, id));
        const slam::MapPointObservation &observation = map->observation(2, id);
        // Depth is the full distance from the camera centre, not the z coordinate. It was computed
        // from the rays, hence no measured depth.
        EXPECT_NEAR(observation.depth, (newPose.inverse() * mapPoint.position).norm(), 1e-3);
        EXPECT_FALSE(observation.hasMeasuredDepth);
        EXPECT_NEAR(map->observation(1, id).depth, (olderPose.inverse() * mapPoint.position).norm(), 1e-3);
        // One descriptor with its viewing direction and log scale.
        ASSERT_EQ(map->mapPointDescriptors(id).size(), 1u);
        const slam::DescriptorObservationView view = *map->mapPointDescriptors(id).begin();
        EXPECT_NEAR(view.key.logScale, std::log(observation.depth / 400.0f), 1e-4);
    }
    // The counter starts at 100 and moves by one per created point, so rejected pairs leave no
    // gaps in the ids.
    EXPECT_EQ(nextMapPointId, 100u + unsigned(created));
}

TEST_F(Triangulation, MonocularPairWithoutBaselineOrOlderKeyFrame) {
    addPoints(40);
    const util::SE3 pose = at(0.1, 0.0, 0.0);
    addKeyFrame(1, pose);
    addKeyFrame(2, pose);
    const slam::CameraDescriptors store = detect(pose);
    // Both key frames share one pose and one set of key points, so each pair of rays coincides and
    // no depth can be derived.
    EXPECT_EQ(triangulator->triangulateMonocular(*map, map->camera(0), 400.0f, 1, 2, store, store, util::SE3()), 0);
    EXPECT_EQ(map->mapPointCount(), 0u);

    // A negative older id: the points are created but only the new key frame observes them.
    const util::SE3 newPose = at(0.4, 0.0, 0.0);
    addKeyFrame(3, newPose);
    // The views are now 0.3 apart, so triangulation works. The map was still empty before this
    // call, so the loop below sees just the points made here.
    const int created = triangulator->triangulateMonocular(*map, map->camera(0), 400.0f, -1, 3, store,
                                                           detect(newPose), newPose.inverse() * pose);
    EXPECT_GT(created, 30);
    for (const auto &[id, mapPoint] : map->mapPoints()) {
        EXPECT_EQ(map->mapPointObservationCount(id), 1u);
        EXPECT_TRUE(map->hasObservation(3, id));
    }
}

TEST_F(Triangulation, DepthImageGivesZDepthWithinTheDistanceLimits) {
    // The triangulator already exists, so this limit takes effect because the parameters are
    // consulted later, when the depth is used.
    parameters.odometry.maxTriangulationDistance = 5.0;
    // Raw value times 0.25 is the z-depth: 1 -> 0.25 (the minimum, dropped),
    // 8 -> 2.0, 20 -> 5.0 (the maximum, kept), 21 -> 5.25 (dropped), 0 -> none.
    const double scale = 0.25;
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::createZeroed(640, 480, 1, util::Bitmap::DataType::UINT16);
    struct Pixel {
        int x, y;
        std::uint16_t raw;
        bool kept;
    };
    const Pixel pixels[] = {{100, 100, 1, false}, {500, 80, 8, true}, {320, 240, 20, true},
                            {50, 400, 21, false}, {600, 420, 0, false}};
    slam::CameraDescriptors store;
    std::uint8_t bytes[32] = {};
    for (const Pixel &p : pixels) {
        // The matrix is addressed as row then column, so y comes first.
        depth->asMat().at<std::uint16_t>(p.y, p.x) = p.raw;
        // Key points are added in array order, so key point k belongs to pixels[k]; the lookups
        // below depend on this.
        store.addKeyPoint({float(p.x), float(p.y)});
        bytes[0] = std::uint8_t(p.raw);
        store.addDescriptor(bytes, sizeof(bytes), 0, 0);
    }
    std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
    // The same camera is given twice with an identity transform, so a depth pixel and an image
    // pixel with equal coordinates look along the same ray.
    depthFrame->reset(640, 480, scale, true, trackerCamera, trackerCamera, Eigen::Matrix4d::Identity());
    depthFrame->setDepthBitmap(depth);
    std::shared_ptr<tracker::FrameSet> frameSet = builder.make({cv::Mat::zeros(480, 640, CV_8UC1)}, 0.1, 1);

    const util::SE3 pose = at(1.0, 0.0, 0.0);
    slam::KeyFrame &keyFrame = addKeyFrame(1, pose);
    slam::CameraDescriptors remaining;
    std::vector<int> ids;
    slam::Triangulator::KeyPointMap keyPointToMapPoint;
    const int created = triangulator->triangulateStereoOrDepth(*map, *frameSet, map->camera(0), map->camera(0), 400.0f,
                                                               store, remaining, ids, keyPointToMapPoint, keyFrame,
                                                               depthFrame.get());
    ASSERT_EQ(created, 2);
    // Three of the five key points give no map point, and still none is handed on as remaining.
    EXPECT_EQ(remaining.size(), 0u);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(keyPointToMapPoint.at(1), ids[0]);
    EXPECT_EQ(keyPointToMapPoint.at(2), ids[1]);
    for (int k : {1, 2}) {
        const Pixel &p = pixels[k];
        const double z = p.raw * scale;
        // Undoes the pinhole projection. Pixel (500, 80) with z = 2 gives (180 / 400 * 2, -160 /
        // 400 * 2, 2) = (0.9, -0.8, 2), and the key frame's pose then shifts x to 1.9.
        const Eigen::Vector3d inCamera((p.x - 320.0) / 400.0 * z, (p.y - 240.0) / 400.0 * z, z);
        const int id = keyPointToMapPoint.at(k);
        EXPECT_LT((map->mapPoint(id).position - pose * inCamera).norm(), 1e-5);
        const slam::MapPointObservation &observation = map->observation(1, id);
        // The observation's depth is the distance along the ray.
        EXPECT_NEAR(observation.depth, inCamera.norm(), 1e-5);
        EXPECT_TRUE(observation.hasMeasuredDepth);
        ASSERT_EQ(observation.measurements.size(), 1u);
    }
}

} // namespace
