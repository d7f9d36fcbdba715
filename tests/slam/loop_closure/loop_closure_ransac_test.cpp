// Checking loop-closure matches by the absolute-pose RANSAC.

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"

namespace {

// Train map points 1000 + i at the scene's points; query map points 2000 + i
// at the same points moved by the odometry's drift, observed by key frame 10,
// whose map pose drifted by the same amount.
class LoopClosure : public ::testing::Test, public test::DescriptorScene {
protected:
    LoopClosure() {
        addPoints(60);
        map->addCamera(1).model = slam::Camera::createModel(parameters.slam, trackerCamera);
        keyFrame = &addKeyFrame(10, drift * truePose);
        for (std::size_t i = 0; i < points.size(); ++i) {
            map->addMapPoint(1000 + int(i)).position = points[i];
            map->addMapPoint(2000 + int(i)).position = drift * points[i];
            observe(int(i), 0);
        }
        ransac = slam::LoopClosureRansac::create(parameters, 1, nullptr);
    }

    void observe(int i, int cameraId) {
        Eigen::Vector2f model;
        ASSERT_TRUE(map->camera(0).model->rayToModel(truePose.inverse() * points[std::size_t(i)], model));
        slam::MapPointObservation &observation = map->addObservation(10, 2000 + i);
        observation.mapPointId = 2000 + i;
        observation.measurements.assign(1, {cameraId, model.x(), model.y()});
    }

    // Matches of query i with train i (distance i) for i in [0, count).
    static std::vector<cv::DMatch> correct(int count) {
        std::vector<cv::DMatch> matches;
        for (int i = count - 1; i >= 0; --i) matches.emplace_back(2000 + i, 1000 + i, float(i));
        return matches;
    }

    bool check(std::vector<cv::DMatch> &matches) {
        result = slam::LoopClosureRansac::Result();
        ransac->check(*map, *keyFrame, map->camera(0), matches, result);
        return !matches.empty();
    }

    const util::SE3 truePose = at(0.2, -0.1, 0.3, 0.1);
    const util::SE3 drift = at(0.5, 0.0, -0.4, 0.2);
    slam::KeyFrame *keyFrame = nullptr;
    std::unique_ptr<slam::LoopClosureRansac> ransac;
    slam::LoopClosureRansac::Result result;
};

TEST_F(LoopClosure, RansacRecoversTheCameraPoseAndKeepsOneToOneInliers) {
    std::vector<cv::DMatch> matches = correct(40);
    // Outliers (wrong train points) and a repeat of query 4's pair at a larger distance.
    for (int i = 0; i < 10; ++i) matches.emplace_back(2040 + i, 1000 + (i * 7 + 13) % 60, 1.5f);
    matches.emplace_back(2004, 1004, 100.0f);
    ASSERT_TRUE(check(matches));
    const util::SE3 expected = map->camera(0).pose * truePose.inverse();
    EXPECT_LT((result.pose.translation() - expected.translation()).norm(), 1e-6);
    EXPECT_LT(result.pose.rotation().angularDistance(expected.rotation()), 1e-6);
    EXPECT_TRUE(result.valid);
    ASSERT_EQ(matches.size(), 40u);
    for (std::size_t k = 0; k < matches.size(); ++k) {
        EXPECT_EQ(matches[k].trainIdx - 1000, matches[k].queryIdx - 2000);
        // Sorted by distance.
        EXPECT_EQ(matches[k].distance, float(k));
    }
}

TEST_F(LoopClosure, RansacNeedsFifteenInliers) {
    std::vector<cv::DMatch> matches = correct(14);
    EXPECT_FALSE(check(matches));
    matches = correct(15);
    EXPECT_TRUE(check(matches));
    EXPECT_EQ(matches.size(), 15u);
    // 15 correspondences of which one observes through the other camera.
    matches = correct(15);
    observe(7, 1);
    EXPECT_FALSE(check(matches));
    matches = correct(20);
    ASSERT_TRUE(check(matches));
    EXPECT_EQ(matches.size(), 19u);
    for (const cv::DMatch &m : matches) EXPECT_NE(m.queryIdx, 2007);
}

TEST_F(LoopClosure, RansacMissingRecordsThrow) {
    std::vector<cv::DMatch> matches = correct(20);
    matches.emplace_back(2001, 999, 0.5f);
    EXPECT_THROW(check(matches), std::out_of_range);
    matches = correct(20);
    map->removeObservation(10, 2003);
    map->addMapPoint(2003);
    EXPECT_THROW(check(matches), std::out_of_range);
}

} // namespace
