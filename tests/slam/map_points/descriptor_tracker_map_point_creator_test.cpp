// Map points from the descriptor tracker (camera-list mode).

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "slam/descriptor_tracker_map_point_creator.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

// Runs the descriptor-tracker creator on one blank 640x480 image per frame set and checks its
// return value, the map and the id counter. A frame set is built first, then a creator holding a
// pointer to the shared counter, then key frames are added and passed in one after another. The
// two id maps live in the fixture, so they carry over between calls within a test.
class MapPointCreatorsFromDescriptorTracks : public ::testing::Test, public test::DescriptorScene {
protected:
    std::shared_ptr<tracker::FrameSet> frameSet(bool orb) {
        // Set before the builder is constructed, because the builder takes its settings from these
        // parameters.
        parameters.tracker.orbFrameDescriptors = orb;
        builder = std::make_unique<test::FrameSetBuilder>(
            parameters, std::vector<test::PinholeView>{{640, 480, 400.0, 400.0, 320.0, 240.0}});
        return builder->make({cv::Mat::zeros(480, 640, CV_8UC1)}, 0.0, 0);
    }

    std::unique_ptr<test::FrameSetBuilder> builder;
    slam::DescriptorTrackerMapPointCreator::IdMap trackToMapPoint, mapPointToTrack;
};

TEST_F(MapPointCreatorsFromDescriptorTracks, FirstKeyFrameOnlyBuildsTheTracker) {
    const std::shared_ptr<tracker::FrameSet> frames = frameSet(true);
    ASSERT_EQ(frames->getCameraListMode(), 1);
    auto creator = slam::DescriptorTrackerMapPointCreator::create(&nextMapPointId, parameters, 0);
    slam::KeyFrame &keyFrame = addKeyFrame(1, at(0, 0, 0));
    EXPECT_EQ(creator->processSlamDescriptorTracker(*map, keyFrame, false, util::SE3(), trackToMapPoint,
                                                    mapPointToTrack, *frames),
              1u);
    EXPECT_EQ(map->mapPointCount(), 0u);
    // The counter still has its starting value, so a call that creates no point uses up no id.
    EXPECT_EQ(nextMapPointId, 100u);
    // Without descriptor features the tracker of the next key frame finds no tracks.
    slam::KeyFrame &next = addKeyFrame(2, at(0.2, 0, 0));
    // The pose maps first-camera coordinates into the second camera: the camera moved to x = 0.2,
    // so the old origin appears at x = -0.2.
    EXPECT_EQ(creator->processSlamDescriptorTracker(*map, next, true, at(-0.2, 0, 0), trackToMapPoint,
                                                    mapPointToTrack, *frames),
              1u);
    EXPECT_EQ(map->mapPointCount(), 0u);
}

TEST_F(MapPointCreatorsFromDescriptorTracks, FramesWithoutDescriptorKindAreRefused) {
    const std::shared_ptr<tracker::FrameSet> frames = frameSet(false);
    auto creator = slam::DescriptorTrackerMapPointCreator::create(&nextMapPointId, parameters, 0);
    slam::KeyFrame &keyFrame = addKeyFrame(1, at(0, 0, 0));
    EXPECT_THROW(creator->processSlamDescriptorTracker(*map, keyFrame, false, util::SE3(), trackToMapPoint,
                                                       mapPointToTrack, *frames),
                 std::runtime_error);
}

} // namespace
