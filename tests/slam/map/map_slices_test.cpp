// Map slices: the builder's selection and pruning rules, assign, copying a
// slice into a working map and applying optimised results back.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "tests/slam/map/map_fixtures.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"

namespace {

using slam::Map;
using slam::MapSlice;
using slam::VariableId;
using Variables = std::vector<VariableId>;
using Options = MapSlice::Builder::MapPointOptions;

// The kinds come first in the VariableId pairs below: {P, 10} is map point 10, {K, 2} key frame 2
// and {C, 5} camera 5.
constexpr int P = VariableId::MAP_POINT;
constexpr int K = VariableId::KEY_FRAME;
constexpr int C = VariableId::CAMERA;

// The height is fixed at 0.5, so even mapSlicesPose(0, 0, 0) is a real translation. The yaw is in
// radians about the z axis.
util::SE3 mapSlicesPose(double x, double y, double yaw) {
    return util::SE3::fromTranslationRotation(
        Eigen::Vector3d(x, y, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// Stores a four-byte record under a default key, which makes the map's descriptor size 4. The map
// point has to exist already, because adding a descriptor to an unknown id throws; the fixtures
// therefore observe the point first.
void addDescriptor(Map &map, int mapPointId) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    map.addMapPointDescriptor(mapPointId, slam::DescriptorObservationKey{}, bytes, 4);
}

// Key frames 1-2-3 on a chain; map point 10 seen by 1, 2 and 3; 11 by 1 and
// 2 (with a descriptor); 12 by 3 only; cameras 5 and 6.
class MapSlices : public ::testing::Test {
protected:
    // Map points 10, 11 and 12 end up with 3, 2 and 1 observations, so each minimum count cuts the
    // list at a different place. The descriptor sits on 11, the middle one, so that selecting by
    // descriptor gives a result no count could give.
    MapSlices() {
        test::addChain(*map, {1, 2, 3});
        for (const int k : {1, 2, 3}) test::observe(*map, k, 10);
        for (const int k : {1, 2}) test::observe(*map, k, 11);
        test::observe(*map, 3, 12);
        addDescriptor(*map, 11);
        for (const int c : {5, 6}) map->addCamera(c);
    }

    // Builds into a fresh slice, so nothing carries over between calls. The builder keeps its
    // lists and can be built or queried again, but it lets go of the map; the tests call
    // reset(*map) before they add anything more.
    MapSlice built() {
        MapSlice slice;
        builder.build(slice);
        return slice;
    }

    std::unique_ptr<Map> map = Map::create();
    MapSlice::Builder builder;
};

TEST_F(MapSlices, MapPointSelectionRules) {
    // The options are braced in the order hold fixed, minimum observation count, descriptor rule.
    // As the cases show, rule 0 takes every map point, 1 takes those with descriptors, and the
    // other values used here, 2 and 7, take those without.
    struct Case {
        Options options;
        std::vector<int> selected;
    };
    // Both filters must pass. For {true, 2, 2}, point 10 has three observations and no descriptor
    // and is taken; 11 has enough observations but owns a descriptor, and 12 has a single
    // observation.
    const Case cases[] = {
        {{false, 0, 0}, {10, 11, 12}}, {{false, 2, 0}, {10, 11}}, {{false, 3, 0}, {10}},
        {{false, 0, 1}, {11}},         {{false, 0, 7}, {10, 12}}, {{true, 2, 2}, {10}},
    };
    for (const Case &c : cases) {
        // The reset is needed in each round: the adders append, so the selection of the previous
        // case would otherwise stay in the list.
        builder.reset(*map).addMapPoints(c.options);
        const MapSlice slice = built();
        Variables expected;
        for (const int id : c.selected) expected.push_back({P, id});
        EXPECT_EQ(slice.variables, expected) << c.options.minObservations;
        // Holding a map point fixed does not take it out of the variables; it is listed there and
        // entered in the fixed set as well.
        EXPECT_EQ(slice.fixedVariables.size(), c.options.holdFixed ? c.selected.size() : 0u);
        EXPECT_EQ(builder.mapPointCount(), c.selected.size());
    }
}

TEST_F(MapSlices, AddersListKeyFramesCamerasAndMapPoints) {
    map->createLatestKeyFrame(4);
    // 13 is observed before 10 on purpose. The per-key-frame adder follows the order of the key
    // frame's own list, while addMapPoints goes by ascending id, and the expected list below tells
    // the two apart.
    test::observe(*map, 4, 13);
    test::observe(*map, 4, 10);

    // addCameras lists every camera of the map; its argument names those to hold fixed. So 5
    // appears although it was not named, and 6 is the fixed one. With false, the latest key frame
    // 4 is left out.
    builder.reset(*map).addCameras({6}).addAllKeyFrames(false);
    EXPECT_EQ(built().variables, (Variables{{C, 5}, {C, 6}, {K, 1}, {K, 2}, {K, 3}}));
    EXPECT_TRUE(built().isFixed({C, 6}));
    EXPECT_FALSE(built().isFixed({C, 5}));

    // The latest key frame comes last; adding twice is not checked, but the
    // "if missing" adder and the per-key-frame map-point adder do check.
    builder.reset(*map).addFixedCameras().addAllKeyFrames(true).addKeyFrameIfMissing(2);
    // Key frame 4 brings 13 and 10. Key frame 3 sees 10 and 12, but 10 is in already, so it adds
    // 12 alone.
    builder.addMapPointsOfKeyFrame(4).addMapPointsOfKeyFrame(3);
    // addMapPoints appends all four map points again, 10 to 13, without looking at what is there.
    // Key frame 9 is in neither the map nor the slice; fixing it still enters it in the fixed set,
    // but does not add it as a variable.
    builder.addMapPoints({}).setKeyFrameFixed(9, true);
    const MapSlice slice = built();
    EXPECT_EQ(slice.variables, (Variables{{C, 5},
                                          {C, 6},
                                          {K, 1},
                                          {K, 2},
                                          {K, 3},
                                          {K, 4},
                                          {P, 13},
                                          {P, 10},
                                          {P, 12},
                                          {P, 10},
                                          {P, 11},
                                          {P, 12},
                                          {P, 13}}));
    EXPECT_EQ(slice.fixedVariables, (MapSlice::VariableSet{{C, 5}, {C, 6}, {K, 9}}));
    EXPECT_EQ(builder.keyFrameCount(), 4u);
    // The counts are of distinct ids: the list holds seven map-point entries, yet they name four
    // points.
    EXPECT_EQ(builder.mapPointCount(), 4u);
    EXPECT_TRUE(builder.hasKeyFrame(4));
    EXPECT_FALSE(builder.hasKeyFrame(9));

    // Without a latest key frame, includeLatest adds exactly the stored ones.
    map->removeLatestKeyFrame();
    builder.reset(*map).addAllKeyFrames(true);
    EXPECT_EQ(built().variables, (Variables{{K, 1}, {K, 2}, {K, 3}}));
}

TEST_F(MapSlices, PerKeyFrameAdderWithOptionsSkipsAddedAndFiltered) {
    builder.reset(*map).addMapPointsOfKeyFrame(1);
    // Key frame 3 sees 10 and 12. Point 10 was added free by key frame 1 and is skipped whole, so
    // the hold-fixed option does not reach it; 12 is new and becomes fixed.
    builder.addMapPointsOfKeyFrameWithOptions(3, {true, 1, 0});
    // Both points of key frame 2, 10 and 11, are in the slice by now. Although 11 passes the
    // descriptor rule, it gains no second entry and stays free.
    builder.addMapPointsOfKeyFrameWithOptions(2, {true, 0, 1});
    const MapSlice slice = built();
    EXPECT_EQ(slice.variables, (Variables{{P, 10}, {P, 11}, {P, 12}}));
    EXPECT_EQ(slice.fixedVariables, (MapSlice::VariableSet{{P, 12}}));
}

TEST_F(MapSlices, BuildKeepsTheSliceAndResetClearsIt) {
    builder.reset(*map).addKeyFrame(1).addFixedKeyFrame(2).addMapPoints({});
    const MapSlice first = built();
    // A second build without a reset must give the same slice: building copies the lists out and
    // does not use them up. What it does drop is the map pointer, checked below.
    const MapSlice second = built();
    EXPECT_EQ(first.variables, second.variables);
    EXPECT_EQ(first.fixedVariables, second.fixedVariables);
    EXPECT_EQ(builder.map(), nullptr);
    builder.reset(*map);
    EXPECT_TRUE(built().variables.empty());
    EXPECT_EQ(builder.mapPointCount(), 0u);
}

TEST_F(MapSlices, RemoveWeaklyObservedMapPoints) {
    // 0 only moves key frames and cameras first.
    builder.reset(*map).addMapPoints({}).addKeyFrame(1).addMapPoints({}).addCameras({});
    // The nine entries are three map points twice, one key frame and two cameras. A count of 0
    // removes none of them, but the key frame and the cameras move ahead of the map points.
    builder.removeWeaklyObservedMapPoints(0);
    MapSlice slice = built();
    ASSERT_EQ(slice.variables.size(), 9u);
    EXPECT_EQ(Variables(slice.variables.begin(), slice.variables.begin() + 3),
              (Variables{{K, 1}, {C, 5}, {C, 6}}));
    EXPECT_EQ(builder.mapPointCount(), 3u);

    // Key frames 1 and 3 added: 10 is seen by both, 11 and 12 by one each.
    builder.reset(*map).addMapPoints({}).addKeyFrame(1).addKeyFrame(3);
    // Just the key frames in the slice count as observers. Map point 11 has two observations in
    // the map, by 1 and 2, but 2 was not added, so it is left with one and falls under the
    // minimum.
    builder.removeWeaklyObservedMapPoints(2);
    EXPECT_EQ(built().variables, (Variables{{K, 1}, {K, 3}, {P, 10}}));
    EXPECT_FALSE(builder.hasMapPoint(11));
    EXPECT_TRUE(builder.hasMapPoint(10));

    // A negative count drops every map point that is not fixed; both entries
    // of fixed 11 stay.
    builder.reset(*map).addKeyFrame(1).addMapPoints({}).addMapPoints({true, 0, 1});
    // {true, 0, 1} picks 11 for its descriptor, lists it a second time and fixes it. Being fixed
    // belongs to the id and not to the entry, so the free entry added before is kept too.
    builder.removeWeaklyObservedMapPoints(-1);
    EXPECT_EQ(built().variables, (Variables{{K, 1}, {P, 11}, {P, 11}}));
    EXPECT_TRUE(builder.hasMapPoint(11));
    EXPECT_FALSE(builder.hasMapPoint(10));
}

TEST_F(MapSlices, RemoveWeaklyObservedKeepsFixedMapPointsWithoutObservers) {
    map->addMapPoint(50); // never observed
    builder.reset(*map).addKeyFrame(2);
    // Rule 7 takes the points without descriptors: 10, 12 and 50. Key frame 2 sees 10 alone among
    // them, so none comes near five observers, and it is the fixed mark that keeps all three.
    builder.addMapPoints({true, 0, 7});
    builder.removeWeaklyObservedMapPoints(5);
    EXPECT_EQ(built().variables, (Variables{{K, 2}, {P, 10}, {P, 12}, {P, 50}}));
}

TEST_F(MapSlices, KeepBestMapPoints) {
    for (const int id : {20, 21, 22, 23}) map->addMapPoint(id);
    // Scores by id: 23 leads with 9, 20 and 22 tie at 5, the fixture's points 10 to 12 get 1, and
    // 21 is NaN. NaN compares false with everything, so the ranking needs a rule of its own for it
    // to stay a valid order.
    const auto byTable = [](int id, const MapSlice::Builder &) {
        switch (id) {
        case 20:
            return 5.0f;
        case 21:
            return std::numeric_limits<float>::quiet_NaN();
        case 22:
            return 5.0f;
        case 23:
            return 9.0f;
        default:
            return 1.0f;
        }
    };
    builder.reset(*map).addKeyFrame(1).addMapPoints({});

    // n = count (or 0) changes nothing.
    builder.keepBestMapPoints(7, byTable).keepBestMapPoints(0, byTable);
    // Eight entries are key frame 1 and seven map points: the three of the fixture and the four
    // added above.
    EXPECT_EQ(built().variables.size(), 8u);

    builder.reset(*map).addKeyFrame(1).addMapPoints({true, 0, 0});
    // 23 takes the first place; 22 and 20 compete for the second with equal scores, and the higher
    // id wins. The kept points come out as 22, 23, by id and not by score, and the key frame is
    // not counted against the limit.
    builder.keepBestMapPoints(2, byTable);
    MapSlice slice = built();
    EXPECT_EQ(slice.variables, (Variables{{K, 1}, {P, 22}, {P, 23}}));
    // Map points that were not kept stay fixed.
    EXPECT_TRUE(slice.isFixed({P, 20}));
    EXPECT_FALSE(builder.hasMapPoint(20));

    // Ties go to the higher id; NaN ranks last.
    builder.reset(*map).addMapPoints({});
    builder.keepBestMapPoints(6, byTable);
    slice = built();
    EXPECT_FALSE(builder.hasMapPoint(21));
    EXPECT_EQ(slice.variables.size(), 6u);

    builder.reset(*map).addMapPoints({});
    // Three of seven points are to be kept, so scores are needed, and calling an empty
    // std::function throws std::bad_function_call.
    EXPECT_THROW(builder.keepBestMapPoints(3, MapSlice::Builder::ScoreFunction()),
                 std::bad_function_call);
}

TEST_F(MapSlices, KeepBestMapPointsBreaksTiesByHigherId) {
    auto small = Map::create();
    small->addMapPoint(3);
    small->addMapPoint(4);
    builder.reset(*small).addMapPoints({});
    // Both points get the same score, so nothing but the id can decide which one stays.
    builder.keepBestMapPoints(1, [](int, const MapSlice::Builder &) { return 1.0f; });
    EXPECT_EQ(built().variables, (Variables{{P, 4}}));
}

TEST_F(MapSlices, CollectKeyFrameStatsCountsAddedObservers) {
    // Gives key frame 2 a second measurement of point 10, from camera index 1, so that the largest
    // number of camera entries comes from one known observer.
    map->observation(2, 10).measurements.push_back({1, 0.0f, 0.0f});
    builder.reset(*map).addKeyFrame(1).addKeyFrame(2);
    // Key frame 3 sees 10 as well but was not added to the slice, hence a count of 2 and a highest
    // id of 2 instead of 3 and 3.
    const auto stats = builder.collectKeyFrameStats(10);
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.maxKeyFrameId, 2);
    EXPECT_EQ(stats.maxCameraEntries, 2u);
    // Point 12 is seen by key frame 3 alone, which is not in the slice. The highest id is then 0,
    // which could also be a real id, so the count has to be looked at first.
    const auto none = builder.collectKeyFrameStats(12);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.maxKeyFrameId, 0);
}

TEST_F(MapSlices, AssignListsTheWholeMapOrCopiesAnotherSlice) {
    // A latest key frame exists but is missing from the expected list: assigning the whole map
    // takes the stored key frames and leaves this one out.
    map->createLatestKeyFrame(4);
    const Variables whole{{C, 5}, {C, 6}, {K, 1}, {K, 2}, {K, 3}, {P, 10}, {P, 11}, {P, 12}};

    MapSlice slice;
    // Stale contents on purpose: a listed key frame, an anchor and a cleared flag. Assigning
    // without another slice must replace all of them by the whole map, no anchor (-1) and both
    // flags true.
    slice.variables.push_back({K, 99});
    slice.anchorKeyFrameId = 3;
    slice.auxiliaryFlag = false;
    slice.assign(*map, nullptr);
    EXPECT_EQ(slice.variables, whole);
    EXPECT_TRUE(slice.fixedVariables.empty());
    EXPECT_EQ(slice.anchorKeyFrameId, -1);
    EXPECT_TRUE(slice.fixAnchorOrientation && slice.auxiliaryFlag);

    MapSlice fixedOnly;
    // This slice fixes a variable but lists none. An empty list stands for the whole map, so its
    // fixed set is taken over while its anchor is not.
    fixedOnly.setFixed({K, 2}, true);
    fixedOnly.anchorKeyFrameId = 2;
    slice.assign(*map, &fixedOnly);
    EXPECT_EQ(slice.variables, whole);
    EXPECT_EQ(slice.fixedVariables, (MapSlice::VariableSet{{K, 2}}));
    EXPECT_EQ(slice.anchorKeyFrameId, -1);

    MapSlice listed;
    // With a variable listed, the other slice is copied as it is, including its anchor and its
    // orientation flag.
    listed.variables = {{K, 3}};
    listed.anchorKeyFrameId = 3;
    listed.fixAnchorOrientation = false;
    slice.assign(*map, &listed);
    EXPECT_EQ(slice.variables, listed.variables);
    EXPECT_EQ(slice.anchorKeyFrameId, 3);
    EXPECT_FALSE(slice.fixAnchorOrientation);

    slice.setFixed({K, 3}, true);
    slice.setFixed({K, 3}, false);
    // Releasing a variable that was not fixed does nothing and leaves no entry behind.
    slice.setFixed({K, 4}, false);
    EXPECT_TRUE(slice.fixedVariables.empty());
}

// A source map for copying: chain 1-2-3-4 with links, key frame 5 as the
// latest (previous 4); loop closures, landmarks, side records.
class MapSlicesCopy : public ::testing::Test {
protected:
    MapSlicesCopy() {
        test::addChain(*source, {1, 2, 3, 4});
        // Each link carries the number of its first key frame as its weight, so a copied link can
        // be traced to its source: 2-3 must arrive with 2.0.
        for (const int k : {1, 2, 3}) test::addLink(*source, k, k + 1, mapSlicesPose(k, 0, 0), float(k));
        // The latest key frame gets its previous pointer by hand, which gives the copy a 5 to 4
        // pointer to rebuild inside the working map.
        source->createLatestKeyFrame(5)->previous = &source->keyFrame(4, false);
        test::addLink(*source, 4, 5);
        for (const int k : {1, 2, 3, 4, 5}) {
            // The second argument lets the lookup reach the latest key frame too; 5 is not among
            // the stored ones.
            source->keyFrame(k, true).pose = mapSlicesPose(k, 1.0, 0.1 * k);
            source->keyFrame(k, true).vioPose = mapSlicesPose(k, 2.0, 0.0);
            // Each key frame sees one point of its own, 100 + k, and all of them share 200.
            // Leaving a key frame out of a slice therefore affects one private point and one that
            // others still observe.
            test::observe(*source, k, 100 + k);
            test::observe(*source, k, 200);
        }
        source->mapPoint(200).position = Eigen::Vector3d(1, 2, 3);
        addDescriptor(*source, 200);
        // The scores become 0.25 for (4, 1) and 0.75 for (4, 3), so the value tells which closure
        // was copied.
        for (const int j : {1, 3}) source->addLoopClosure(4, j).score = 0.25 * j;
        source->addLandmark(7).pose = mapSlicesPose(7, 7, 0);
        source->addLandmarkObservation(2, 7, 0).size = 0.2f;
        source->addLandmarkObservation(3, 7, 0).size = 0.3f;
        source->addVioConstraint(3).setMark(slam::VioConstraint::KIND_POSE_PRIOR);
        source->addVioConstraint(3).setMark(slam::VioConstraint::KIND_IMU_PRIOR);
        source->createKeyFrameMotion(3).angularVelocity = Eigen::Vector3d(1, 2, 3);
        source->createKeyFrameImuState(3).velocityAndBiases[0] = 4.0;
        source->createKeyFrameDescriptors(3).getOrCreateCamera(0);
        slam::Camera &camera = source->addCamera(0);
        camera.pose = mapSlicesPose(0.1, 0, 0);
        // A C++ array cannot have zero length, so one unused value is passed with a parameter
        // count of 0.
        const double none[1] = {0.0};
        camera.model = slam::Camera::Model::create(slam::Camera::Model::KIND_NORMALIZED, none, 0);
    }

    std::unique_ptr<Map> source = Map::create();
    std::unique_ptr<Map> working = Map::create();
};

TEST_F(MapSlicesCopy, CopiesTheSliceWithItsLinksAndRecords) {
    // A leftover in the target: the copy has to empty the working map before it fills it.
    working->addMapPoint(999);
    MapSlice slice;
    // Key frame 1 and the points 101, 102 and 105 are left out. Each list of key-frame
    // observations in the copy has to shrink accordingly.
    slice.variables = {{C, 0}, {K, 2}, {K, 3}, {K, 4}, {K, 5}, {P, 200}, {P, 103}, {P, 104}};
    slam::copySliceToMap(slice, *source, *working);

    EXPECT_FALSE(working->hasMapPoint(999));
    EXPECT_EQ(working->latestKeyFrame(), nullptr);
    ASSERT_EQ(working->keyFrameCount(), 4u);
    // Key frame 2's predecessor is outside the slice: no pointer, no link.
    EXPECT_EQ(working->keyFrame(2, false).previous, nullptr);
    EXPECT_FALSE(working->hasLink(1, 2));
    EXPECT_EQ(working->keyFrame(3, false).previous, &working->keyFrame(2, false));
    EXPECT_EQ(working->link(2, 3).weights[0], 2.0f);
    // The source's latest key frame became an ordinary one, linked to 4.
    EXPECT_EQ(working->keyFrame(5, false).previous, &working->keyFrame(4, false));
    EXPECT_TRUE(working->hasLink(4, 5));
    EXPECT_TRUE(working->keyFrame(4, false).pose.isApprox(source->keyFrame(4, false).pose));
    EXPECT_TRUE(working->keyFrame(4, false).vioPose.isApprox(source->keyFrame(4, false).vioPose));

    // Observations only of copied map points.
    EXPECT_EQ(working->keyFrameMapPointIds(3), (std::vector<int>{103, 200}));
    EXPECT_EQ(working->keyFrameMapPointIds(2), (std::vector<int>{200}));
    EXPECT_EQ(working->mapPoint(200).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(working->hasMapPointDescriptors(200));
    EXPECT_EQ(working->descriptorSize(), 4u);

    // Loop closure (4, 1) points out of the slice; (4, 3) is copied whole.
    EXPECT_FALSE(working->hasLoopClosure(4, 1));
    // With (4, 1) gone, the first closure of key frame 4 is (4, 3), whose score was 0.25 * 3.
    EXPECT_EQ(working->loopClosures(4).begin()->second.score, 0.75);

    EXPECT_EQ(working->landmark(7).pose.translation().x(), 7.0);
    EXPECT_EQ(working->landmarkObservation(2, 7, 0).size, 0.2f);
    EXPECT_EQ(working->vioConstraints(3).size(), 2u);
    EXPECT_EQ(working->vioConstraints(3).begin()->kind, slam::VioConstraint::KIND_POSE_PRIOR);
    EXPECT_EQ(working->keyFrameMotion(3).angularVelocity, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(working->keyFrameImuState(3).velocityAndBiases[0], 4.0);
    EXPECT_TRUE(working->keyFrameDescriptors(3).hasCamera(0));
    ASSERT_TRUE(working->hasCamera(0));
    EXPECT_EQ(working->camera(0).model->kind(), slam::Camera::Model::KIND_NORMALIZED);
    EXPECT_TRUE(working->camera(0).pose.isApprox(source->camera(0).pose));
}

TEST_F(MapSlicesCopy, FixedVariablesLeaveOutWhatCannotChange) {
    MapSlice slice;
    // Key frame 2 is left out as well. Landmark 7 was observed by 2 and 3, so with 2 absent and 3
    // fixed no observation is left to bring it along.
    slice.variables = {{K, 1}, {K, 3}, {K, 4}, {P, 200}, {P, 103}, {P, 104}};
    slice.fixedVariables = {{K, 3}, {K, 4}, {P, 200}};
    slam::copySliceToMap(slice, *source, *working);
    // Fixed key frame 3 with fixed 200: dropped; with free 103: kept.
    EXPECT_EQ(working->keyFrameMapPointIds(3), (std::vector<int>{103}));
    // Key frame 3 is fixed: its landmark observation is not copied.
    EXPECT_FALSE(working->hasLandmark(7));
    // Fixed 4 to fixed 3: left out; fixed 4 to free 1: copied.
    EXPECT_FALSE(working->hasLoopClosure(4, 3));
    EXPECT_TRUE(working->hasLoopClosure(4, 1));
    // Free key frame 1 keeps its observation of fixed 200.
    EXPECT_EQ(working->keyFrameMapPointIds(1), (std::vector<int>{200}));
}

TEST_F(MapSlicesCopy, CopyIntoTheSourceItselfIsRefused) {
    MapSlice slice;
    slice.variables = {{K, 1}};
    // The copy empties its target first, so using one map for both sides would destroy what is to
    // be read. The refusal must come before that, which the unchanged key-frame count confirms.
    EXPECT_THROW(slam::copySliceToMap(slice, *source, *source), std::runtime_error);
    EXPECT_EQ(source->keyFrameCount(), 4u);
}

TEST_F(MapSlicesCopy, ApplyOnTheSameMapMovesNothingAndClampsScores) {
    // One score above 1 and one below 0, to see both ends of the clamp to the range 0 to 1.
    source->loopClosure(4, 3).score = 1.5;
    source->loopClosure(4, 1).score = -2.0;
    MapSlice slice;
    slice.assign(*source, nullptr);
    const Eigen::Vector3d before = source->mapPoint(104).position;
    slam::SliceUpdate update;
    // With one map on both sides each key frame is compared with itself, so the motion is zero and
    // no point may be dragged along, even with moveRigidly set.
    update.source = update.target = source.get();
    update.translationThreshold = 0.01f;
    update.rotationThresholdDegrees = 0.5f;
    update.moveRigidly = true;
    // A stale count; applying has to start again from zero and not add to it.
    update.movedMapPoints = 7;
    slam::applySliceResults(slice, update);
    EXPECT_EQ(update.changedKeyFrames, 0);
    EXPECT_EQ(update.movedMapPoints, 0);
    EXPECT_EQ(update.handledMapPoints.size(), source->mapPointCount());
    EXPECT_EQ(source->mapPoint(104).position, before);
    EXPECT_EQ(source->loopClosure(4, 3).score, 1.0);
    EXPECT_EQ(source->loopClosure(4, 1).score, 0.0);
}

// Optimises a copy of camera 0, key frames 3 and 4 (3 fixed) and map point 200, then
// applies the result to the source.
class MapSlicesApply : public MapSlicesCopy {
protected:
    // Plays the optimiser: it copies the slice, then edits the working map by hand and leaves the
    // source as it was. Thresholds and moveRigidly are left to the tests; where they set none, the
    // defaults of SliceUpdate apply.
    void optimiseCopy() {
        // Points 103 and 104 are left out on purpose. They exist in the source alone, so they get
        // no optimised position and can move just by following their key frames 3 and 4.
        slice.variables = {{C, 0}, {K, 3}, {K, 4}, {P, 200}};
        slice.fixedVariables = {{K, 3}};
        slam::copySliceToMap(slice, *source, *working);
        working->keyFrame(4, false).pose = moved4;
        working->keyFrame(3, false).pose = mapSlicesPose(30, 0, 0); // fixed: mapSlicesPose copied, no drag
        working->mapPoint(200).position = Eigen::Vector3d(9, 9, 9);
        working->loopClosure(4, 3).score = 1.5;
        working->addLoopClosure(4, 2); // new: key frame 2 is not in the working map
        working->loopClosure(4, 2).score = 1.5;
        update.source = working.get();
        update.target = source.get();
    }

    MapSlice slice;
    slam::SliceUpdate update;
    // Key frame 4 starts at x = 4 with a yaw of 0.4, so this moves it by 0.5 and turns it by 0.2
    // rad, about 11.5 degrees. Both are well above the thresholds used below.
    const util::SE3 moved4 = mapSlicesPose(4.5, 1.0, 0.6);
};

TEST_F(MapSlicesApply, ThresholdsZeroMoveRigidly) {
    optimiseCopy();
    // Taken before the results are applied, since applying overwrites this pose in the source; the
    // rigid check below needs both the old and the new one.
    const util::SE3 old4 = source->keyFrame(4, false).pose;
    const Eigen::Vector3d point104 = source->mapPoint(104).position = Eigen::Vector3d(1, 0, 0);
    const Eigen::Vector3d point103 = source->mapPoint(103).position = Eigen::Vector3d(0, 1, 0);
    update.moveRigidly = true;
    slam::applySliceResults(slice, update);

    // Key frame 3 jumps from x = 3 to 30 but is fixed and so not counted. Likewise the one moved
    // point is 104: 200 takes its optimised position from the working map and is handled without
    // counting as moved.
    EXPECT_EQ(update.changedKeyFrames, 1);
    EXPECT_EQ(update.movedMapPoints, 1);
    EXPECT_EQ(update.handledMapPoints, (absl::btree_set<std::int32_t>{103, 104, 200}));
    EXPECT_EQ(source->mapPoint(200).position, Eigen::Vector3d(9, 9, 9));
    // 104 follows key frame 4 rigidly: same coordinates in its body frame.
    EXPECT_TRUE((moved4.inverse() * source->mapPoint(104).position)
                    .isApprox(old4.inverse() * point104, 1e-12));
    // Fixed key frame 3 claims 103 without moving it, and still takes its mapSlicesPose.
    EXPECT_EQ(source->mapPoint(103).position, point103);
    EXPECT_TRUE(source->keyFrame(3, false).pose.isApprox(mapSlicesPose(30, 0, 0)));
    EXPECT_TRUE(source->keyFrame(4, false).pose.isApprox(moved4));
    EXPECT_TRUE(source->keyFrame(4, false).vioPose.isApprox(mapSlicesPose(4, 2.0, 0.0)));
    EXPECT_EQ(source->loopClosure(4, 3).score, 1.0);
    // (4, 3) was in the source before and is clamped to 1.0, while the closure new to the source
    // arrives with its score of 1.5 unchanged.
    EXPECT_EQ(source->loopClosure(4, 2).score, 1.5);
}

TEST_F(MapSlicesApply, MovedKeyFramePlacesPointsFromDepth) {
    source->observation(4, 104).depth = 2.0f;
    // Image position (0, 0) of the normalized camera lies on its optical axis, so with a depth of
    // 2 the point is (0, 0, 2) in camera coordinates.
    source->observation(4, 104).measurements = {{0, 0.0f, 0.0f}};
    const Eigen::Vector3d untouched = source->mapPoint(200).position;
    optimiseCopy();
    update.translationThreshold = 0.1f;
    update.rotationThresholdDegrees = 1.0f;
    slam::applySliceResults(slice, update);

    EXPECT_EQ(update.changedKeyFrames, 1);
    EXPECT_EQ(update.movedMapPoints, 1);
    const slam::Camera &camera = source->camera(0);
    // camera.pose maps body to camera, so its inverse takes (0, 0, 2) to (-0.1, 0, 1.5) in the
    // body frame. moved4 turns that by 0.6 rad and shifts it, giving about (4.417, 0.944, 2.0) in
    // the world.
    const Eigen::Vector3d expected = moved4 * (camera.pose.inverse() * Eigen::Vector3d(0, 0, 2));
    EXPECT_TRUE(source->mapPoint(104).position.isApprox(expected, 1e-12));
    // Fixed key frame 3 is not tested and does not claim 103.
    EXPECT_EQ(update.handledMapPoints, (absl::btree_set<std::int32_t>{104, 200}));
    EXPECT_NE(source->mapPoint(200).position, untouched);
}

TEST_F(MapSlicesApply, SmallMotionBelowTheThresholdsDoesNotCount) {
    optimiseCopy();
    // A shift of 0.001 and a turn of 0.001 rad, about 0.057 degrees, stay below both thresholds of
    // 0.1 and 1 degree.
    const util::SE3 nudge = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(0.001, 0, 0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.001, Eigen::Vector3d::UnitZ())));
    // Replaces the large motion set by optimiseCopy. The nudge is applied on the right, in the
    // body frame of key frame 4.
    working->keyFrame(4, false).pose = source->keyFrame(4, false).pose * nudge;
    const Eigen::Vector3d point104 = source->mapPoint(104).position;
    update.translationThreshold = 0.1f;
    update.rotationThresholdDegrees = 1.0f;
    update.moveRigidly = true;
    slam::applySliceResults(slice, update);
    EXPECT_EQ(update.changedKeyFrames, 0);
    EXPECT_EQ(update.movedMapPoints, 0);
    EXPECT_EQ(source->mapPoint(104).position, point104);
    // The thresholds decide whether points follow, not whether the pose is taken: even this small
    // change is written to the source.
    EXPECT_TRUE(source->keyFrame(4, false).pose.isApprox(working->keyFrame(4, false).pose));
}

} // namespace
