// Matching key points against map points by reprojection and descriptors.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map_points/reprojection_search.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"

namespace {

using slam::KeyPointWithDescriptorObservation;

// Checks which map point each query key point is matched to when the points are projected into a
// key frame and descriptors are compared by Hamming distance. The constructor gives the map 30
// points with one descriptor each. Tests then build query entries from those same points with a
// chosen number of flipped bits, so the expected distance is known exactly. The entries refer to
// bytes held in the fixture's storage, which therefore has to outlive the search.
class ReprojectionSearch : public ::testing::Test, public test::DescriptorScene {
protected:
    // The pose, the id list and the storage are set by their member initialisers before this body
    // runs, so the body can already use them.
    ReprojectionSearch() {
        // 256 bits * 0.1875 = a Hamming bound of exactly 48.
        parameters.slam.maxDescriptorDistance = 0.1875f;
        addPoints(30);
        keyFrame = &addKeyFrame(1, pose);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int id = int(i);
            map->addMapPoint(id).position = points[i];
            map->addMapPointDescriptor(id, key(-1.0f), descriptors[i].data(), BYTES);
            // Ids equal their position in the list, so a trainIdx of 9 in the tests can be read
            // directly as map point 9.
            ids.push_back(id);
        }
        search = slam::ReprojectionSearch::create(parameters.slam);
    }

    static slam::DescriptorObservationKey key(float logScale) {
        slam::DescriptorObservationKey k;
        k.logScale = logScale;
        return k;
    }

    // A query entry at point i's projection whose descriptor differs from the
    // point's in `flipped` bits (kept alive in `storage`).
    KeyPointWithDescriptorObservation entry(int i, int keyPointIndex, int flipped, float logScale = -1.0f) {
        storage.push_back(descriptors[std::size_t(i)]);
        // Flips the lowest bits first, byte by byte: 10 flips change all of byte 0 and two bits of
        // byte 1. Each bit is flipped once, so the Hamming distance equals the count.
        for (int b = 0; b < flipped; ++b) storage.back()[std::size_t(b / 8)] ^= std::uint8_t(1u << (b % 8));
        Eigen::Vector2d pixel;
        // The inverse pose takes the world point into the camera before projection, so the entry
        // lies exactly on the point's projection.
        EXPECT_TRUE(trackerCamera->rayToPixel(pose.inverse() * points[std::size_t(i)], pixel));
        KeyPointWithDescriptorObservation e;
        e.x = float(pixel.x());
        e.y = float(pixel.y());
        e.keyPointIndex = keyPointIndex;
        e.observation = slam::DescriptorObservationView(key(logScale), storage.back().data());
        return e;
    }

    std::vector<cv::DMatch> run(const std::vector<KeyPointWithDescriptorObservation> &query, bool unique) {
        // Starts with a stale match so that the size checks also prove that the search replaces
        // the output instead of appending to it.
        std::vector<cv::DMatch> matches{cv::DMatch(9, 9, 9.0f)};
        search->searchByReprojection(*map, *keyFrame, map->camera(0), ids, query, acceptAll, unique, matches);
        return matches;
    }

    const util::SE3 pose = at(0.1, -0.05, 0.2, 0.03);
    slam::KeyFrame *keyFrame = nullptr;
    std::vector<int> ids;
    std::vector<std::vector<std::uint8_t>> storage = std::vector<std::vector<std::uint8_t>>();
    std::unique_ptr<slam::ReprojectionSearch> search;
    std::function<bool(const slam::MapPoint &)> acceptAll = [](const slam::MapPoint &) { return true; };
};

TEST_F(ReprojectionSearch, MatchesProjectionsWithinTheHammingBound) {
    storage.reserve(16);
    // Runs of one key point each; distance 48 is kept, 49 is not.
    const std::vector<KeyPointWithDescriptorObservation> query = {entry(3, 0, 10), entry(5, 1, 48), entry(7, 2, 49),
                                                                   entry(9, 3, 0)};
    const std::vector<cv::DMatch> matches = run(query, true);
    // The entry with 49 flipped bits is gone, and the rest are ordered by distance 0, 10, 48,
    // which are query entries 3, 0 and 1.
    ASSERT_EQ(matches.size(), 3u);
    // Ascending distance.
    EXPECT_EQ(matches[0].queryIdx, 3);
    EXPECT_EQ(matches[0].trainIdx, 9);
    EXPECT_EQ(matches[0].distance, 0.0f);
    EXPECT_EQ(matches[1].trainIdx, 3);
    EXPECT_EQ(matches[1].distance, 10.0f);
    EXPECT_EQ(matches[2].queryIdx, 1);
    EXPECT_EQ(matches[2].trainIdx, 5);
    EXPECT_EQ(matches[2].distance, 48.0f);
    for (const cv::DMatch &m : matches) EXPECT_EQ(m.imgIdx, -1);
}

TEST_F(ReprojectionSearch, RunsReportTheirFirstEntryAndUniqueMatchingKeepsTheFirstRun) {
    storage.reserve(16);
    // Key point 0 has two descriptors (entries 0 and 1); key points 1 and 2
    // sit on the same map point at equal distance.
    const std::vector<KeyPointWithDescriptorObservation> query = {entry(4, 0, 40), entry(4, 0, 2), entry(6, 1, 5),
                                                                   entry(6, 2, 5)};
    std::vector<cv::DMatch> matches = run(query, true);
    ASSERT_EQ(matches.size(), 2u);
    // The best descriptor of key point 0 is entry 1 at distance 2, yet the match names entry 0,
    // where the run starts. A caller must not use queryIdx to find the winning descriptor.
    EXPECT_EQ(matches[0].queryIdx, 0);
    EXPECT_EQ(matches[0].distance, 2.0f);
    EXPECT_EQ(matches[1].queryIdx, 2);
    EXPECT_EQ(matches[1].trainIdx, 6);

    matches = run(query, false);
    // Without unique matching both key points keep map point 6, and the tie at distance 5 stays in
    // query order.
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[1].queryIdx, 2);
    EXPECT_EQ(matches[2].queryIdx, 3);
}

TEST_F(ReprojectionSearch, ScaleAndFilterLimitCandidates) {
    storage.reserve(16);
    // The fixture's descriptors carry no scale, so this one is replaced by a descriptor with log
    // scale 1 to bring the scale check into play.
    map->resetMapPointDescriptors(2);
    map->addMapPointDescriptor(2, key(1.0f), descriptors[2].data(), BYTES);
    const float tolerance = std::log(2.0f * parameters.slam.orbScaleFactor);
    // Within and beyond the scale tolerance, and without a scale.
    EXPECT_EQ(run({entry(2, 0, 0, 1.0f + tolerance - 0.01f)}, true).size(), 1u);
    EXPECT_TRUE(run({entry(2, 0, 0, 1.0f + tolerance + 0.01f)}, true).empty());
    EXPECT_EQ(run({entry(2, 0, 0, -1.0f)}, true).size(), 1u);

    // The filter removes map points; no ids or an empty filter.
    std::vector<cv::DMatch> matches;
    search->searchByReprojection(*map, *keyFrame, map->camera(0), ids, {entry(3, 0, 0)},
                                 [](const slam::MapPoint &p) { return p.id != 3; }, true, matches);
    EXPECT_TRUE(matches.empty());
    // A leftover entry shows that the output is cleared even when there are no ids to search.
    matches.push_back(cv::DMatch());
    search->searchByReprojection(*map, *keyFrame, map->camera(0), {}, {entry(3, 0, 0)}, acceptAll, true, matches);
    EXPECT_TRUE(matches.empty());
    // The empty braces make an empty std::function, which throws when it is called on a candidate.
    EXPECT_THROW(search->searchByReprojection(*map, *keyFrame, map->camera(0), ids, {entry(3, 0, 0)}, {}, true,
                                              matches),
                 std::bad_function_call);
    // Id 999 was never added to the map, so an unknown id raises an error rather than being
    // skipped.
    EXPECT_THROW(search->searchByReprojection(*map, *keyFrame, map->camera(0), {999}, {entry(3, 0, 0)}, acceptAll,
                                              true, matches),
                 std::out_of_range);
}

TEST_F(ReprojectionSearch, MaxAngleBoundsTheCone) {
    storage.reserve(4);
    // A key point 12 pixels (about 1.7 degrees) off the projection: inside 2 degrees, outside 1.
    KeyPointWithDescriptorObservation e = entry(8, 0, 0);
    // Near the image centre 12 / 400 = 0.03 radians, about 1.7 degrees; away from the centre the
    // same shift spans a slightly smaller angle.
    e.x += 12.0f;
    EXPECT_EQ(run({e}, true).size(), 1u);
    // The setter takes degrees and returns the cosine of the new bound. This check also changes
    // the search, so it has to stay before the next run.
    EXPECT_NEAR(search->setMaxAngle(1.0f), std::cos(1.0 / 180.0 * 3.141592653589793), 1e-12);
    EXPECT_TRUE(run({e}, true).empty());
}

} // namespace
