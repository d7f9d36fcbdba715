// Map points from the odometry's feature tracks.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "slam/map_points/vio_map_point_creator.hpp"
#include "tests/slam/map_points/descriptor_scene.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

// Feeds hand-made feature tracks to the creator key frame by key frame and checks when a track
// becomes a map point and what is stored for it. A track with depth is placed at once, while one
// without depth waits until its views have a baseline. The track and map point id maps are kept in
// the fixture and updated by each call, so the order of the calls is part of every scenario. Key
// frames have to be added to the map before their tracks are processed.
class MapPointCreatorsFromTracks : public ::testing::Test, public test::DescriptorScene {
protected:
    MapPointCreatorsFromTracks() : builder(parameters, {test::PinholeView{640, 480, 400.0, 400.0, 320.0, 240.0}}) {
        frameSet = builder.make({cv::Mat::zeros(480, 640, CV_8UC1)}, 0.0, 0);
        frameSet->getVioFrames(frames);
        creator = slam::VioMapPointCreator::create(&nextMapPointId, parameters, 0);
    }

    // Track `id` seeing `point` from a key frame at `pose`, with or without its depth.
    slam::TrackObservation track(int id, const Eigen::Vector3d &point, const util::SE3 &pose, bool withDepth) const {
        // Moves the world point into the camera, so that both the pixel and the depth are relative
        // to this key frame.
        const Eigen::Vector3d inCamera = pose.inverse() * point;
        Eigen::Vector2d pixel;
        EXPECT_TRUE(trackerCamera->rayToPixel(inCamera, pixel));
        slam::TrackObservation t;
        t.id = id;
        t.status = {{1, 0}};
        t.pixel[0] = pixel.cast<float>();
        // Depth is the length of the ray and not z; -1 marks a track without depth.
        t.depth = withDepth ? float(inCamera.norm()) : -1.0f;
        return t;
    }

    void process(const slam::KeyFrame &keyFrame, const std::vector<slam::TrackObservation> &tracks,
                 const slam::DescriptorObservationStore &descriptors = {}) {
        creator->processTracks(*map, keyFrame, trackToMapPoint, mapPointToTrack, links, frames, tracks, descriptors);
    }

    test::FrameSetBuilder builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    // These are raw pointers filled in by the frame set, so the fixture holds on to the frame set
    // as well.
    std::vector<const tracker::Frame *> frames;
    std::unique_ptr<slam::VioMapPointCreator> creator;
    slam::VioMapPointCreator::IdMap trackToMapPoint, mapPointToTrack;
    std::vector<slam::TrackKeyPointLink> links;
    const Eigen::Vector3d p{0.3, -0.2, 3.0};
    const Eigen::Vector3d q{-0.5, 0.1, 4.0};
};

TEST_F(MapPointCreatorsFromTracks, DepthPlacesAPointAtOnceAndLaterKeyFramesAddObservations) {
    const util::SE3 first = at(0.0, 0.0, 0.0), second = at(0.2, 0.0, 0.1);
    process(addKeyFrame(1, first), {track(7, p, first, true)});
    ASSERT_EQ(trackToMapPoint.count(7), 1u);
    const int id = trackToMapPoint.at(7);
    EXPECT_EQ(mapPointToTrack.at(id), 7);
    EXPECT_LT((map->mapPoint(id).position - p).norm(), 1e-5);
    EXPECT_FLOAT_EQ(map->observation(1, id).depth, float(p.norm()));

    // The point stays where it is; the second key frame only observes it.
    slam::TrackObservation again = track(7, p + Eigen::Vector3d(0.5, 0, 0), second, true);
    process(addKeyFrame(2, second), {again});
    EXPECT_LT((map->mapPoint(id).position - p).norm(), 1e-5);
    EXPECT_TRUE(map->hasObservation(2, id));
    // Just id 100 was used, so the second sighting created no new point.
    EXPECT_EQ(nextMapPointId, 101u);
}

TEST_F(MapPointCreatorsFromTracks, MonocularTracksWaitForABaseline) {
    // Key frame 2 only turns: no baseline to key frame 1 yet.
    const util::SE3 poses[] = {at(0.0, 0.0, 0.0), at(0.0, 0.0, 0.0, 0.03), at(0.4, 0.0, 0.0)};
    process(addKeyFrame(1, poses[0]), {track(3, q, poses[0], false)});
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(trackToMapPoint.count(3), 0u);
    // A pure turn leaves both rays starting from the same centre, so the distance to q cannot be
    // found, however much the pixel moves.
    process(addKeyFrame(2, poses[1]), {track(3, q, poses[1], false)});
    EXPECT_EQ(map->mapPointCount(), 0u);
    process(addKeyFrame(3, poses[2]), {track(3, q, poses[2], false)});
    ASSERT_EQ(map->mapPointCount(), 1u);
    const int id = trackToMapPoint.at(3);
    EXPECT_LT((map->mapPoint(id).position - q).norm(), 1e-3);
    // Key frame 2 could not help to place the point on its own, but its waiting view still becomes
    // an observation.
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(map->hasObservation(k, id)) << k;
    }
    // Earlier views get the distance to their camera as depth; the current one keeps the track's.
    EXPECT_NEAR(map->observation(1, id).depth, (q - poses[0].translation()).norm(), 1e-3);
    EXPECT_NEAR(map->observation(2, id).depth, (q - poses[1].translation()).norm(), 1e-3);
    EXPECT_EQ(map->observation(3, id).depth, -1.0f);
}

TEST_F(MapPointCreatorsFromTracks, EndedTracksAndSharedPointsAreForgotten) {
    const util::SE3 poses[] = {at(0.0, 0.0, 0.0), at(0.2, 0.0, 0.0), at(0.4, 0.0, 0.0)};
    // Track 4 waits in key frame 1, is absent from key frame 2 (it ended:
    // its views are dropped) and a track of the same id comes back in 3.
    process(addKeyFrame(1, poses[0]), {track(4, q, poses[0], false), track(5, p, poses[0], true)});
    const int five = trackToMapPoint.at(5);
    process(addKeyFrame(2, poses[1]), {track(6, p, poses[1], true)});
    // A track that is missing from a key frame loses its link in both directions. The map point
    // itself stays in the map and is used again below.
    EXPECT_EQ(trackToMapPoint.count(5), 0u);
    EXPECT_EQ(mapPointToTrack.count(five), 0u);
    // Key frames 1 and 3 are 0.4 apart, the baseline that places q in the monocular test. That
    // nothing is placed here shows that the first view was dropped.
    process(addKeyFrame(3, poses[2]), {track(4, q, poses[2], false)});
    EXPECT_EQ(trackToMapPoint.count(4), 0u);

    // Two tracks of one map point in a key frame: only the first observes it.
    trackToMapPoint[8] = five;
    trackToMapPoint[9] = five;
    slam::TrackObservation a = track(8, p, poses[2], true), b = track(9, p, poses[2], true);
    // Shifts the second track by 5 pixels so that the stored measurement reveals which of the two
    // was used.
    b.pixel[0] += Eigen::Vector2f(5.0f, 0.0f);
    process(addKeyFrame(4, poses[2]), {a, b});
    ASSERT_TRUE(map->hasObservation(4, five));
    // Measurements are stored in the camera model's coordinates and not in pixels, so the expected
    // value goes through the same conversion.
    EXPECT_FLOAT_EQ(map->observation(4, five).measurements[0].x,
                    [&] {
                        Eigen::Vector2f model;
                        map->camera(0).model->pixelToModel(a.pixel[0], model);
                        return model.x();
                    }());
}

TEST_F(MapPointCreatorsFromTracks, DescriptorsGetTheViewDirectionAndLogScale) {
    slam::DescriptorObservationStore store;
    std::uint8_t bytes[32] = {1, 2, 3};
    slam::DescriptorObservationStore::Views views;
    views[0] = slam::DescriptorObservationStore::View{{{0, 0, 0}, 2.0f, -1.0f}, bytes};
    store.addEntry(views, sizeof(bytes));
    // Reuses the same views for a second entry. The first entry keeps its size of 2, as checked
    // below, so the store does not follow later changes to the views.
    views[0]->key.size = -1.0f;
    store.addEntry(views, sizeof(bytes));
    const util::SE3 pose = at(0.1, 0.0, 0.0);
    // Descriptor entries go with tracks by position: entry 0 belongs to track 1 and entry 1 to
    // track 2.
    process(addKeyFrame(1, pose), {track(1, p, pose, true), track(2, q, pose, true)}, store);
    const slam::DescriptorObservationView good = *map->mapPointDescriptors(trackToMapPoint.at(1)).begin();
    const Eigen::Vector3d d = p - pose.translation();
    // The distance is divided by focal length times descriptor size. Here d = (0.2, -0.2, 3),
    // about 3.013 long, so the log scale is log(3.013 / 800), about -5.58.
    EXPECT_NEAR(good.key.logScale, std::log(d.norm() / (400.0 * 2.0)), 1e-5);
    EXPECT_NEAR(good.key.direction[0], d.normalized().x(), 1e-6);
    EXPECT_EQ(good.key.size, 2.0f);
    // A negative fourth word: no direction, no scale.
    const slam::DescriptorObservationView bad = *map->mapPointDescriptors(trackToMapPoint.at(2)).begin();
    // Both values are the ones put into the entry, so the descriptor is still attached but its key
    // is left as it was.
    EXPECT_EQ(bad.key.logScale, -1.0f);
    EXPECT_EQ(bad.key.direction[0], 0.0f);
}

} // namespace
