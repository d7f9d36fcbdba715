// Neighbourhood queries over the SLAM map and its consistency check.

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map_search.hpp"
#include "tests/slam/map/map_fixtures.hpp"

namespace {

using slam::Map;

// Builds a fresh four-frame map for each test, runs the queries of one MapSearch on it and
// compares the ids they return. The helpers collect ids in the order the callback delivers them,
// so the expected vectors pin the order as well as the content. Shared points decide the
// neighbours: key frames 1 and 2 share three, 2 and 3 share two, 1 and 3 share one, and 4 shares
// none. The consistency tests use the same search object on maps that are valid or have one
// deliberate break.
class MapSearch : public ::testing::Test {
protected:
    // Key frames 1-4 and map points:
    //   1: 10 11 12 13     2: 11 12 13 20     3: 13 20 30     4: 40
    void SetUp() override {
        test::addChain(*map, {1, 2, 3, 4});
        for (const int point : {10, 11, 12, 13}) test::observe(*map, 1, point);
        for (const int point : {11, 12, 13, 20}) test::observe(*map, 2, point);
        for (const int point : {13, 20, 30}) test::observe(*map, 3, point);
        test::observe(*map, 4, 40);
    }

    std::vector<int> neighbors(int keyFrameId, int minShared) {
        std::vector<int> ids;
        search->findNeighborKeyFrames(*map, map->keyFrame(keyFrameId, true),
                                      [&](int id) { ids.push_back(id); }, minShared);
        return ids;
    }

    std::vector<int> localMap(int keyFrameId, bool includeOwn, int minShared = 1) {
        std::vector<int> ids;
        search->findSecondNeighborMapPoints(*map, map->keyFrame(keyFrameId, true),
                                            [&](int id) { ids.push_back(id); }, includeOwn,
                                            minShared);
        return ids;
    }

    // With an identity rotation the centroid lands at position plus (0, 0, 1), so distances
    // between centroids equal distances between the positions passed in.
    void placeCloud(int keyFrameId, const Eigen::Vector3d &position) {
        slam::KeyFrame &keyFrame = map->keyFrame(keyFrameId, true);
        keyFrame.pose = util::SE3::fromTranslationRotation(position, Eigen::Quaterniond::Identity());
        keyFrame.frameData = std::make_shared<util::PointCloud>();
        keyFrame.frameData->centroid = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
    }

    std::unique_ptr<Map> map = Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
};

TEST_F(MapSearch, NeighborsByCovisibility) {
    EXPECT_EQ(neighbors(1, 1), (std::vector<int>{2, 3}));
    EXPECT_EQ(neighbors(1, 2), std::vector<int>{2});
    EXPECT_EQ(neighbors(3, 2), std::vector<int>{2});
    EXPECT_TRUE(neighbors(4, 1).empty());
    map->addKeyFrame(5);
    // Key frame 5 observes nothing, so even a threshold of 0 does not turn every other key frame
    // into a neighbour.
    EXPECT_TRUE(neighbors(5, 0).empty());
}

TEST_F(MapSearch, LocalMapReportsEachMapPointOnce) {
    // Neighbours of 3: key frames 1 and 2.
    EXPECT_EQ(localMap(3, false), (std::vector<int>{10, 11, 12}));
    // includeOwn keeps 13 and 20, which neighbours also see. Point 30 stays out because key frame
    // 3 alone observes it.
    EXPECT_EQ(localMap(3, true), (std::vector<int>{10, 11, 12, 13, 20}));
    // Key frame 1 shares only point 13 with 3, so a threshold of 2 leaves key frame 2 as the sole
    // source and drops 10.
    EXPECT_EQ(localMap(3, true, 2), (std::vector<int>{11, 12, 13, 20}));
    // Without neighbours nothing is reported, not even the key frame's own point 40.
    EXPECT_TRUE(localMap(4, true).empty());
}

TEST_F(MapSearch, TheLatestKeyFrameAddsNoMapPoints) {
    map->createLatestKeyFrame(5);
    test::observe(*map, 5, 40);
    test::observe(*map, 5, 50);
    // Key frame 4's neighbour is the latest key frame only.
    EXPECT_EQ(neighbors(4, 1), std::vector<int>{5});
    // Point 50 is new to key frame 4 and would appear here if the latest key frame contributed its
    // points.
    EXPECT_TRUE(localMap(4, false).empty());
    EXPECT_EQ(localMap(5, false), std::vector<int>{});
    // In the other direction key frame 4 does contribute: its point 40 is hidden as an own point
    // above and reported here.
    EXPECT_EQ(localMap(5, true), std::vector<int>{40});
}

TEST_F(MapSearch, FollowingKeyFrames) {
    EXPECT_TRUE(search->followingKeyFrames(*map, map->keyFrame(1, false), 0).empty());
    const auto following = search->followingKeyFrames(*map, map->keyFrame(1, false), 2);
    ASSERT_EQ(following.size(), 2u);
    EXPECT_EQ(following[0]->id, 2);
    EXPECT_EQ(following[1]->id, 3);
    // Key frame 4 ends the chain, so asking for five gives an empty result rather than an error.
    EXPECT_TRUE(search->followingKeyFrames(*map, map->keyFrame(4, false), 5).empty());
}

TEST_F(MapSearch, NearestKeyFrameByPointCloudCentroid) {
    placeCloud(1, Eigen::Vector3d::Zero());
    placeCloud(2, Eigen::Vector3d(2.0, 0.0, 0.0));
    placeCloud(3, Eigen::Vector3d(0.0, -1.0, 0.0));
    placeCloud(4, Eigen::Vector3d(0.0, 1.0, 0.0));
    const slam::KeyFrame &query = map->keyFrame(1, false);

    // Key frames 3 and 4 both lie at distance 1 from the query. The one listed first wins, as the
    // reversed list on the next line shows.
    EXPECT_EQ(search->nearestKeyFrame(*map, {2, 3, 4}, query, 3.0f)->id, 3);
    EXPECT_EQ(search->nearestKeyFrame(*map, {4, 3}, query, 3.0f)->id, 4);
    // The query is itself a candidate at distance 0 and must be skipped, otherwise it would always
    // win.
    EXPECT_EQ(search->nearestKeyFrame(*map, {1, 2}, query, 3.0f)->id, 2);
    // The radius is exclusive: key frame 3 at exactly 1.0 is not accepted.
    EXPECT_EQ(search->nearestKeyFrame(*map, {2, 3}, query, 1.0f), nullptr);
    EXPECT_EQ(search->nearestKeyFrame(*map, {2, 3}, query, 0.0f), nullptr);
    EXPECT_EQ(search->nearestKeyFrame(*map, {2, 3}, query, -1.0f), nullptr);
    EXPECT_EQ(search->nearestKeyFrame(*map, {}, query, 3.0f), nullptr);
    EXPECT_THROW(search->nearestKeyFrame(*map, {9}, query, 3.0f), std::out_of_range);

    // Key frames without clouds are passed over; a query without one finds nothing.
    map->keyFrame(3, false).frameData.reset();
    EXPECT_EQ(search->nearestKeyFrame(*map, {2, 3}, query, 3.0f)->id, 2);
    EXPECT_EQ(search->nearestKeyFrame(*map, {1, 2}, map->keyFrame(3, false), 3.0f), nullptr);
}

TEST_F(MapSearch, ConsistencyCheckPassesOnConsistentMaps) {
    const auto empty = Map::create();
    EXPECT_NO_THROW(search->fullConsistencyCheck(*empty));
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
    slam::KeyFrame *latest = map->createLatestKeyFrame(5);
    // A latest key frame is consistent only when linked to the newest regular one; the next test
    // breaks this link in two ways.
    latest->previous = &map->keyFrame(4, false);
    test::observe(*map, 5, 40);
    EXPECT_NO_THROW(search->fullConsistencyCheck(*map));
}

TEST_F(MapSearch, ConsistencyCheckFindsBrokenInvariants) {
    const std::vector<std::pair<const char *, std::function<void(Map &)>>> breaks = {
        {"chain skips a key frame",
         [](Map &m) { m.keyFrame(3, false).previous = &m.keyFrame(1, false); }},
        {"time runs backwards", [](Map &m) { m.keyFrame(3, false).time = 1.5; }},
        {"second chain start", [](Map &m) { m.keyFrame(3, false).previous = nullptr; }},
        {"map point listed twice", [](Map &m) { m.addObservation(2, 20); }},
        {"latest key frame not after the newest",
         [](Map &m) { m.createLatestKeyFrame(5)->previous = &m.keyFrame(2, false); }},
        {"latest key frame starting a chain", [](Map &m) { m.createLatestKeyFrame(5); }},
        {"wrong id", [](Map &m) { m.keyFrame(2, false).id = 7; }},
    };
    for (const auto &[name, breakMap] : breaks) {
        auto broken = Map::create();
        test::addChain(*broken, {1, 2, 3});
        test::observe(*broken, 1, 10);
        test::observe(*broken, 2, 20);
        ASSERT_NO_THROW(search->fullConsistencyCheck(*broken));
        // Each break gets its own map, checked just before, so the exception can only come from
        // this one change.
        breakMap(*broken);
        // A failed lookup throwing std::out_of_range would not pass here, since that type does not
        // derive from std::runtime_error.
        EXPECT_THROW(search->fullConsistencyCheck(*broken), std::runtime_error) << name;
    }
}

} // namespace
