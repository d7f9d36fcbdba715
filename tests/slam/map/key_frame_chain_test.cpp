// Key frames in the map: the latest key frame, removal with relinking of the
// odometry chain, merged links and loop closures.

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "tests/slam/map/map_fixtures.hpp"

namespace {

using slam::Map;
using LinkKeys = std::vector<std::pair<int, int>>;

// Lists stored key frames only; the latest one shows up here after it is committed. Comparing with
// a vector also checks the ascending order of the ids.
std::vector<int> keyFrameIds(const Map &map) {
    std::vector<int> ids;
    for (const auto &[id, keyFrame] : map.keyFrames()) ids.push_back(id);
    return ids;
}

// Keys keep their direction, so (1, 2) and (2, 1) are two links. They come out sorted by the first
// id, then by the second.
LinkKeys linkKeys(const Map &map) {
    LinkKeys keys;
    for (const auto &[key, link] : map.links()) keys.push_back(key);
    return keys;
}

// The yaw matters for the merge tests: with rotations involved, composing two poses in the wrong
// order gives a different result, which pure translations would hide.
util::SE3 pose(double x, double y, double yaw) {
    return util::SE3::fromTranslationRotation(
        Eigen::Vector3d(x, y, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// gtest builds a new fixture for each test, so every test starts with its own empty map.
class SlamKeyFrameChain : public ::testing::Test {
protected:
    // Key frames 1-2-3 with links (1, 2) and (2, 3), each observing its own
    // map point and sharing map point 20.
    void buildLinkedChain() {
        test::addChain(*map, {1, 2, 3});
        test::addLink(*map, 1, 2, pose(1.0, 0.0, 0.1), 1.0f);
        test::addLink(*map, 2, 3, pose(0.0, 2.0, -0.3), 0.5f);
        // Points 11, 12 and 13 have one observer each and point 20 has three. Removing a key frame
        // should thus delete its own point and leave the shared one.
        for (const int id : {1, 2, 3}) {
            test::observe(*map, id, 10 + id);
            test::observe(*map, id, 20);
        }
    }

    std::unique_ptr<Map> map = Map::create();
};

TEST_F(SlamKeyFrameChain, RemovingAKeyFrameBetweenTwoLinksFailsWithTheMapUnchanged) {
    buildLinkedChain();
    // Key frame 2 is linked on both sides, and dropping it would lose the constraint between 1 and
    // 3. Plain removal refuses; mergeLinksAndRemoveKeyFrame is the way to take out such a key
    // frame.
    EXPECT_THROW(map->removeKeyFrame(2, false), std::runtime_error);
    // The refusal must come before any change: ids, links, the previous pointer and the
    // observations are all checked to be intact.
    EXPECT_EQ(keyFrameIds(*map), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(linkKeys(*map), (LinkKeys{{1, 2}, {2, 3}}));
    EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(2, false));
    EXPECT_TRUE(map->hasObservation(2, 12));
    EXPECT_EQ(map->mapPointObservationCount(20), 3u);
}

TEST_F(SlamKeyFrameChain, MergeComposesTheRelativePoseAndSumsWeights) {
    buildLinkedChain();
    // Copied by value, because the merge removes both links and a reference into them would
    // dangle.
    const util::SE3 first = map->link(1, 2).relativePose;
    const util::SE3 second = map->link(2, 3).relativePose;
    // One weight is made different to show that the sum is taken per element: 3 + 0.5 = 3.5 at
    // index 4, and 1 + 0.5 = 1.5 elsewhere.
    map->link(1, 2).weights[4] = 3.0f;

    slam::mergeLinksAndRemoveKeyFrame(1, 2, 3, *map);
    EXPECT_EQ(keyFrameIds(*map), (std::vector<int>{1, 3}));
    EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
    ASSERT_EQ(linkKeys(*map), (LinkKeys{{1, 3}}));
    const slam::KeyFrameLink &merged = map->link(1, 3);
    EXPECT_EQ(merged.kind, slam::KeyFrameLink::KIND_RELATIVE_POSE);
    // The earlier step stands on the right, since it is applied first: 1 to 2, then 2 to 3.
    EXPECT_TRUE(merged.getRelativePose().isApprox(second * first));
    for (std::size_t i = 0; i < merged.weights.size(); ++i) {
        EXPECT_EQ(merged.getInformation()[i], i == 4 ? 3.5f : 1.5f) << i;
    }
    // Key frame 2's own map point went with it; the shared one stays.
    EXPECT_FALSE(map->hasMapPoint(12));
    EXPECT_EQ(map->sortedObservingKeyFrames(20), (std::vector<int>{1, 3}));
}

TEST_F(SlamKeyFrameChain, MergeComposesPosesOfTheChain) {
    buildLinkedChain();
    // Links map the earlier body frame into the later one: later = earlier * link^-1.
    map->keyFrame(1, false).pose = pose(3.0, -1.0, 0.7);
    // Poses 2 and 3 are derived from the links, so the chain agrees with them exactly and any
    // difference after the merge comes from the merge itself.
    map->keyFrame(2, false).pose = map->keyFrame(1, false).pose * map->link(1, 2).relativePose.inverse();
    map->keyFrame(3, false).pose = map->keyFrame(2, false).pose * map->link(2, 3).relativePose.inverse();
    slam::mergeLinksAndRemoveKeyFrame(1, 2, 3, *map);
    // pose3 = pose1 * link12^-1 * link23^-1, which equals pose1 * (link23 * link12)^-1, so the
    // merged link alone must lead from key frame 1 to key frame 3.
    const util::SE3 predicted =
        map->keyFrame(1, false).pose * map->link(1, 3).relativePose.inverse();
    EXPECT_TRUE(predicted.isApprox(map->keyFrame(3, false).pose, 1e-12));
}

TEST_F(SlamKeyFrameChain, MergeWithoutBothLinksThrows) {
    buildLinkedChain();
    // Only the second link is missing, so the merge must notice this before it removes key frame
    // 2.
    map->removeLink(2, 3);
    EXPECT_THROW(slam::mergeLinksAndRemoveKeyFrame(1, 2, 3, *map), std::out_of_range);
    EXPECT_EQ(keyFrameIds(*map), (std::vector<int>{1, 2, 3}));
}

// Runs plain removal at each position of a three-frame chain. A key frame with a link on one side
// only may go: that link is dropped with it, no replacement is made, and the successor's previous
// pointer skips over the gap.
TEST_F(SlamKeyFrameChain, RemovalRelinksTheChain) {
    struct Case {
        const char *name;
        LinkKeys links;
        int removed;
        LinkKeys linksAfter;
        // Key frame after the removed one, and its expected previous (0: none).
        int successor;
        int successorPrevious;
    };
    // In the first case 2 goes together with link (2, 3), and 3 then follows 1 without a link. In
    // the third, 2 becomes the start of the chain, so its previous is null.
    const std::vector<Case> cases = {
        {"middle with only the later link", {{2, 3}}, 2, {}, 3, 1},
        {"middle with only the earlier link", {{1, 2}}, 2, {}, 3, 1},
        {"first of the chain", {{1, 2}, {2, 3}}, 1, {{2, 3}}, 2, 0},
        {"newest stored", {{1, 2}, {2, 3}}, 3, {{1, 2}}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a map of its own instead of the fixture's, so the removals do not add up.
        auto chain = Map::create();
        test::addChain(*chain, {1, 2, 3});
        for (const auto &[first, second] : c.links) test::addLink(*chain, first, second);
        chain->removeKeyFrame(c.removed, false);
        EXPECT_EQ(linkKeys(*chain), c.linksAfter);
        EXPECT_EQ(chain->findKeyFrame(c.removed, true), nullptr);
        // A successor of 0 marks the case where nothing follows the removed key frame, so there is
        // no pointer to check.
        if (c.successor) {
            const slam::KeyFrame *previous = chain->keyFrame(c.successor, false).previous;
            EXPECT_EQ(previous, c.successorPrevious ? &chain->keyFrame(c.successorPrevious, false)
                                                    : nullptr);
        }
    }
}

TEST_F(SlamKeyFrameChain, RemovingTheNewestStoredKeyFrameRelinksTheLatest) {
    test::addChain(*map, {1, 2});
    test::addLink(*map, 1, 2);
    slam::KeyFrame *latest = map->createLatestKeyFrame(3);
    // The latest key frame is kept apart from the stored ones that addChain connects, so the test
    // sets its previous pointer by hand.
    latest->previous = &map->keyFrame(2, false);
    test::addLink(*map, 2, 3);
    // Both links of 2 exist: the plain removal refuses.
    EXPECT_THROW(map->removeKeyFrame(2, false), std::runtime_error);

    // With (1, 2) gone, key frame 2 has a link on one side only and may be removed; link (2, 3)
    // goes with it.
    map->removeLink(1, 2);
    map->removeKeyFrame(2, false);
    // The latest key frame is relinked too, although it is not among the stored ones. Otherwise
    // its previous pointer would refer to a removed key frame.
    EXPECT_EQ(latest->previous, &map->keyFrame(1, false));
    EXPECT_TRUE(linkKeys(*map).empty());
}

TEST_F(SlamKeyFrameChain, OnlyTheKeyFrameThatFollowsIsRelinked) {
    test::addChain(*map, {1, 2, 3});
    // Key frame 3 starts a new chain.
    map->keyFrame(3, false).previous = nullptr;
    // Key frame 3 is next by id but does not name 2 as its previous. Relinking must go by that
    // pointer, or two separate chains would be joined.
    map->removeKeyFrame(2, false);
    EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);
}

TEST_F(SlamKeyFrameChain, RemovingTheLatestKeyFrameDropsItsLinkAndObservations) {
    test::addChain(*map, {1});
    test::observe(*map, 1, 10);
    slam::KeyFrame *latest = map->createLatestKeyFrame(2);
    latest->previous = &map->keyFrame(1, false);
    test::addLink(*map, 1, 2);
    test::observe(*map, 2, 10);
    // Point 11 is seen by the latest key frame alone and must vanish with it, while point 10 keeps
    // its observer 1.
    test::observe(*map, 2, 11);
    map->createKeyFrameMotion(2);

    // Passing true lets the removal reach the latest key frame.
    map->removeKeyFrame(2, true);
    EXPECT_EQ(map->latestKeyFrame(), nullptr);
    EXPECT_TRUE(linkKeys(*map).empty());
    EXPECT_FALSE(map->hasMapPoint(11));
    EXPECT_EQ(map->sortedObservingKeyFrames(10), std::vector<int>{1});
    EXPECT_FALSE(map->hasKeyFrameMotion(2));
    // Asking for the points of a removed key frame throws; it does not return an empty list.
    EXPECT_THROW(map->keyFrameMapPointIds(2), std::out_of_range);
}

TEST_F(SlamKeyFrameChain, CommitKeepsTheObservations) {
    slam::KeyFrame *latest = map->createLatestKeyFrame(5);
    latest->time = 2.5;
    const auto cloud = std::make_shared<util::PointCloud>();
    latest->frameData = cloud;
    test::observe(*map, 5, 10);
    // Until the commit, the latest key frame is neither counted nor listed, and a lookup finds it
    // only when asked to include it. Its observations can already be added, though.
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_TRUE(map->keyFrames().empty());
    EXPECT_EQ(map->findKeyFrame(5, false), nullptr);
    EXPECT_EQ(map->findKeyFrame(5, true), latest);

    // From here on the test uses the returned reference, since the latest slot is empty after the
    // commit.
    slam::KeyFrame &stored = map->commitLatestKeyFrame();
    EXPECT_EQ(map->latestKeyFrame(), nullptr);
    EXPECT_EQ(&map->keyFrame(5, false), &stored);
    EXPECT_EQ(stored.time, 2.5);
    EXPECT_EQ(stored.frameData, cloud);
    // Addresses are compared: the key frame's list and the lookup by ids must lead to the same
    // observation object, not to two equal ones.
    EXPECT_EQ(&*map->keyFrameObservations(5).begin(), &map->observation(5, 10));
}

TEST_F(SlamKeyFrameChain, KeyFrameLookups) {
    test::addChain(*map, {1, 2, 4});
    // A latest key frame with the id of a stored one shadows it only with includeLatest.
    slam::KeyFrame *latest = map->createLatestKeyFrame(4);
    EXPECT_EQ(&map->keyFrame(4, true), latest);
    EXPECT_NE(&map->keyFrame(4, false), latest);
    EXPECT_THROW(map->keyFrame(3, true), std::out_of_range);
    EXPECT_EQ(map->findKeyFrame(3, true), nullptr);

    std::vector<int> newestFirst;
    for (const auto &[id, keyFrame] : map->keyFramesNewestFirst()) newestFirst.push_back(id);
    EXPECT_EQ(newestFirst, (std::vector<int>{4, 2, 1}));

    map->setPreviousKeyFrame(4, 2);
    // The check is on the latest key frame because the stored 4 already follows 2 from addChain
    // and would prove nothing.
    EXPECT_EQ(latest->previous, &map->keyFrame(2, false));
}

TEST_F(SlamKeyFrameChain, LinksOrderAndKinds) {
    map->addLink(2, 1);
    map->addLink(1, 3);
    // A new link carries no payload, so its kind stays KIND_NONE until one of the setters runs.
    EXPECT_EQ(map->addLink(1, 2).kind, slam::KeyFrameLink::KIND_NONE);
    EXPECT_EQ(linkKeys(*map), (LinkKeys{{1, 2}, {1, 3}, {2, 1}}));
    // Removing a link that does not exist is allowed and changes nothing.
    map->removeLink(4, 5);
    map->removeLink(1, 3);
    EXPECT_FALSE(map->hasLink(1, 3));

    // Setting one kind leaves the other payloads as they were.
    slam::KeyFrameLink &link = map->link(1, 2);
    slam::KeyFrameLink::ImuFactor imu;
    imu.acceleration[2] = 9.8f;
    link.setImuFactor(imu);
    slam::KeyFrameLink::VioFactor vio;
    vio.offset[25] = 2.0;
    link.setVioFactor(vio);
    // The kind follows the last setter called, while the IMU values set before it can still be
    // read.
    EXPECT_EQ(link.kind, slam::KeyFrameLink::KIND_VIO_FACTOR);
    EXPECT_EQ(link.imuFactor().acceleration[2], 9.8f);
    EXPECT_EQ(link.vioFactor().offset[25], 2.0);

    slam::KeyFrameLink prepared;
    prepared.setRelativePose(pose(1.0, 1.0, 0.0), {});
    // Link (2, 1) has existed since the start of the test, so this also shows that addLink may be
    // called again for a key already present.
    map->addLink(2, 1).moveFrom(prepared);
    EXPECT_EQ(map->link(2, 1).kind, slam::KeyFrameLink::KIND_RELATIVE_POSE);
}

TEST_F(SlamKeyFrameChain, LoopClosuresGoWithEitherKeyFrame) {
    test::addChain(*map, {5, 7, 9});
    slam::LoopClosure &closure = map->addLoopClosure(5, 9);
    EXPECT_EQ(closure.keyFrameId, 5);
    EXPECT_EQ(closure.otherKeyFrameId, 9);
    EXPECT_EQ(closure.score, 1.0);
    map->addLoopClosure(5, 7);
    // loopClosure creates without writing the ids.
    EXPECT_EQ(map->loopClosure(9, 7).keyFrameId, 0);
    EXPECT_TRUE(map->hasLoopClosure(9, 7));
    EXPECT_FALSE(map->hasLoopClosure(7, 9));

    std::vector<int> others;
    for (const auto &[other, record] : map->loopClosures(5)) others.push_back(other);
    EXPECT_EQ(others, (std::vector<int>{7, 9}));

    // Key frame 9 is the second id in (5, 9) and the first in (9, 7). Both closures must go, while
    // (5, 7) does not involve it and stays.
    map->removeKeyFrame(9, false);
    EXPECT_FALSE(map->hasLoopClosure(5, 9));
    EXPECT_TRUE(map->hasLoopClosure(5, 7));
    EXPECT_TRUE(map->loopClosures(9).empty());
}

TEST_F(SlamKeyFrameChain, LandmarkSurvivesUntilItsLastKeyFrameGoes) {
    test::addChain(*map, {1, 2, 3});
    map->addLandmark(8);
    map->addLandmarkObservation(1, 8, 0);
    map->addLandmarkObservation(2, 8, 0);
    // Key frame 2 observes the landmark twice, with different last arguments, yet the count after
    // key frame 1 is removed is 1: it counts key frames, not single observations.
    map->addLandmarkObservation(2, 8, 1);

    map->removeKeyFrame(1, false);
    ASSERT_TRUE(map->hasLandmark(8));
    EXPECT_EQ(map->landmarkObservationCount(8), 1u);
    map->removeKeyFrame(2, false);
    // The last observing key frame takes the landmark with it, although key frame 3 is still in
    // the map.
    EXPECT_FALSE(map->hasLandmark(8));
    EXPECT_EQ(map->landmarkCount(), 0u);
}

} // namespace
