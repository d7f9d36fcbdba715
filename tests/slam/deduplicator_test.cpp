// Merging duplicate map points.

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/types.hpp>

#include "config/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "tests/slam/map/map_fixtures.hpp"

namespace {

using slam::Map;

// The kept id goes into queryIdx and the dropped id into trainIdx, so swapping the arguments would
// reverse which point survives.
cv::DMatch merge(int keep, int drop) { return cv::DMatch(keep, drop, 0.0f); }

// Each test gets its own fixture object, so the map starts afresh with key frames 1 to 4 and no
// test sees another's merges. This class hides the class under test inside the namespace, hence
// the slam:: qualifier on the member below.
class Deduplicator : public ::testing::Test {
protected:
    void SetUp() override { test::addChain(*map, {1, 2, 3, 4}); }

    // Derives the added measurement from depth so that an observation can be recognised after a
    // merge: depth 3 gives {1, 3, -3}. The result is a reference into the map, which lets a caller
    // set further fields.
    slam::MapPointObservation &observe(int keyFrameId, int mapPointId, float depth) {
        slam::MapPointObservation &observation = test::observe(*map, keyFrameId, mapPointId);
        observation.depth = depth;
        observation.measurements.push_back({1, depth, -depth});
        return observation;
    }

    std::unique_ptr<Map> map = Map::create();
    std::unique_ptr<slam::Deduplicator> deduplicator =
        slam::Deduplicator::create(odometry::ParametersSlam{});
};

TEST_F(Deduplicator, EmptyPairListChangesNothing) {
    observe(1, 10, 1.0f);
    observe(2, 11, 2.0f);
    deduplicator->mergeMapPoints(*map, {});
    EXPECT_EQ(map->mapPointCount(), 2u);
}

TEST_F(Deduplicator, DroppedObservationsMoveToTheKeptPoint) {
    observe(1, 10, 1.0f);
    observe(2, 10, 1.5f);
    observe(2, 20, 2.0f).hasMeasuredDepth = true;
    observe(3, 20, 3.0f);
    map->addMapPointDescriptor(20, {}, std::vector<std::uint8_t>(32, 1).data(), 32);

    deduplicator->mergeMapPoints(*map, {merge(10, 20)});
    EXPECT_FALSE(map->hasMapPoint(20));
    // Point 20 was given a descriptor above, so this throw shows that its descriptors went along
    // with the point.
    EXPECT_THROW(map->hasMapPointDescriptors(20), std::out_of_range);
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 2, 3}));
    // Key frame 2 saw both: its observation of the kept point is unchanged.
    EXPECT_EQ(map->observation(2, 10).depth, 1.5f);
    // Only the observation of point 20 had this flag set, so a true value here would mean the two
    // observations had been blended.
    EXPECT_FALSE(map->observation(2, 10).hasMeasuredDepth);
    EXPECT_EQ(map->keyFrameMapPointIds(2), std::vector<int>{10});
    // Key frame 3's observation came along whole.
    const slam::MapPointObservation &moved = map->observation(3, 10);
    EXPECT_EQ(moved.mapPointId, 10);
    EXPECT_EQ(moved.depth, 3.0f);
    ASSERT_EQ(moved.measurements.size(), 2u);
    EXPECT_EQ(moved.measurements[1].cameraIndex, 1);
    EXPECT_EQ(moved.measurements[1].y, -3.0f);
}

// Point 30 has to outlive the first pair. If it were removed straight after merging into 10, the
// second pair would find no observers to hand to 11.
TEST_F(Deduplicator, ADroppedPointNamedTwiceFeedsEveryKeptPoint) {
    observe(1, 10, 1.0f);
    observe(2, 11, 1.0f);
    observe(3, 30, 3.0f);
    observe(4, 30, 4.0f);
    deduplicator->mergeMapPoints(*map, {merge(10, 30), merge(11, 30)});
    EXPECT_FALSE(map->hasMapPoint(30));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(map->sortedObservingKeyFrames(11), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(map->observation(4, 11).depth, 4.0f);
}

TEST_F(Deduplicator, EveryKeptPointGathersTheObserversOfItsPair) {
    observe(1, 10, 1.0f);
    observe(2, 10, 1.0f);
    observe(2, 20, 1.0f);
    observe(3, 20, 1.0f);
    observe(1, 11, 1.0f);
    observe(4, 21, 1.0f);
    observe(3, 12, 1.0f);
    deduplicator->mergeMapPoints(*map, {merge(10, 20), merge(11, 21)});
    EXPECT_EQ(map->sortedObservingKeyFrames(10), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(map->sortedObservingKeyFrames(11), (std::vector<int>{1, 4}));
    // Point 12 is in no pair, yet shares key frame 3 with dropped point 20, so it must come
    // through untouched.
    EXPECT_EQ(map->sortedObservingKeyFrames(12), std::vector<int>{3});
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_FALSE(map->hasMapPoint(21));
    // A moved observation must also have its stored id rewritten: key frame 3's observation, once
    // of 20, must now say 10.
    for (const int keyFrame : {1, 2, 3, 4}) {
        for (const int point : map->keyFrameMapPointIds(keyFrame)) {
            EXPECT_EQ(map->observation(keyFrame, point).mapPointId, point);
        }
    }
}

TEST_F(Deduplicator, UnknownKeptPointThrowsAndRemovesNothing) {
    observe(1, 10, 1.0f);
    observe(2, 20, 1.0f);
    observe(3, 30, 1.0f);
    EXPECT_THROW(deduplicator->mergeMapPoints(*map, {merge(10, 20), merge(99, 30)}),
                 std::out_of_range);
    // The first pair was applied; nothing was removed.
    EXPECT_TRUE(map->hasMapPoint(20));
    // Key frame 2 saw only point 20 at first, so this observation comes from the first pair and is
    // not rolled back by the throw.
    EXPECT_TRUE(map->hasObservation(2, 10));
    // An unknown dropped id throws as well, even when the kept point exists.
    EXPECT_THROW(deduplicator->mergeMapPoints(*map, {merge(10, 99)}), std::out_of_range);
}

TEST_F(Deduplicator, APointIsNeverMergedIntoItself) {
    observe(1, 10, 1.0f);
    // Handled like an ordinary pair, this would remove point 10 as the dropped side.
    deduplicator->mergeMapPoints(*map, {merge(10, 10)});
    EXPECT_TRUE(map->hasMapPoint(10));
    EXPECT_TRUE(map->hasObservation(1, 10));
}

} // namespace
