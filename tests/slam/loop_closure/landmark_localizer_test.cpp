// Localisation against AprilTag landmarks.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/landmark_localizer.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"

namespace {

// Answers landmark optimisations as told and counts them.
class ScriptedOptimizer : public slam::LoopClosureOptimizer {
public:
    // Leaves the map untouched, so pose changes seen by the tests come from the localizer itself.
    bool optimizeLandmarkLoopClosure(slam::Map &, const void *, Stats &) override {
        ++calls;
        return accept;
    }
    bool optimizeLoopClosure(slam::Map &, slam::KeyFrame &, const int &, const util::SE3 *,
                             const std::vector<std::pair<int, int>> &, bool, int, Stats &) override {
        return false;
    }
    // The answer to give next; tests flip it between attempts to script a failure followed by a
    // success.
    bool accept = true;
    int calls = 0;
};

class RelocalisationByLandmarks : public ::testing::Test {
protected:
    RelocalisationByLandmarks() {
        map->addCamera(0).pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(0.05, 0.0, 0.0),
                                                                    Eigen::Quaterniond::Identity());
        map->addLandmark(5).pose = tag;
        for (int k = 1; k <= 2; ++k) map->addKeyFrame(k).pose = test::DescriptorScene::at(0.1 * k, 0, 0);
        map->addMapPoint(100).position = Eigen::Vector3d(1, 2, 3);
        map->createLatestKeyFrame(3)->pose = test::DescriptorScene::at(0.4, 0, 0);
        localizer = slam::LandmarkLocalizer::create(parameters.slam, &optimizer);
    }

    // Records tag 5 in the given key frame. The relative pose is filled in either way, so hasPose
    // alone decides whether the detection counts as known.
    void detect(int keyFrameId, bool known) {
        slam::LandmarkObservation &o = map->addLandmarkObservation(keyFrameId, 5, 0);
        o.tagId = 5;
        o.pose = cameraToTag;
        o.hasPose = known;
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    ScriptedOptimizer optimizer;
    // Declared after the optimizer, whose address it was given, so it is destroyed first.
    std::unique_ptr<slam::LandmarkLocalizer> localizer;
    const util::SE3 tag = test::DescriptorScene::at(2.0, 1.0, 0.5, 0.3);
    const util::SE3 cameraToTag = test::DescriptorScene::at(-0.2, 0.1, -1.5, -0.1);
};

TEST_F(RelocalisationByLandmarks, LandmarkLocalizationNeedsKnownTags) {
    // The latest key frame sees the tag but without a known pose, which is not enough to localise.
    detect(3, false);
    EXPECT_FALSE(localizer->localize(*map));
    detect(1, true);
    detect(3, true);
    // Two known detections in the stored key frames; three are needed.
    slam::LandmarkObservation &other = map->addLandmarkObservation(2, 5, 1);
    other.hasPose = false;
    EXPECT_FALSE(localizer->localize(*map));
    // Both attempts were turned down before reaching the optimizer, and neither leads to a reset
    // request.
    EXPECT_EQ(optimizer.calls, 0);
    EXPECT_FALSE(localizer->shouldReset(*map));
}

TEST_F(RelocalisationByLandmarks, FirstLandmarkLocalizationMovesTheMapToTheTagAndRollsBackOnFailure) {
    // Exactly the three known detections needed. Two of them belong to key frame 2 and differ in
    // the last argument, so detections are counted, not key frames.
    map->addLandmarkObservation(1, 5, 0).hasPose = true;
    map->addLandmarkObservation(2, 5, 0).hasPose = true;
    map->addLandmarkObservation(2, 5, 1).hasPose = true;
    detect(3, true);
    // Copies, not references, because localize moves these poses in place.
    const util::SE3 latestBefore = map->latestKeyFrame()->pose;
    const util::SE3 firstBefore = map->keyFrame(1, false).pose;

    optimizer.accept = false;
    // Two refused optimisations make one interval: shouldReset is false after the first and true
    // after the second. Asking again at once gives false, so a true answer is given once per
    // interval and the call is not a pure query.
    parameters.slam.landmarkLocalizationInterval = 2;
    EXPECT_FALSE(localizer->localize(*map));
    // Zero tolerance: the rollback must bring back the saved values, as undoing the correction by
    // its inverse could leave rounding errors.
    EXPECT_TRUE(map->latestKeyFrame()->pose.isApprox(latestBefore, 0.0));
    EXPECT_TRUE(map->keyFrame(1, false).pose.isApprox(firstBefore, 0.0));
    EXPECT_EQ(map->mapPoint(100).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(localizer->shouldReset(*map));
    EXPECT_FALSE(localizer->localize(*map));
    EXPECT_TRUE(localizer->shouldReset(*map));
    EXPECT_FALSE(localizer->shouldReset(*map));

    optimizer.accept = true;
    // The earlier failures and the reset request do not block a later attempt on the same
    // localizer.
    ASSERT_TRUE(localizer->localize(*map));
    EXPECT_TRUE(localizer->isLocalized());
    // The body pose: the tag's pose, the detection, then the camera's extrinsics.
    const util::SE3 expected = tag * cameraToTag * map->camera(0).pose;
    EXPECT_TRUE(map->latestKeyFrame()->pose.isApprox(expected, 1e-9));
    // Key frames and map points move with the same correction.
    const util::SE3 correction = expected * latestBefore.inverse();
    EXPECT_TRUE(map->keyFrame(1, false).pose.isApprox(correction * firstBefore, 1e-9));
    EXPECT_LT((map->mapPoint(100).position - correction * Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
}

} // namespace
