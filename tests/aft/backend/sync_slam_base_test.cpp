/*
 * Tests the base that the VIO and SLAM sides share, through a subclass that opens up its protected
 * members. Covered are the options its constructor refuses, the name and counters it derives from
 * its arguments, and the anchor and map points that local bundle adjustment selects. runLocal()
 * goes through optimizeMap(); the anchor, its use count and the adjuster's content stay in the
 * object, so tests read them afterwards and the order of runs matters.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "aft/backend/sync_slam_base.hpp"
#include "aft/culling/marginalizers.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/synthetic_map.hpp"

namespace {

// The accessors return references to the live members, so tests build the map in place and inspect
// the adjuster that the last run filled.
class Base : public aft::SyncSlamBase {
public:
    Base(const odometry::Parameters &parameters, bool isVio) : aft::SyncSlamBase(parameters, nullptr, isVio) {}
    using aft::SyncSlamBase::absolutePoseAligner;
    using aft::SyncSlamBase::keyFrameCreator;
    using aft::SyncSlamBase::nextMapPointId;
    const char *baseName() const { return name; }
    slam::Map &theMap() { return *map; }
    int anchor() const { return localAnchor; }
    unsigned anchorUses() const { return localAnchorUses; }
    const slam::BundleAdjuster &adjuster() const { return *bundleAdjuster; }
    slam::BundleAdjuster::Status runLocal() {
        MapOptimizationArgs args;
        args.kind = MapOptimizationArgs::LOCAL_BA;
        return optimizeMap(args);
    }
};

// Each case leaves all later options switched on, so the text shows which check fires first: with
// all three set it is x:83, and with icp alone x:85.
TEST(AftSlamBases, RefusesUnsupportedOptionsInOrder) {
    struct Case {
        bool landmarks, load, icp;
        const char *text;
    };
    for (const Case &c : {Case{true, true, true, "Tervalo error: x:83"}, Case{false, true, true, "Tervalo error: x:84"},
                          Case{false, false, true, "Tervalo error: x:85"}}) {
        odometry::Parameters parameters;
        parameters.slam.useLandmarks = c.landmarks;
        parameters.slam.mapLoadPath = c.load ? "map.bin" : "";
        parameters.slam.icpEnabled = c.icp;
        EXPECT_EQ(test::exceptionText([&] { Base base(parameters, true); }), c.text);
    }
}

TEST(AftSlamBases, NamesCountersAndParts) {
    odometry::Parameters parameters;
    Base quiet(parameters, true);
    // At the default verbosity the name stays null, so it must not be used as a string without a
    // check.
    EXPECT_EQ(quiet.baseName(), nullptr);
    EXPECT_EQ(quiet.nextMapPointId, 1u);
    EXPECT_NE(quiet.keyFrameCreator, nullptr);
    EXPECT_EQ(quiet.absolutePoseAligner, nullptr);

    parameters.verbosity = 2;
    parameters.slam.useAbsolutePosePrior = true;
    Base vio(parameters, true);
    EXPECT_STREQ(vio.baseName(), "VIO");
    EXPECT_NE(vio.absolutePoseAligner, nullptr);
    Base slam(parameters, false);
    EXPECT_STREQ(slam.baseName(), "SLAM");
    // The two sides start far apart: the VIO side counts from 1 and would need 999999999 ids to
    // reach the first SLAM one.
    EXPECT_EQ(slam.nextMapPointId, 1000000000u);
}

TEST(AftSlamBases, LocalAdjustmentAnchorChoice) {
    odometry::Parameters parameters;
    Base off(parameters, false);
    // Local adjustment is off by default: the call returns early in effect, and the anchor keeps
    // its initial -1.
    EXPECT_EQ(off.runLocal(), slam::BundleAdjuster::NOT_IMPROVED);
    EXPECT_EQ(off.anchor(), -1);

    parameters.slam.localBaEnabled = true;
    parameters.slam.localBaAnchorReuse = 2;
    parameters.slam.localBaWindow = 3;
    Base base(parameters, false);
    slam::Map &map = base.theMap();
    for (int id = 0; id < 4; ++id) {
        map.addKeyFrame(id);
        // The walk follows these links to the previous key frame. There are no map points, so the
        // result of runLocal() is ignored and only the anchor is checked.
        if (id > 0) map.setPreviousKeyFrame(id, id - 1);
    }
    // The walk from the newest reaches the oldest key frame within the window.
    base.runLocal();
    // Newest 3 and window 3: three steps back end at key frame 0.
    EXPECT_EQ(base.anchor(), 0);
    EXPECT_EQ(base.anchorUses(), 1u);
    // Next time it stops at the key frame after the anchor: the anchor stays
    // while its uses stay within the reuse limit, then moves on.
    base.runLocal();
    EXPECT_EQ(base.anchor(), 0);
    EXPECT_EQ(base.anchorUses(), 2u);
    base.runLocal();
    EXPECT_EQ(base.anchor(), 1);
    EXPECT_EQ(base.anchorUses(), 1u);
    // A longer chain than the window: the anchor is where the budget ends.
    for (int id = 4; id < 8; ++id) {
        map.addKeyFrame(id);
        map.setPreviousKeyFrame(id, id - 1);
    }
    base.runLocal();
    // Newest 7 less window 3 gives 4. The former anchor, 1, is out of reach, so its remaining
    // reuse no longer counts.
    EXPECT_EQ(base.anchor(), 4);
}

TEST(AftSlamBases, MapPointBudgetKeepsPointsOfTheNewestKeyFrame) {
    odometry::Parameters parameters;
    parameters.slam.localBaEnabled = true;
    parameters.slam.baMaxMapPoints = 10;
    Base base(parameters, false);
    test::SyntheticMap synthetic(test::SyntheticMapOptions{.keyFrames = 6, .points = 60});
    slam::Map &map = base.theMap();
    // The base's map is still empty, so the whole synthetic map is taken over, key frames 0 to 5
    // included.
    aft::importMissingMapContent(map, synthetic.map());
    // A point the newest key frame no longer sees scores 100000 lower.
    int demoted = -1;
    for (const auto &[id, point] : map.mapPoints()) {
        if (map.hasObservation(5, id) && map.hasObservation(4, id) && map.hasObservation(3, id)) {
            demoted = id;
            break;
        }
    }
    ASSERT_NE(demoted, -1);
    // Key frames 3 and 4 still see the point, so it remains a candidate and only its score can
    // keep it out. Removing it after the loop leaves the map unchanged during iteration.
    map.removeObservation(5, demoted);

    base.runLocal();
    int kept = 0;
    for (const auto &[id, point] : map.mapPoints()) {
        if (!base.adjuster().containsMapPoint(id)) continue;
        ++kept;
        EXPECT_TRUE(map.hasObservation(5, id)) << id;
    }
    // Exactly 10 of the 60 points: the budget is used up, and entirely by points that key frame 5
    // sees.
    EXPECT_EQ(kept, 10);
    EXPECT_FALSE(base.adjuster().containsMapPoint(demoted));
}

} // namespace
