// The VIO map-point matcher: odometry tracks' map points take the descriptors
// of the nearest free key point.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "slam/map_points/vio_map_point_matcher.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"
#include "tests/support/frame_set_builder.hpp"

namespace {

class MapPointCreators : public ::testing::Test, public test::DescriptorScene {
protected:
    MapPointCreators() : builder(parameters, {test::PinholeView{640, 480, 400.0, 400.0, 320.0, 240.0}}) {
        frameSet = builder.make({cv::Mat::zeros(480, 640, CV_8UC1)}, 0.0, 0);
        keyFrame = &addKeyFrame(1, at(1.0, 2.0, 0.0));
        parameters.slam.vioMapPointMatchRadius = 3.0f;
    }

    // A key point with one descriptor of the given pyramid level whose first byte is `tag`.
    void keyPoint(float x, float y, int level, std::uint8_t tag) {
        store.addKeyPoint({x, y});
        std::uint8_t bytes[32] = {};
        bytes[0] = tag;
        store.addDescriptor(bytes, sizeof(bytes), level, 0);
    }

    // Track t observed at (x, y) in camera 0 with a depth, whose map point
    // (id 50 + t, at `position`) the key frame observes.
    slam::TrackObservation track(int t, float x, float y, const Eigen::Vector3d &position) {
        slam::TrackObservation observation;
        observation.id = t;
        observation.status = {{1, 0}};
        observation.pixel[0] = Eigen::Vector2f(x, y);
        observation.depth = 2.0f;
        const int id = 50 + t;
        map->addMapPoint(id).position = position;
        map->addObservation(keyFrame->id, id).depth = 2.0f;
        trackToMapPoint[t] = id;
        return observation;
    }

    std::vector<std::uint8_t> tagsOf(int mapPointId) const {
        std::vector<std::uint8_t> tags;
        for (const slam::DescriptorObservationView &o : map->mapPointDescriptors(mapPointId)) {
            tags.push_back(o.descriptor()[0]);
        }
        return tags;
    }

    int match(bool twoCameras, const std::vector<slam::TrackObservation> &tracks) {
        auto matcher = slam::VioMapPointMatcher::create(twoCameras, parameters.slam);
        return matcher->matchVioMapPoints(*map, *frameSet, tracks, store, keyPointToMapPoint, *keyFrame,
                                          trackToMapPoint);
    }

    test::FrameSetBuilder builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    slam::KeyFrame *keyFrame = nullptr;
    slam::CameraDescriptors store;
    slam::VioMapPointMatcher::IdMap keyPointToMapPoint;
    slam::VioMapPointMatcher::IdMap trackToMapPoint;
};

TEST_F(MapPointCreators, VioMatcherIsOffByDefault) {
    parameters.slam = odometry::ParametersSlam();
    keyPoint(100.0f, 100.0f, 0, 1);
    const std::vector<slam::TrackObservation> tracks = {track(1, 100.0f, 100.0f, Eigen::Vector3d(1, 2, 3))};
    EXPECT_EQ(match(false, tracks), 0);
    EXPECT_TRUE(tagsOf(51).empty());
}

TEST_F(MapPointCreators, VioMatcherGivesTracksTheNearestFreeLevelZeroKeyPoint) {
    keyPoint(101.0f, 100.0f, 1, 1);  // nearest but detected above level 0
    keyPoint(102.0f, 100.0f, 0, 2);
    keyPoint(100.0f, 102.5f, 0, 3);
    keyPoint(300.0f, 300.0f, 0, 4);
    keyPoint(303.0f, 300.0f, 0, 5);  // exactly at the radius
    const Eigen::Vector3d position(1.0, 2.0, 4.0);
    std::vector<slam::TrackObservation> tracks = {track(1, 100.0f, 100.0f, position),
                                                  track(2, 100.0f, 100.0f, Eigen::Vector3d(0, 0, 1)),
                                                  track(3, 300.0f + 3.0f + 3.0f, 300.0f, Eigen::Vector3d(0, 1, 1))};
    // A track without depth or without a map point is skipped.
    slam::TrackObservation noDepth = tracks[0];
    noDepth.depth = -1.0f;
    slam::TrackObservation unknown = tracks[0];
    unknown.id = 77;
    tracks.insert(tracks.begin(), {noDepth, unknown});

    EXPECT_EQ(match(false, tracks), 2);
    // The first track takes key point 1; the second the next free one.
    EXPECT_EQ(tagsOf(51), std::vector<std::uint8_t>({2}));
    EXPECT_EQ(tagsOf(52), std::vector<std::uint8_t>({3}));
    EXPECT_TRUE(tagsOf(53).empty());
    // The observation's depth becomes the distance from the key frame's position.
    const float distance = float((position - keyFrame->pose.translation()).norm());
    EXPECT_FLOAT_EQ(map->observation(1, 51).depth, distance);
    const slam::DescriptorObservationView view = *map->mapPointDescriptors(51).begin();
    EXPECT_NEAR(view.key.logScale, std::log(distance / 400.0f), 1e-5);
    EXPECT_NEAR(view.key.direction[2], float((position - keyFrame->pose.translation()).normalized().z()), 1e-6);
}

TEST_F(MapPointCreators, VioMatcherMergesTheStereoDuplicateOfTheMatchedKeyPoint) {
    keyPoint(200.0f, 200.0f, 0, 9);
    keyPoint(100.0f, 100.0f, 0, 8);
    // The stereo triangulation made map point 90 from key point 1 and 91 from key point 0.
    for (int id : {90, 91}) {
        map->addMapPoint(id);
        map->addObservation(keyFrame->id, id);
        std::uint8_t bytes[32] = {};
        bytes[0] = std::uint8_t(id);
        map->addMapPointDescriptor(id, slam::DescriptorObservationKey(), bytes, sizeof(bytes));
    }
    keyPointToMapPoint = {{1, 90}, {0, 91}};
    const std::vector<slam::TrackObservation> tracks = {track(1, 100.5f, 100.0f, Eigen::Vector3d(1, 2, 3))};
    EXPECT_EQ(match(true, tracks), 1);
    EXPECT_FALSE(map->hasMapPoint(90));
    EXPECT_TRUE(map->hasMapPoint(91));
    EXPECT_EQ(tagsOf(51), std::vector<std::uint8_t>({90}));
}

} // namespace
