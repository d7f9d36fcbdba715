/*
 * Checks the RGB-D tracker on rendered images of a textured plane, where the right answer can be
 * computed. The fixture renders a colour and a depth image for a frame number, packs them into a
 * frame set with a depth frame attached, and wraps that as input for the public tracker or the
 * RGB-D back end. The expected second-view pixel comes from intersecting the same plane under the
 * same poses, so rendering and checking share one geometry. Parameters are edited before a tracker
 * is created from them, and each configuration gets a new tracker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_rgbd.hpp"

namespace {

using tracker::Feature;
using Tracks = std::vector<Feature>;

constexpr int TRACKER_RGBD_WIDTH = 320;
constexpr int TRACKER_RGBD_HEIGHT = 240;
constexpr int DEPTH_WIDTH = 160;
constexpr int DEPTH_HEIGHT = 120;
// Rendering, the frame set entry and the depth frame all take this one value; they have to agree
// for a stored depth to be read back at the distance it was rendered.
constexpr double SCALE = 0.001;

test::PinholeView depthView() {
    test::PinholeView view;
    view.width = DEPTH_WIDTH;
    view.height = DEPTH_HEIGHT;
    view.fx = view.fy = 100.0;
    // The principal point is the middle of the pixel grid: (160 - 1) / 2 = 79.5 and (120 - 1) / 2
    // = 59.5.
    view.cx = 79.5;
    view.cy = 59.5;
    // The depth camera sits 5 cm right of the colour camera.
    view.worldToCamera = test::translationMatrix(-0.05, 0.0, 0.0);
    return view;
}

// A colour camera with a separate, smaller depth camera beside it, moving in
// front of a tilted textured plane; each frame set holds the rendered colour
// image and depth image with a depth frame attached, as the public
// interface prepares RGB-D input.
class TrackerRgbd : public ::testing::Test {
protected:
    TrackerRgbd() {
        builder.editEntry = [](std::size_t k, tervalo::InputFrameSetEntry &entry) {
            // Entry 1 is the depth camera; the colour entry stays as the builder made it.
            if (k != 1) return;
            entry.hasDepth = true;
            entry.depthScale = static_cast<float>(SCALE);
        };
    }

    // Rig (IMU) to world after `frame` steps: sideways, closer, turning.
    Eigen::Matrix4d worldFromRig(int frame) const {
        // Frame 0 gives the identity, so the rig starts at the world origin. Frame 10 is turned by
        // 0.03 rad and moved by (0.2, 0.1, 0.1).
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.003 * frame, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())
                .toRotationMatrix();
        m.topRightCorner<3, 1>() = Eigen::Vector3d(0.02, 0.01, 0.01) * frame;
        return m;
    }

    Eigen::Matrix4d worldFromCamera(int camera, int frame) const {
        // imuToCameras leads from the rig to the camera, so its inverse is applied first to bring
        // camera coordinates into the rig.
        return worldFromRig(frame) * builder.imuToCameras[camera].inverse();
    }

    test::PixelToRay rayOf(int camera) const {
        return test::rayOf(builder.cameras[camera]);
    }

    // `blankLeftHalf` removes the depth of the left half of the depth image.
    std::shared_ptr<tracker::FrameSet> frameSet(int frame, bool blankLeftHalf = false) {
        const cv::Mat colour =
            test::renderPlane(TRACKER_RGBD_WIDTH, TRACKER_RGBD_HEIGHT, rayOf(0), worldFromCamera(0, frame), plane)
                ->asMat()
                .clone();
        // The clone owns its pixels, so blanking columns below changes this image alone.
        cv::Mat depth = test::renderPlaneDepth(DEPTH_WIDTH, DEPTH_HEIGHT, rayOf(1),
                                               worldFromCamera(1, frame), plane, SCALE)
                            ->asMat()
                            .clone();
        if (blankLeftHalf) depth.colRange(0, DEPTH_WIDTH / 2).setTo(cv::Scalar(0));
        auto set = builder.make({colour, depth}, 0.1 * frame, frame);
        tracker::Frame &depthFrame = *set->frames[1];
        // The depth frame is shared with the frame it is stored in, so it lives as long as the set
        // does.
        auto attached = std::shared_ptr<tracker::DepthFrame>(
            tracker::DepthFrame::create(parameters));
        // The size given here is that of the colour image, not of the smaller depth image. Camera
        // 0 comes before camera 1 in both the camera and the pose pairs.
        attached->reset(TRACKER_RGBD_WIDTH, TRACKER_RGBD_HEIGHT, SCALE, false, builder.cameras[0], builder.cameras[1],
                        builder.imuToCameras[0], builder.imuToCameras[1]);
        attached->setDepthBitmap(depthFrame.bitmap);
        depthFrame.depthFrame = attached;
        return set;
    }

    // Where the depth camera sees the plane point seen at a colour pixel.
    Eigen::Vector2d truth(int frame, const Feature::Point &pixel) const {
        // Held in colour camera coordinates, which is why it passes through worldFromCamera(0)
        // before going into the depth camera.
        Eigen::Vector3d point;
        EXPECT_TRUE(test::planePoint(plane, rayOf(0), worldFromCamera(0, frame),
                                     Eigen::Vector2d(pixel.x, pixel.y), point));
        const Eigen::Vector4d inDepth = worldFromCamera(1, frame).inverse() *
                                        worldFromCamera(0, frame) * point.homogeneous();
        // The far-off start value keeps a failed projection from passing the distance checks of
        // the callers.
        Eigen::Vector2d out(-1e9, -1e9);
        EXPECT_TRUE(builder.cameras[1]->rayToPixel(inDepth.head<3>(), out));
        return out;
    }

    tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet> &set) const {
        // The predictor is passed by address and belongs to the fixture, so the input must not
        // outlive the test.
        return {set, nullptr, &predictor, nullptr};
    }

    // Declared before the builder because members are initialised in this order and the builder is
    // constructed from it.
    odometry::Parameters parameters;
    test::FrameSetBuilder builder{parameters, {test::PinholeView{}, depthView()}};
    test::TexturedPlane plane =
        test::makePlane(Eigen::Vector3d(0.0, 0.0, 2.0), Eigen::Vector3d(0.25, 0.1, -1.0), 0.01,
                        std::make_shared<test::Texture>(test::makeNoiseTexture(256, 256, 2.0, 3)));
    // Predicts no motion.
    tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                          const std::vector<int> &, const tracker::Frame *,
                                          const tracker::Frame *, int, int,
                                          std::vector<Feature::Point> &out) { out = points; };
};

TEST_F(TrackerRgbd, RenderedSequenceSecondViewsFromDepth) {
    // One tracker runs through all frames in order, since tracks carry over from one frame to the
    // next.
    auto tracker = tracker::Tracker::create(parameters);
    std::size_t stereo = 0;
    std::size_t reported = 0;
    for (int frame = 0; frame < 12; ++frame) {
        Tracks output;
        tracker->process(input(frameSet(frame)), output);
        if (frame >= 2) {
            EXPECT_GE(output.size(), 150u) << frame;
        }
        for (const Feature &f : output) {
            ASSERT_TRUE(f.isAlive());
            EXPECT_EQ(f.cameraIndex, 0);
            ++reported;
            // A feature without a usable second view still counts as reported, so it lowers the
            // ratio tested at the end.
            if (!Feature::isUsable(f.stereoStatus)) continue;
            ++stereo;
            EXPECT_EQ(f.stereoCameraIndex, 1);
            const Eigen::Vector2d expected = truth(frame, f.pixel);
            EXPECT_LT((expected - Eigen::Vector2d(f.stereoPixel.x, f.stereoPixel.y)).norm(), 1.0)
                << "frame " << frame << " track " << f.id;
        }
    }
    // Nearly every feature lies where the depth camera sees the plane.
    EXPECT_GT(stereo * 10, reported * 9) << stereo << " of " << reported;
}

TEST_F(TrackerRgbd, FeaturesWithoutDepth) {
    const auto set = frameSet(0, true);
    for (const bool keepMono : {true, false}) {
        parameters.tracker.keepMonoTracks = keepMono;
        auto backEnd = tracker::TrackerRgbd::create(parameters, false);
        Tracks candidates;
        backEnd->detect(input(set), {}, candidates, 10, nullptr);
        ASSERT_GE(candidates.size(), 100u);
        std::size_t left = 0;
        std::size_t right = 0;
        for (const Feature &c : candidates) {
            EXPECT_EQ(c.cameraIndex, 0);
            // Pixels from 140 to 180 are counted on neither side, which leaves room for the edge
            // of the blanked area.
            if (c.pixel.x < 140.0f) {
                ++left;
                if (keepMono) {
                    // Single-view: the second view keeps the first view's pixel.
                    EXPECT_EQ(c.status, 1);
                    EXPECT_EQ(c.stereoStatus, 3);
                    EXPECT_EQ(c.stereoCameraIndex, 1);
                    EXPECT_EQ(c.stereoPixel.x, c.pixel.x);
                    EXPECT_EQ(c.stereoPixel.y, c.pixel.y);
                } else {
                    // Without single-view tracks the candidate stays in the list but is marked by
                    // its status, and its second view is cleared.
                    EXPECT_EQ(c.status, 3);
                    EXPECT_EQ(c.stereoStatus, 0);
                    EXPECT_EQ(c.stereoCameraIndex, -1);
                }
            } else if (c.pixel.x > 180.0f) {
                ++right;
                EXPECT_EQ(c.status, 1);
                EXPECT_EQ(c.stereoStatus, 1);
                EXPECT_LT((truth(0, c.pixel) - Eigen::Vector2d(c.stereoPixel.x, c.stereoPixel.y))
                              .norm(),
                          1.0);
            }
        }
        // Without these minimums the checks in the loop could pass because no candidate reached
        // one of the branches.
        EXPECT_GE(left, 30u);
        EXPECT_GE(right, 30u);
    }

    // Both frames of a depth pair are needed in every frame set.
    parameters.tracker.allowMissingCameraFrames = true;
    auto tracker = tracker::Tracker::create(parameters);
    Tracks output;
    // The set does hold both images, yet processing must throw once missing frames are allowed.
    // Creating the tracker stands outside the check and must succeed.
    EXPECT_THROW(tracker->process(input(set), output), std::runtime_error);
}

TEST_F(TrackerRgbd, SecondViewGainedBySingleViewTrack) {
    const auto previous = frameSet(0);
    const auto current = frameSet(1);
    struct Case {
        bool monoToStereo;
        bool acceptLate;
        int gainedStatus;
        int gainedStereoStatus;
    };
    // Only with both settings on does a gained second view show as status 2 for both views; in the
    // other three cases the track stays single-view, with 1 and 3.
    for (const Case &c : {Case{false, false, 1, 3}, Case{true, false, 1, 3},
                          Case{false, true, 1, 3}, Case{true, true, 2, 2}}) {
        parameters.tracker.monoToStereoTracks = c.monoToStereo;
        parameters.tracker.acceptLateStereoMatches = c.acceptLate;
        auto backEnd = tracker::TrackerRgbd::create(parameters, false);
        Tracks previousTracks;
        backEnd->detect(input(previous), {}, previousTracks, 10, nullptr);
        ASSERT_GE(previousTracks.size(), 100u);
        for (std::size_t k = 0; k < previousTracks.size(); ++k) {
            previousTracks[k].id = static_cast<int>(k);
            // Even tracks had no second view.
            if (k % 2 == 0) previousTracks[k].stereoStatus = 3;
        }
        // One track the flow loses: it leaves the image.
        previousTracks[1].pixel = {-40.0f, -40.0f};
        // Copied after the edits above, so both lists agree at the start and index k means the
        // same track in each.
        Tracks tracks = previousTracks;
        backEnd->track(input(current), previous.get(), previousTracks, tracks, nullptr);
        ASSERT_EQ(tracks.size(), previousTracks.size());

        EXPECT_NE(tracks[1].status, 1);
        EXPECT_NE(tracks[1].status, 2);
        EXPECT_EQ(tracks[1].stereoStatus, 0);
        EXPECT_EQ(tracks[1].stereoCameraIndex, -1);
        std::size_t gained = 0;
        std::size_t kept = 0;
        // Starts after the lost track 1 and leaves out track 0 too, so the even and odd groups
        // stay about equal in size.
        for (std::size_t k = 2; k < tracks.size(); ++k) {
            const Feature &f = tracks[k];
            if (k % 2 == 0) {
                // A gained second view is never taken as it is.
                EXPECT_NE(f.stereoStatus, 1) << k;
                if (f.status == c.gainedStatus && f.stereoStatus == c.gainedStereoStatus) ++gained;
            } else {
                // Status 2 is kept for tracks that gain a view; these had one from the start.
                EXPECT_NE(f.status, 2) << k;
                if (f.status == 1 && f.stereoStatus == 1) ++kept;
            }
        }
        // With 100 tracks each group has 49 members and the bound is 50 * 9 = 450, so at least 46
        // of them must match.
        EXPECT_GT(gained * 10, tracks.size() / 2 * 9) << gained;
        EXPECT_GT(kept * 10, tracks.size() / 2 * 9) << kept;
    }
}

} // namespace
