// Map culling: weak map points, descriptor records and the key-frame limit.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_culling.hpp"
#include "tests/slam/map/map_fixtures.hpp"

namespace {

// Builds small maps and checks which points and key frames are left after culling. Each test
// starts with an empty map and one culling object, and calls either cullKeyFrame on a single key
// frame or cullMap on the whole map. The result of cullMap tells whether a key frame was removed,
// not whether a point was: the second test loses point 20 and still expects false. The fixture
// declares parameters before culling because members initialise in that order, and the limit test
// changes it afterwards, so the culling object has to see later changes.
class MapCulling : public ::testing::Test {
protected:
    void describe(int mapPointId) {
        const std::vector<std::uint8_t> bytes(32, 7);
        map->addMapPointDescriptor(mapPointId, slam::DescriptorObservationKey{}, bytes.data(), bytes.size());
    }

    odometry::ParametersSlam parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapCulling> culling = slam::MapCulling::create(parameters);
};

TEST_F(MapCulling, PredecessorLosesOnlyItsUndescribedSingleViewPoints) {
    test::addChain(*map, {1, 2});
    test::observe(*map, 1, 10);           // single view, no descriptors: culled
    test::observe(*map, 1, 11);           // described: kept for now
    describe(11);
    test::observe(*map, 1, 12);           // seen twice: kept
    test::observe(*map, 2, 12);
    // Created first, so the last check shows that culling dropped the record and not that there
    // was none.
    map->createKeyFrameDescriptors(1);
    culling->cullKeyFrame(*map, map->keyFrame(1, false));
    EXPECT_FALSE(map->hasMapPoint(10));
    EXPECT_TRUE(map->hasMapPoint(11));
    EXPECT_TRUE(map->hasMapPoint(12));
    EXPECT_FALSE(map->hasKeyFrameDescriptors(1));
}

TEST_F(MapCulling, DescribedSingleViewPointsGoWhenTheirKeyFrameIsFourthNewest) {
    test::addChain(*map, {1, 2, 3});
    test::observe(*map, 1, 20);
    describe(20);
    test::observe(*map, 1, 21);
    describe(21);
    EXPECT_FALSE(culling->cullMap(*map)); // three key frames: nothing to cull
    EXPECT_TRUE(map->hasMapPoint(20));
    // A second observer by then keeps a point for good.
    test::observe(*map, 3, 21);
    test::addChain(*map, {4});
    // Key frame 4 was added in a chain of its own, so it is joined to 3 here.
    map->setPreviousKeyFrame(4, 3);
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_TRUE(map->hasMapPoint(21));
    EXPECT_EQ(map->keyFrameCount(), 4u);
}

TEST_F(MapCulling, KeyFrameLimitRemovesTheOldest) {
    struct Case {
        unsigned maximum;
        int keyFrames;
        bool removed;
    };
    // 200 of 200 stays, 201 drops to 200, and a maximum of 0 means no limit.
    for (const Case &c : {Case{200, 200, false}, Case{200, 201, true}, Case{0, 250, false}, Case{5, 6, true}}) {
        SCOPED_TRACE(testing::Message() << c.maximum << " " << c.keyFrames);
        parameters.slamMaxKeyFrames = c.maximum;
        map = slam::Map::create();
        for (int id = 1; id <= c.keyFrames; ++id) {
            test::addChain(*map, {id});
            if (id > 1) map->setPreviousKeyFrame(id, id - 1);
        }
        EXPECT_EQ(culling->cullMap(*map), c.removed);
        EXPECT_EQ(map->findKeyFrame(1, false) == nullptr, c.removed);
        EXPECT_EQ(map->keyFrameCount(), std::size_t(c.keyFrames - (c.removed ? 1 : 0)));
    }
}

} // namespace
