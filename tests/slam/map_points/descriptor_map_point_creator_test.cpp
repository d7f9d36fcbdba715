// The descriptor map-point creator over rendered images: monocular
// triangulation between key frames, then local-map search in the next one.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_point_creator.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "util/se3.hpp"

namespace {

// A textured wall 3 m in front of a camera walking sideways 0.3 m per key frame.
class MapPointCreatorsFromImages : public ::testing::Test {
protected:
    // The builder uses parameters, which is declared earlier and so is already constructed.
    // Calling view() here is fine because it is static.
    MapPointCreatorsFromImages() : plane(test::makePlaneScene(5, 3.0)), builder(parameters, {view(0)}) {}

    static test::PinholeView view(int k) {
        test::PinholeView v;
        // Camera k stands at x = +0.3 k, so the world-to-camera shift is negative: for k = 2 a
        // world point at x = 0.6 moves to x = 0.
        v.worldToCamera = test::translationMatrix(-0.3 * k, 0.0, 0.0);
        return v;
    }

    // Call with k = 1, 2, 3 in turn, because each key frame after the first looks up k - 1 in the
    // map.
    slam::KeyFrame &addKeyFrame(int k) {
        frameSets.push_back(builder.make({test::renderPlaneScene(plane, view(k))}, 0.5 * k, k));
        // The creator and the camera model need a frame set and a built camera, so they are set up
        // on the first call and then kept. The creator gets the address of the fixture's id
        // counter.
        if (!creator) {
            map->addCamera(0).model = slam::Camera::createModel(parameters.slam, builder.cameras[0]);
            creator = slam::MapPointCreator::create(&nextMapPointId, *frameSets[0], parameters, nullptr);
        }
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.pose = util::SE3::fromMatrix(view(k).worldToCamera.inverse());
        slam::MapPointCreator::Request request;
        request.previous = k > 1 ? &map->keyFrame(k - 1, false) : nullptr;
        request.frameSet = frameSets.back().get();
        request.focalLength = 200.0f;
        // Maps coordinates of the previous key frame into the current one. From k = 1 to k = 2 the
        // camera moves by +0.3, so the translation is -0.3 in x.
        if (request.previous) request.relativeMotion = keyFrame.pose.inverse() * request.previous->pose;
        creator->createMapPoints(*map, keyFrame, request, trackToMapPoint, mapPointToTrack);
        return keyFrame;
    }

    odometry::Parameters parameters;
    test::TexturedPlane plane;
    test::FrameSetBuilder builder;
    std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapPointCreator> creator;
    unsigned nextMapPointId = 1;
    slam::MapPointCreator::TrackMap trackToMapPoint, mapPointToTrack;
};

TEST_F(MapPointCreatorsFromImages, TriangulatesBetweenKeyFramesAndFindsTheLocalMapAgain) {
    addKeyFrame(1);
    // One view gives no baseline, so nothing can be triangulated yet, but its key points are
    // stored for matching with the next key frame.
    EXPECT_EQ(map->mapPointCount(), 0u);
    const std::size_t detected = map->keyFrameDescriptors(1).getCamera(0).size();
    EXPECT_GT(detected, 100u);

    addKeyFrame(2);
    const std::size_t triangulated = map->mapPointCount();
    EXPECT_GT(triangulated, 50u);
    int onWall = 0;
    for (const auto &[id, point] : map->mapPoints()) {
        // Adds 1 for a point within 15 cm of the wall; the check after the loop tolerates about
        // one point in ten outside that band.
        onWall += std::abs(point.position.z() - 3.0) < 0.15;
        EXPECT_TRUE(map->hasObservation(1, id) && map->hasObservation(2, id));
    }
    EXPECT_GT(onWall, int(triangulated * 9 / 10));

    // Key frame 3 sees the same points again by reprojection; the key points
    // it matched leave its store.
    addKeyFrame(3);
    int seenAgain = 0;
    for (const auto &[id, point] : map->mapPoints()) {
        if (map->hasObservation(1, id) && map->hasObservation(3, id)) ++seenAgain;
    }
    EXPECT_GT(seenAgain, int(triangulated / 3));
    int bySearch = 0;
    for (const slam::MapPointObservation &observation : map->keyFrameObservations(3)) {
        bySearch += observation.depth < 0.0f;  // triangulation gives depths, the search does not
    }
    EXPECT_GT(bySearch, 0);
    auto descriptors = slam::Descriptors::create(parameters);
    // Detects afresh on the same rendered image to learn how many key points key frame 3 started
    // with.
    auto detector = descriptors->createDetector(320, 240, int(parameters.slam.slamMaxFeatures), 0.0f, parameters);
    slam::CameraDescriptors detectedInThree;
    detector->detectAndCompute(test::renderPlaneScene(plane, view(3)), detectedInThree, nullptr);
    // Each match by search removes one key point from the store, while triangulated ones stay. If
    // 300 were detected and 120 found by search, 180 must remain.
    EXPECT_EQ(map->keyFrameDescriptors(3).getCamera(0).size() + std::size_t(bySearch), detectedInThree.size());
}

} // namespace
