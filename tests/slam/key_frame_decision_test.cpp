// Key-frame redundancy and local-map tracking.

#include <cmath>
#include <cstdint>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/key_frame_decision.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tests/slam/map/map_fixtures.hpp"

namespace {

// Translation runs along x and the turn is about x as well, so the angle tilts the z axis by its
// full amount and the two quantities can be varied independently.
util::SE3 poseAt(double x, double axisDegrees) {
    const double radians = axisDegrees * M_PI / 180.0;
    return util::SE3::fromTranslationRotation(Eigen::Vector3d(x, 0.0, 0.0),
                                              Eigen::Quaterniond(Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitX())));
}

class KeyFrameDecision : public ::testing::Test {
protected:
    // Key frame 1 at the origin, key frame 2 offset by the distance and turned by the angle.
    void twoKeyFrames(double distance, double degrees) {
        // A fresh map on each call drops the loop closures, observations and constraints of the
        // previous scenario, so one test can run several in a row. References into the old map
        // dangle afterwards.
        map = slam::Map::create();
        test::addChain(*map, {1, 2});
        map->keyFrame(1, false).pose = poseAt(0.0, 0.0);
        map->keyFrame(2, false).pose = poseAt(distance, degrees);
    }
    // Looks the key frame up by id on each call because twoKeyFrames replaces the map.
    bool stays(int id, bool localized = true) {
        return slam::keyFrameStays(*map, map->keyFrame(id, false), localized, parameters);
    }

    odometry::ParametersSlam parameters;
    std::unique_ptr<slam::Map> map;
};

TEST_F(KeyFrameDecision, RedundancyByDistanceAndViewingAngle) {
    struct Case {
        double distance, degrees;
        bool stays;
    };
    // The first three cases bracket the default limits by changing one value at a time: 0.1 m with
    // 20 degrees is redundant, while 0.2 m or 40 degrees alone is enough to stay. At 160 degrees
    // the sine equals that of 20 degrees (0.342), so a measure that folds large angles back would
    // wrongly drop the key frame.
    for (const Case &c : {Case{0.1, 20.0, false}, Case{0.2, 20.0, true}, Case{0.1, 40.0, true}, Case{0.0, 0.0, false},
                          Case{0.1, 160.0, true}}) {
        SCOPED_TRACE(testing::Message() << c.distance << " m " << c.degrees << " deg");
        twoKeyFrames(c.distance, c.degrees);
        EXPECT_EQ(stays(2), c.stays);
        // Only older key frames count: the oldest is never redundant.
        EXPECT_TRUE(stays(1));
    }
}

TEST_F(KeyFrameDecision, KeptDespiteCloseNeighbour) {
    // Loop-closure members stay.
    twoKeyFrames(0.0, 0.0);
    // At zero distance and angle key frame 2 would be redundant, as the table above shows, so the
    // loop closure alone must keep it.
    map->addLoopClosure(2, 1);
    EXPECT_TRUE(stays(2));

    // Landmark observers stay while SLAM is not localised.
    twoKeyFrames(0.0, 0.0);
    map->addLandmarkObservation(2, 7, 0);
    EXPECT_TRUE(stays(2, false));
    EXPECT_FALSE(stays(2, true));

    // The first key frame of a run of absolute-pose constraints stays; later ones do not.
    twoKeyFrames(0.0, 0.0);
    // With key frame 1 unconstrained, key frame 2 starts the run and stays.
    map->addVioConstraint(2).setAbsolutePose(slam::AbsolutePoseSample{});
    EXPECT_TRUE(stays(2));
    // The map is deliberately not rebuilt here: constraining key frame 1 as well makes key frame 2
    // a later member of the same run, which flips the answer.
    map->addVioConstraint(1).setAbsolutePose(slam::AbsolutePoseSample{});
    EXPECT_FALSE(stays(2));
}

} // namespace

namespace {

struct TrackingCase {
    bool relocalising;
    // Applies when relocalising is false; the other minimum applies when it is true. Cases set the
    // one not in force to the opposite extreme, so swapping them would flip the result.
    unsigned minPoints;
    unsigned minPointsRelocalising;
    // Whether map points get descriptors. Without them tracking fails even with both minimums at
    // 1.
    bool described;
    bool placed;
};

TEST_F(KeyFrameDecision, LocalMapTrackingPlacesTheKeyFrameAndCountsSupportedPoints) {
    for (const TrackingCase &c : {TrackingCase{false, 10, 1000, true, true}, TrackingCase{false, 1000, 10, true, false},
                                  TrackingCase{true, 1000, 10, true, true}, TrackingCase{false, 1, 1, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.relocalising << " " << c.minPoints << " " << c.minPointsRelocalising);
        test::SyntheticMap synthetic;
        slam::Map &map = synthetic.map();
        const std::uint8_t bytes[4] = {1, 2, 3, 4};
        if (c.described) {
            for (auto &[id, point] : map.mapPoints()) map.addMapPointDescriptor(id, slam::DescriptorObservationKey{}, bytes, 4);
        }
        slam::KeyFrame &keyFrame = map.keyFrame(5, false);
        // Shifts the start by about 0.062 m, six times the 1e-2 tolerance checked below, so the
        // pose check cannot pass unless the pose is really optimised.
        keyFrame.pose.translation() += Eigen::Vector3d(0.05, -0.03, 0.02);
        // A point only this key frame sees, far from where its depth puts it.
        const int lonely = 5000;
        map.addMapPoint(lonely).position = Eigen::Vector3d(50.0, 50.0, 50.0);
        if (c.described) map.addMapPointDescriptor(lonely, slam::DescriptorObservationKey{}, bytes, 4);
        slam::MapPointObservation &observation = map.addObservation(5, lonely);
        observation.measurements.push_back({0, 0.1f, -0.05f});
        observation.depth = 2.0f;

        odometry::Parameters parameters;
        // All parameters are set before the optimizer is created from them.
        parameters.slam.mapOptimizationIterations = 20;
        parameters.slam.localMapTrackingMinPoints = c.minPoints;
        parameters.slam.localMapTrackingMinPointsAfterLoop = c.minPointsRelocalising;
        const auto optimizer = slam::PoseOptimizer::create(parameters);
        EXPECT_EQ(slam::localMapTracking(map, keyFrame, c.relocalising, *optimizer, parameters.slam), c.placed);

        if (!c.described) continue;
        // Placed or not, the pose was optimised and the lonely point re-placed from its depth.
        EXPECT_LT((keyFrame.pose.translation() - synthetic.truePose(5).translation()).norm(), 1e-2);
        // The depth is a distance along the viewing ray, not a z coordinate: the ray is normalised
        // before scaling to 2, which puts the point at z = 1.99 in the camera. The tolerance is
        // wider than the pose's because the remaining pose error carries over to the point.
        const Eigen::Vector3d expected = synthetic.truePose(5) * (Eigen::Vector3d(0.1, -0.05, 1.0).normalized() * 2.0);
        EXPECT_LT((map.mapPoint(lonely).position - expected).norm(), 0.05);
    }
}

} // namespace
