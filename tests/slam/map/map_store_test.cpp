// The map store: map points with their two-way observation index and
// descriptor records, landmarks, side records, hasNaN and clear.

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/types.hpp>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tests/slam/map/map_fixtures.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "tracker/descriptors/descriptor_utils.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"

namespace {

using slam::Map;

std::vector<int> ids(const std::vector<int> &list) { return list; }

// Lists the ids in the order in which the map iterates, without sorting them, so a comparison with
// an ascending list checks that order too.
std::vector<int> mapPointIds(const Map &map) {
    std::vector<int> result;
    for (const auto &[id, point] : map.mapPoints()) result.push_back(id);
    return result;
}

// All 32 bytes are equal, so a check of any single byte tells which descriptor was stored.
std::array<std::uint8_t, 32> descriptor(std::uint8_t value) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(value);
    return bytes;
}

TEST(SlamMapStore, NewMapIsEmpty) {
    const auto map = Map::create();
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(map->cameraCount(), 0u);
    EXPECT_EQ(map->landmarkCount(), 0u);
    EXPECT_EQ(map->keyFrameImuStateCount(), 0u);
    EXPECT_EQ(map->latestKeyFrame(), nullptr);
    EXPECT_EQ(map->descriptorSize(), 0u);
    EXPECT_FALSE(map->hasNaN());
    EXPECT_FALSE(map->hasMarginalizationPrior());
    EXPECT_FALSE(map->isCalibrationOptimized());
    // Key frame 3 does not exist. Loop closures and constraints answer with an empty range in that
    // case, unlike the observation lists, which throw for an unknown key frame.
    EXPECT_TRUE(map->loopClosures(3).empty());
    EXPECT_TRUE(map->vioConstraints(3).empty());
}

TEST(SlamMapStore, RemovingTheLastObserverRemovesThePointAndItsDescriptors) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    test::observe(*map, 1, 7);
    test::observe(*map, 2, 7);
    map->addMapPointDescriptor(7, {}, descriptor(1).data(), 32);

    // Each removal has to update both sides of the index: the key frame's list of points and the
    // point's set of observers. Key frame 2 still holds point 7 here, so the point and its
    // descriptors survive.
    map->removeObservation(1, 7);
    ASSERT_TRUE(map->hasMapPoint(7));
    EXPECT_EQ(map->mapPointObservationCount(7), 1u);
    EXPECT_TRUE(map->keyFrameMapPointIds(1).empty());
    EXPECT_FALSE(map->hasObservation(1, 7));
    EXPECT_TRUE(map->hasMapPointDescriptors(7));

    map->removeObservation(2, 7);
    EXPECT_FALSE(map->hasMapPoint(7));
    EXPECT_FALSE(map->hasObservation(2, 7));
    // Once the point is gone, asking for its descriptors throws and does not return false, while
    // hasObservation above still answers false for the same id.
    EXPECT_THROW(map->hasMapPointDescriptors(7), std::out_of_range);
    EXPECT_THROW(map->observingKeyFrames(7), std::out_of_range);
}

TEST(SlamMapStore, RemovingKeyFrameObservationsRemovesOnlyItsOwnMapPoints) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    for (const int point : {10, 11, 12}) test::observe(*map, 1, point);
    test::observe(*map, 2, 11);
    test::observe(*map, 2, 13);

    // 10 and 12 have no other observer and leave the map. 11 is shared, so it stays and loses key
    // frame 1 from its observers; 13 belongs to key frame 2 and is not touched.
    map->removeKeyFrameObservations(1);
    EXPECT_TRUE(map->keyFrameMapPointIds(1).empty());
    EXPECT_EQ(mapPointIds(*map), (std::vector<int>{11, 13}));
    EXPECT_EQ(ids(map->sortedObservingKeyFrames(11)), std::vector<int>{2});
    EXPECT_EQ(map->keyFrameMapPointIds(2), (std::vector<int>{11, 13}));
}

TEST(SlamMapStore, RemovingMapPointsCleansEveryKeyFrameList) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    for (const int point : {10, 11, 12}) test::observe(*map, 1, point);
    // The order differs from that of key frame 1: there the removed points stand at both ends of
    // the list, here they are the first two. The clean-up has to find them by id in each list.
    for (const int point : {12, 10, 14}) test::observe(*map, 2, point);

    map->removeMapPoints(Map::IdSet{10, 12});
    EXPECT_EQ(map->keyFrameMapPointIds(1), std::vector<int>{11});
    EXPECT_EQ(map->keyFrameMapPointIds(2), std::vector<int>{14});
    EXPECT_FALSE(map->hasObservation(2, 12));
    EXPECT_EQ(mapPointIds(*map), (std::vector<int>{11, 14}));

    // An unknown id is refused before anything changes.
    EXPECT_THROW(map->removeMapPoints(Map::IdSet{11, 99}), std::out_of_range);
    // 11 is a valid id, but it shares the set with the unknown 99. It must survive the throw, so
    // the ids are checked before any point is removed.
    EXPECT_TRUE(map->hasMapPoint(11));
}

TEST(SlamMapStore, RepeatedObservationIsListedTwiceAndRemovedAtOnce) {
    auto map = Map::create();
    test::addChain(*map, {1});
    slam::MapPointObservation &first = test::observe(*map, 1, 7);
    first.depth = 2.5f;
    first.hasMeasuredDepth = true;
    slam::MapPointObservation &again = map->addObservation(1, 7);
    // The second add keeps depth and flag and empties the measurements.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.depth, 2.5f);
    EXPECT_TRUE(again.hasMeasuredDepth);
    EXPECT_TRUE(again.measurements.empty());

    // The two sides now differ: the key frame lists 7 twice, while the point counts its observer
    // once.
    EXPECT_EQ(map->keyFrameMapPointIds(1), (std::vector<int>{7, 7}));
    std::vector<const slam::MapPointObservation *> seen;
    for (const slam::MapPointObservation &observation : map->keyFrameObservations(1)) {
        seen.push_back(&observation);
    }
    // The range walks the key frame's list and looks up the record for each entry, so a repeated
    // id yields the same record twice.
    EXPECT_EQ(seen, (std::vector<const slam::MapPointObservation *>{&first, &first}));
    EXPECT_EQ(map->mapPointObservationCount(7), 1u);

    // A second observer keeps point 7 alive through the removal. That shows a single call dropping
    // both list entries, without the point itself vanishing along with them.
    map->addKeyFrame(2);
    test::observe(*map, 2, 7);
    map->removeObservation(1, 7);
    EXPECT_TRUE(map->keyFrameMapPointIds(1).empty());
    EXPECT_TRUE(map->hasMapPoint(7));
}

TEST(SlamMapStore, ObservationRangePastItsListThrows) {
    auto map = Map::create();
    test::addChain(*map, {1});
    test::observe(*map, 1, 7);
    // A range remembers how many entries it had when it was taken but reads the list at the time
    // of use. The lookup is bounds-checked, so a range that has become stale throws and does not
    // read past the end.
    const auto range = map->keyFrameObservations(1);
    map->removeObservation(1, 7);
    // The range was taken with one entry; its list is empty now.
    EXPECT_THROW(*range.begin(), std::out_of_range);
}

TEST(SlamMapStore, SortedObservingKeyFramesAscend) {
    auto map = Map::create();
    test::addChain(*map, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Added out of order and with gaps, so neither the order of insertion nor the plain list of
    // key frames would pass.
    for (const int keyFrame : {9, 3, 7, 1, 5}) test::observe(*map, keyFrame, 40);
    EXPECT_EQ(map->sortedObservingKeyFrames(40), (std::vector<int>{1, 3, 5, 7, 9}));
}

TEST(SlamMapStore, DescriptorAppendsAndViews) {
    auto map = Map::create();
    test::addChain(*map, {1});
    test::observe(*map, 1, 7);
    // The value goes into the key's size and into each byte, which lets the loop below check that
    // every key is paired with its own bytes.
    for (std::uint8_t value : {1, 2, 3}) {
        slam::DescriptorObservationKey key;
        key.size = value;
        map->addMapPointDescriptor(7, key, descriptor(value).data(), 32);
    }
    EXPECT_EQ(map->descriptorSize(), 32u);
    ASSERT_TRUE(map->hasMapPointDescriptors(7));

    const slam::DescriptorObservationRange range = map->mapPointDescriptors(7);
    ASSERT_EQ(range.size(), 3u);
    std::vector<const std::uint8_t *> pointers;
    float size = 1.0f;
    for (const slam::DescriptorObservationView &view : range) {
        // The counter runs 1, 2, 3 along with the range, so the records have to come back in the
        // order they were added.
        EXPECT_EQ(view.key.size, size++);
        EXPECT_EQ(view.descriptor()[31], static_cast<std::uint8_t>(view.key.size));
        pointers.push_back(view.descriptor());
    }
    // The descriptors of one map point lie back to back: the third starts two records of 32 bytes
    // after the first.
    EXPECT_EQ(pointers[2] - pointers[0], 64);

    // Adding other map points does not move the record under the range.
    for (int point = 100; point < 400; ++point) map->addMapPoint(point);
    EXPECT_EQ((*range.begin()).descriptor()[0], 1);

    // The observation form stores the view's key and bytes.
    map->addMapPoint(8);
    map->addMapPointDescriptorObservation(8, *map->mapPointDescriptors(7).begin(), 32);
    const slam::DescriptorObservationView copied = *map->mapPointDescriptors(8).begin();
    EXPECT_EQ(copied.key.size, 1.0f);
    EXPECT_EQ(copied.descriptor()[0], 1);

    // A reset empties the records but keeps the map point, so the queries return false and an
    // empty range where a missing point would make them throw.
    map->resetMapPointDescriptors(7);
    EXPECT_FALSE(map->hasMapPointDescriptors(7));
    EXPECT_EQ(map->mapPointDescriptors(7).size(), 0u);
}

TEST(SlamMapStore, CopiedDescriptorsCarryTheDescriptorSize) {
    auto source = Map::create();
    auto target = Map::create();
    source->addMapPoint(7);
    slam::DescriptorObservationKey key;
    key.logScale = 0.5f;
    source->addMapPointDescriptor(7, key, descriptor(9).data(), 32);

    // Map point 7 was not added to the target. The copy creates the descriptor record there by
    // itself and raises the target's descriptor size from 0 to 32; without that size the copied
    // bytes could not be divided into records.
    source->copyMapPointDescriptors(7, *target);
    EXPECT_EQ(target->descriptorSize(), 32u);
    ASSERT_TRUE(target->hasMapPointDescriptors(7));
    const slam::DescriptorObservationView view = *target->mapPointDescriptors(7).begin();
    EXPECT_EQ(view.key.logScale, 0.5f);
    EXPECT_EQ(view.descriptor()[5], 9);
    // Here it is the source that lacks the point, and that is an error.
    EXPECT_THROW(source->copyMapPointDescriptors(8, *target), std::out_of_range);
}

// The key-frame matcher of the descriptor folder reads the map through its
// descriptor queries.
TEST(SlamMapStore, ServesTheKeyFrameMatcher) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    test::observe(*map, 1, 10);
    test::observe(*map, 2, 20);
    test::observe(*map, 2, 21);
    // Against 0x0F, 0xF0 differs in all 8 bits of each byte and 0x0E in one. Over 32 bytes this
    // gives Hamming distances of 256 for point 20 and 32 for point 21, so 21 is the match.
    map->addMapPointDescriptor(10, {}, descriptor(0x0F).data(), 32);
    map->addMapPointDescriptor(20, {}, descriptor(0xF0).data(), 32);
    map->addMapPointDescriptor(21, {}, descriptor(0x0E).data(), 32);

    const odometry::Parameters parameters;
    const auto properties = slam::DescriptorProperties::createOrb(parameters.slam);
    const auto utils = slam::DescriptorUtils::createBruteForce(*properties);
    std::vector<cv::DMatch> matches;
    utils->matchKeyFrameMapPoints(*map, 1, {20, 21}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    // The indices of the match hold map-point ids, not positions in the candidate list: 10 is the
    // query point and 21 the candidate.
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 21);
    EXPECT_EQ(matches[0].distance, 32.0f);
}

TEST(SlamMapStore, MissingRecordsThrowOutOfRange) {
    auto map = Map::create();
    test::addChain(*map, {1});
    map->addMapPoint(5);
    // Key frame 1 and map point 5 exist but are not connected, so several lookups fail although
    // their ids are known, such as observation(1, 5) or keyFrameMotion(1). The last entry passes a
    // null descriptor: the id is refused first.
    const std::vector<std::pair<std::string, std::function<void()>>> lookups = {
        {"keyFrame", [&] { map->keyFrame(2, true); }},
        {"camera", [&] { map->camera(0); }},
        {"mapPoint", [&] { map->mapPoint(6); }},
        {"link", [&] { map->link(1, 2); }},
        {"keyFrameDescriptors", [&] { map->keyFrameDescriptors(1); }},
        {"keyFrameMotion", [&] { map->keyFrameMotion(1); }},
        {"keyFrameImuState", [&] { map->keyFrameImuState(1); }},
        {"observation", [&] { map->observation(1, 5); }},
        {"observingKeyFrames", [&] { map->observingKeyFrames(6); }},
        {"keyFrameMapPointIds", [&] { map->keyFrameMapPointIds(2); }},
        {"keyFrameObservations", [&] { map->keyFrameObservations(2); }},
        {"removeObservation", [&] { map->removeObservation(1, 6); }},
        {"landmarkObservationCount", [&] { map->landmarkObservationCount(3); }},
        {"landmarkObservation", [&] { map->landmarkObservation(1, 3, 0); }},
        {"mapPointDescriptors", [&] { map->mapPointDescriptors(6); }},
        {"addMapPointDescriptor", [&] { map->addMapPointDescriptor(6, {}, nullptr, 0); }},
    };
    for (const auto &[name, lookup] : lookups) {
        EXPECT_THROW(lookup(), std::out_of_range) << name;
    }
    // The find variants report the same absences with a null pointer and do not throw.
    EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
    EXPECT_EQ(map->findObservation(1, 5), nullptr);
    EXPECT_EQ(map->findLink(1, 2), nullptr);
    // Failed lookups must not create records on the way, as operator[] of a standard map would.
    EXPECT_EQ(map->keyFrameCount(), 1u);
    EXPECT_EQ(map->mapPointCount(), 1u);
}

// Ids far beyond the records held and negative ones are looked up apart
// from the dense ones; a point added out of that reach must still be found
// once the ids catch up with it, and a removed or cleared one nowhere.
TEST(SlamMapStore, LookUpsAgreeForNearFarAndNegativeIds) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    // One id far ahead of the records, one negative, one past 1 << 22 (4194304) and one ordinary.
    // All of them are observed by key frame 1 alone, which matters for the removal further down.
    const std::vector<int> sparse = {70000, -3, 5000000, 0};
    for (const int id : sparse) {
        test::observe(*map, 1, id).depth = float(id);
        map->mapPoint(id).position.x() = id;
        // The low byte tells the points apart: 70000 gives 112, -3 gives 253, 5000000 gives 64 and
        // 0 gives 0. Depth and position carry the id too, and 5000000 is small enough for a float
        // to hold exactly.
        map->addMapPointDescriptor(id, {}, descriptor(std::uint8_t(id & 0xff)).data(), 32);
    }
    // Enough dense points that the ids grow over 70000.
    for (int id = 1; id < 10000; ++id) test::observe(*map, 2, id);
    test::observe(*map, 2, 70001);
    // Map point -7 does not exist. The reset accepts that and leaves an empty descriptor record
    // without creating the point, so below hasMapPoint(-7) is false and the descriptor query
    // returns false where it would otherwise throw.
    map->resetMapPointDescriptors(-7);
    auto target = Map::create();
    map->copyMapPointDescriptors(70000, *target);

    // ASSERT_TRUE needs a function that returns void and leaves just this lambda when it fails.
    // That skips the lookups which would throw for a missing point, and the test goes on with the
    // next id.
    const auto expectPresent = [&](int id, std::size_t observers) {
        ASSERT_TRUE(map->hasMapPoint(id)) << id;
        EXPECT_EQ(map->mapPoint(id).id, id);
        EXPECT_EQ(map->mapPointObservationCount(id), observers) << id;
    };
    for (const int id : sparse) {
        expectPresent(id, 1);
        EXPECT_EQ(map->mapPoint(id).position.x(), double(id));
        EXPECT_EQ(map->observation(1, id).depth, float(id));
        ASSERT_TRUE(map->hasMapPointDescriptors(id)) << id;
        EXPECT_EQ((*map->mapPointDescriptors(id).begin()).descriptor()[3], std::uint8_t(id & 0xff)) << id;
    }
    expectPresent(9999, 1);
    expectPresent(70001, 1);
    EXPECT_FALSE(map->hasMapPointDescriptors(9999));
    EXPECT_FALSE(map->hasMapPoint(-7));
    EXPECT_FALSE(map->hasMapPointDescriptors(-7));
    EXPECT_EQ((*target->mapPointDescriptors(70000).begin()).descriptor()[0], std::uint8_t(70000 & 0xff));
    // Neighbours of ids that do exist: 10000 follows the dense run, 69999 and 70002 enclose 70000
    // and 70001, and the last two are next to -3 and 5000000. A lookup that is off by one would
    // find a record here.
    for (const int id : {10000, 69999, 70002, -4, 4999999}) {
        EXPECT_FALSE(map->hasMapPoint(id)) << id;
        EXPECT_THROW(map->mapPoint(id), std::out_of_range) << id;
        EXPECT_THROW(map->mapPointDescriptors(id), std::out_of_range) << id;
        EXPECT_THROW(map->observingKeyFrames(id), std::out_of_range) << id;
    }

    // Key frame 1 is the sole observer of these points, so each removal deletes the point itself,
    // wherever its record is kept.
    for (const int id : sparse) map->removeObservation(1, id);
    for (const int id : sparse) {
        EXPECT_FALSE(map->hasMapPoint(id)) << id;
        EXPECT_THROW(map->mapPoint(id), std::out_of_range) << id;
        EXPECT_THROW(map->mapPointDescriptors(id), std::out_of_range) << id;
    }
    map->clear();
    // -7 is included because of the empty descriptor record left by the reset: after clear that
    // has to be gone as well, so the query throws again.
    for (const int id : {1, 9999, 70001, -7}) {
        EXPECT_FALSE(map->hasMapPoint(id)) << id;
        EXPECT_THROW(map->mapPointDescriptors(id), std::out_of_range) << id;
        EXPECT_THROW(map->observingKeyFrames(id), std::out_of_range) << id;
    }
    // The map has to be usable after clear, with a new point found under its id and the count
    // starting again from zero.
    map->addMapPoint(3);
    EXPECT_EQ(map->mapPoint(3).id, 3);
    EXPECT_EQ(map->mapPointCount(), 1u);
}

TEST(SlamMapStore, PointFromDepth) {
    auto map = Map::create();
    slam::Camera &camera = map->addCamera(0);
    // Both focal lengths are 500 and the principal point is (320, 240), where the measurement
    // below is placed. Its ray is the optical axis, so a depth of 2 gives (0, 0, 2) in camera
    // coordinates.
    const double pinhole[4] = {500.0, 500.0, 320.0, 240.0};
    camera.model = slam::Camera::Model::create(slam::Camera::Model::KIND_PINHOLE, pinhole, 4);
    // The camera sits 0.1 m along the body's x axis.
    camera.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(-0.1, 0.0, 0.0),
                                                     Eigen::Quaterniond::Identity());
    const util::SE3 keyFramePose = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));

    slam::MapPointObservation observation;
    observation.measurements.push_back({0, 320.0f, 240.0f});
    Eigen::Vector3d out(7.0, 7.0, 7.0);
    // No depth: out untouched.
    EXPECT_FALSE(observation.pointFromDepth(keyFramePose, *map, out));
    EXPECT_EQ(out, Eigen::Vector3d(7.0, 7.0, 7.0));

    observation.depth = 2.0f;
    ASSERT_TRUE(observation.pointFromDepth(keyFramePose, *map, out));
    // The camera pose maps body to camera, so its inverse moves (0, 0, 2) to (0.1, 0, 2) in the
    // body frame. The key-frame pose then turns it by 0.5 rad and shifts it to about (1.088,
    // 2.048, 5.0).
    const Eigen::Vector3d expected = keyFramePose * Eigen::Vector3d(0.1, 0.0, 2.0);
    EXPECT_TRUE(out.isApprox(expected, 1e-12)) << out.transpose();

    // The depth is still 2, so the method goes on to the camera. No camera 3 exists and the map's
    // lookup throws.
    observation.measurements.front().cameraIndex = 3;
    EXPECT_THROW(observation.pointFromDepth(keyFramePose, *map, out), std::out_of_range);
    observation.measurements.clear();
    // A depth without any measurement gives no ray and is an error. A missing depth, in contrast,
    // is a normal case reported with false.
    EXPECT_THROW(observation.pointFromDepth(keyFramePose, *map, out), std::runtime_error);
}

TEST(SlamMapStore, HasNaNChecksPositionsAndPosesOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto map = Map::create();
    test::addChain(*map, {1});
    test::observe(*map, 1, 7);

    // Infinity is not NaN and must pass, in a position as well as in a pose. The NaNs put into the
    // VIO pose and the camera pose pass too, since hasNaN does not look at those.
    map->mapPoint(7).position.x() = inf;
    map->keyFrame(1, false).pose.translation().y() = -inf;
    map->keyFrame(1, false).vioPose.translation().x() = nan;
    map->addCamera(0).pose.translation().x() = nan;
    EXPECT_FALSE(map->hasNaN());

    // The latest key frame is kept apart from the stored ones but is included in the check.
    // Removing it takes the only NaN that counts with it.
    map->createLatestKeyFrame(2)->pose.translation().z() = nan;
    EXPECT_TRUE(map->hasNaN());
    map->removeLatestKeyFrame();
    EXPECT_FALSE(map->hasNaN());

    // The rotation is checked as well as the translation; one bad quaternion component is enough.
    map->keyFrame(1, false).pose.rotation().w() = nan;
    EXPECT_TRUE(map->hasNaN());
    // The pose is made valid again first, so that the map point alone accounts for the next
    // result.
    map->keyFrame(1, false).pose = util::SE3();
    map->mapPoint(7).position.z() = nan;
    EXPECT_TRUE(map->hasNaN());
}

TEST(SlamMapStore, ClearKeepsDescriptorSizeAndPriorArrays) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    test::addLink(*map, 1, 2);
    test::observe(*map, 2, 7);
    // Besides the record this sets the map's descriptor size to 32, one of the things that must
    // outlive clear.
    map->addMapPointDescriptor(7, {}, descriptor(1).data(), 32);
    map->addCamera(0);
    map->addLandmark(4);
    map->addLandmarkObservation(2, 4, 0);
    map->addLoopClosure(2, 1);
    map->addVioConstraint(2).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
    map->createKeyFrameDescriptors(2);
    map->createKeyFrameMotion(2);
    map->createKeyFrameImuState(2);
    map->createLatestKeyFrame(3);
    map->setCalibrationOptimized(true);
    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    prior.vector = Eigen::VectorXd::Ones(3);
    // The list of variables is what marks the prior as present, so it must not be empty here.
    map->setMarginalizationPrior(prior, {{slam::VariableId::KEY_FRAME, 2}});
    ASSERT_TRUE(map->hasMarginalizationPrior());

    map->clear();
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->latestKeyFrame(), nullptr);
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(map->cameraCount(), 0u);
    EXPECT_EQ(map->landmarkCount(), 0u);
    EXPECT_TRUE(map->links().empty());
    EXPECT_TRUE(map->loopClosures(2).empty());
    EXPECT_TRUE(map->vioConstraints(2).empty());
    EXPECT_FALSE(map->hasKeyFrameDescriptors(2));
    EXPECT_FALSE(map->hasKeyFrameMotion(2));
    EXPECT_EQ(map->keyFrameImuStateCount(), 0u);
    EXPECT_FALSE(map->hasLandmarkObservation(2, 4, 0));
    // The observation list is gone together with its key frame and the lookup throws, whereas the
    // other lists above answer with an empty range.
    EXPECT_THROW(map->keyFrameMapPointIds(2), std::out_of_range);
    EXPECT_FALSE(map->isCalibrationOptimized());
    EXPECT_FALSE(map->hasMarginalizationPrior());
    // Kept.
    EXPECT_EQ(map->descriptorSize(), 32u);
    // The matrix is still there although hasMarginalizationPrior is false: clear empties the
    // variable list and leaves the arrays alone.
    EXPECT_EQ(map->marginalizationPrior().matrix, Eigen::MatrixXd::Identity(3, 3));
}

TEST(SlamMapStore, LandmarksLiveWhileObserved) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    map->addLandmark(4).corners.assign(4, Eigen::Vector3d::Zero());
    map->addLandmarkObservation(1, 4, 0);
    map->addLandmarkObservation(1, 4, 1);
    map->addLandmarkObservation(2, 4, 0).size = 0.2f;
    // Three observations were added, but two of them come from cameras 0 and 1 of the same key
    // frame. The count is of key frames.
    EXPECT_EQ(map->landmarkObservationCount(4), 2u);

    std::vector<int> cameras;
    for (const slam::LandmarkObservation &observation : map->keyFrameLandmarkObservations(1)) {
        EXPECT_EQ(observation.tagId, 4);
        cameras.push_back(observation.cameraIndex);
    }
    EXPECT_EQ(cameras, (std::vector<int>{0, 1}));

    // Removes the observations of both cameras of key frame 1 in one call.
    map->removeLandmarkObservations(1, 4);
    ASSERT_TRUE(map->hasLandmark(4));
    EXPECT_EQ(map->landmarkObservationCount(4), 1u);
    EXPECT_TRUE(map->keyFrameLandmarkObservations(1).empty());

    map->removeLandmarkObservations(2, 4);
    EXPECT_FALSE(map->hasLandmark(4));
    EXPECT_TRUE(map->keyFrameLandmarkObservations(2).empty());
    // The detection records stay with their key frames.
    EXPECT_TRUE(map->hasLandmarkObservation(1, 4, 0));
    EXPECT_EQ(map->landmarkObservation(2, 4, 0).size, 0.2f);

    // A new observation reuses the record with its old detection fields.
    map->addLandmark(4);
    // The size was set before the landmark was removed, so a caller that adds an observation has
    // to write all the detection fields and not count on fresh ones.
    EXPECT_EQ(map->addLandmarkObservation(2, 4, 0).size, 0.2f);
}

TEST(SlamMapStore, RemovingALandmarkDetachesItFromEveryKeyFrame) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    map->addLandmark(4);
    map->addLandmark(5);
    map->addLandmarkObservation(1, 4, 0);
    map->addLandmarkObservation(1, 5, 0);
    map->addLandmarkObservation(2, 4, 0);

    map->removeLandmark(4);
    EXPECT_FALSE(map->hasLandmark(4));
    EXPECT_THROW(map->landmarkObservationCount(4), std::out_of_range);
    // Landmark 5 is what remains for key frame 1, so the removal takes out the entries of 4 and
    // not the whole list.
    EXPECT_EQ(map->keyFrameLandmarkObservations(1).size(), 1u);
    EXPECT_TRUE(map->keyFrameLandmarkObservations(2).empty());
    EXPECT_TRUE(map->hasLandmarkObservation(1, 4, 0));

    // Removing the key frame drops its detection records as well.
    map->removeKeyFrame(1, false);
    EXPECT_FALSE(map->hasLandmarkObservation(1, 4, 0));
    EXPECT_FALSE(map->hasLandmarkObservation(1, 5, 0));
    // Key frame 1 was the last observer of landmark 5, so the landmark goes with it.
    EXPECT_FALSE(map->hasLandmark(5));
}

TEST(SlamMapStore, ConstraintLists) {
    auto map = Map::create();
    // No key frame exists in this map. Constraints are kept by id without checking for one;
    // finding gives null and removing does nothing where there is no list.
    EXPECT_EQ(map->findVioConstraint(1, slam::VioConstraint::KIND_POSE_PRIOR), nullptr);
    map->removeVioConstraintsOfKind(1, slam::VioConstraint::KIND_POSE_PRIOR);
    EXPECT_TRUE(map->vioConstraints(1).empty());

    slam::AbsolutePoseSample sample;
    sample.time = 4.0;
    sample.hasOrientation = true;
    // The absolute pose is placed between two marks of the same kind, so removing that kind has to
    // take entries from both sides of it and leave the middle one.
    map->addVioConstraint(1).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
    map->addVioConstraint(1).setAbsolutePose(sample);
    slam::VioConstraint &mark = map->addVioConstraint(1);
    // Setting the mark resets the sample, so the flag written just before has to be false
    // afterwards and no old pose data stays under the new kind.
    mark.sample.hasOrientation = true;
    mark.setMark(slam::VioConstraint::KIND_POSE_PRIOR);
    EXPECT_FALSE(mark.sample.hasOrientation);
    EXPECT_EQ(map->vioConstraints(1).size(), 3u);

    const slam::VioConstraint *absolute =
        map->findVioConstraint(1, slam::VioConstraint::KIND_ABSOLUTE_POSE);
    ASSERT_NE(absolute, nullptr);
    EXPECT_EQ(absolute->sample.time, 4.0);
    EXPECT_TRUE(absolute->sample.hasOrientation);

    map->removeVioConstraintsOfKind(1, slam::VioConstraint::KIND_POSE_PRIOR);
    ASSERT_EQ(map->vioConstraints(1).size(), 1u);
    EXPECT_EQ(map->vioConstraints(1).begin()->kind, slam::VioConstraint::KIND_ABSOLUTE_POSE);
    map->removeVioConstraints(1);
    EXPECT_TRUE(map->vioConstraints(1).empty());
}

TEST(SlamMapStore, SideRecordsGoWithTheirKeyFrame) {
    auto map = Map::create();
    test::addChain(*map, {1, 2});
    for (const int id : {1, 2}) {
        map->addVioConstraint(id).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
        // Asking for camera 0 turns the new, empty descriptors into the kind that holds cameras.
        map->createKeyFrameDescriptors(id).getOrCreateCamera(0);
        map->createKeyFrameMotion(id).referenceRow = static_cast<float>(id);
        map->createKeyFrameImuState(id).velocityAndBiases(0) = id;
    }
    EXPECT_EQ(map->keyFrameDescriptors(1).kind(), slam::FrameDescriptors::KIND_CAMERAS);
    // The return value is the number of records removed, so a second call gives 0 and does not
    // throw.
    EXPECT_EQ(map->removeKeyFrameDescriptors(1), 1u);
    EXPECT_EQ(map->removeKeyFrameDescriptors(1), 0u);
    // The new record starts empty and does not bring back the old camera. It also gives the
    // key-frame removal below something to delete.
    EXPECT_EQ(map->createKeyFrameDescriptors(1).kind(), slam::FrameDescriptors::KIND_EMPTY);

    map->removeKeyFrame(1, false);
    EXPECT_TRUE(map->vioConstraints(1).empty());
    EXPECT_FALSE(map->hasKeyFrameDescriptors(1));
    EXPECT_FALSE(map->hasKeyFrameMotion(1));
    EXPECT_FALSE(map->hasKeyFrameImuState(1));
    // The records of key frame 2 stay, which shows that the removal goes by id.
    EXPECT_EQ(map->keyFrameImuStateCount(), 1u);
    EXPECT_EQ(map->keyFrameMotion(2).referenceRow, 2.0f);
    EXPECT_EQ(map->vioConstraints(2).size(), 1u);
}

TEST(SlamMapStore, MarginalizationPriorVariablesAreItsPresence) {
    auto map = Map::create();
    slam::MarginalizationPrior prior;
    prior.form = slam::MarginalizationPrior::RESIDUAL_FORM;
    prior.matrix = Eigen::MatrixXd::Constant(2, 3, 4.0);
    const std::vector<slam::VariableId> variables = {{slam::VariableId::KEY_FRAME, 3},
                                                     {slam::VariableId::CAMERA, 0}};
    map->setMarginalizationPrior(prior, variables);
    EXPECT_TRUE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->marginalizationPriorVariables(), variables);

    // Clearing drops the variables, and with them the presence, but leaves form and matrix as they
    // were. A caller has to ask hasMarginalizationPrior before using what marginalizationPrior
    // returns.
    map->clearMarginalizationPrior();
    EXPECT_FALSE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->marginalizationPrior().form, slam::MarginalizationPrior::RESIDUAL_FORM);
    EXPECT_EQ(map->marginalizationPrior().matrix, Eigen::MatrixXd::Constant(2, 3, 4.0));
}

TEST(SlamMapStore, CamerasByIdWithoutModels) {
    auto map = Map::create();
    map->addCamera(1).pose.translation().x() = 0.5;
    map->addCamera(0);
    // Adding an existing id returns the camera already there with its pose of 0.5, and does not
    // reset it. Its model stays null until one is assigned.
    slam::Camera &again = map->addCamera(1);
    EXPECT_EQ(again.pose.translation().x(), 0.5);
    EXPECT_EQ(again.model, nullptr);
    std::vector<int> order;
    for (const auto &[id, camera] : map->cameras()) order.push_back(camera.id);
    // Camera 1 was added first, so the list 0, 1 shows iteration by id and not by insertion.
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    map->clearCameras();
    EXPECT_FALSE(map->hasCamera(1));
}

} // namespace
