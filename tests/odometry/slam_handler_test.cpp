// The odometry's SLAM hand-off: configuration checks, the map/odometry
// transforms, and the key-frame timeline (spacing, candidate batches and the
// delayed submission) on a rendered room sequence with a recording SLAM.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/control.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/session.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"
#include "slam/slam.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

struct Submission {
    int keyFrame = -1;
    // The newest frame of the track store when the input was submitted.
    int current = -1;
    int trailNewest = -1;
    std::size_t trailSize = 0;
    // The pose trail holds the previous submission's key frame, the one
    // SLAM measures the odometry step from.
    bool holdsPrevious = false;
};

struct SubmissionLog {
    const odometry::Session *session = nullptr;
    std::vector<Submission> submissions;
    // Fills the answer to the i-th submission (from 0); without it the
    // answer is an empty, invalid result.
    std::function<void(std::size_t i, const slam::Slam::Input &, slam::Slam::Result &)> respond;
    slam::DebugPublisher *debugPublisher = nullptr;
};

// Records each submitted input and answers at once.
class RecordingSlam : public slam::Slam {
public:
    explicit RecordingSlam(SubmissionLog &log) : log(log) {}

    std::shared_ptr<AsyncResult> submit(std::shared_ptr<Input> input) override {
        Submission s;
        s.keyFrame = input->frameNumber;
        s.current = log.session ? log.session->trackStore().frameNumberAt(1) : -1;
        s.trailNewest = input->poseTrail.empty() ? -1 : input->poseTrail.front().frameNumber;
        s.trailSize = input->poseTrail.size();
        const int previous = log.submissions.empty() ? -1 : log.submissions.back().keyFrame;
        for (const slam::PoseTrailEntry &entry : input->poseTrail) s.holdsPrevious |= entry.frameNumber == previous;
        log.submissions.push_back(s);
        auto result = std::make_shared<Result>();
        if (log.respond) log.respond(log.submissions.size() - 1, *input, *result);
        auto async = std::make_shared<AsyncResult>();
        async->future = async->promise.get_future();
        async->promise.set_value(std::move(result));
        return async;
    }
    void setDebugPublisher(slam::DebugPublisher *publisher) override { log.debugPublisher = publisher; }

private:
    SubmissionLog &log;
};

odometry::SlamHandler::SlamFactory recordingFactory(SubmissionLog &log) {
    return [&log](const odometry::Parameters &, api::OutputProcessor *) { return std::make_unique<RecordingSlam>(log); };
}

const test::SyntheticSequence &roomSequence() {
    static const test::SyntheticSequence sequence = [] {
        test::RecordingSpec setup = test::roomSequenceSpec(true);
        setup.frameCount = 120;
        return test::makeSyntheticSequence(setup);
    }();
    return sequence;
}

odometry::Parameters handOffParameters() {
    odometry::Parameters parameters = test::sequenceParameters(roomSequence());
    parameters.slam.useSlam = true;
    parameters.odometry.vioThread = false;
    return parameters;
}

// The room sequence through the control object, with the recording SLAM.
std::vector<test::OutputCopy> runWithRecordingSlam(const odometry::Parameters &parameters, SubmissionLog &log,
                                                   test::RunOptions options = test::RunOptions()) {
    options.components = [&log] {
        odometry::ControlComponents components = odometry::defaultControlComponents();
        components.ekfSession = [&log](const odometry::Parameters &p, api::OutputProcessor *output,
                                       odometry::Barometer *barometer) {
            odometry::Session::Components sessionComponents;
            sessionComponents.slam = recordingFactory(log);
            auto session = odometry::Session::create(p, output, barometer, sessionComponents);
            log.session = session.get();
            return std::unique_ptr<odometry::EkfBackEnd>(std::move(session));
        };
        return components;
    };
    return test::runThroughControl(roomSequence(), parameters, options);
}

// A valid answer that places the submitted key frame where the odometry has it.
void answerWithKeyFrame(const slam::Slam::Input &input, slam::Slam::Result &result, bool localized) {
    result.valid = true;
    result.localized = localized;
    slam::Slam::KeyFramePose keyFrame;
    keyFrame.frameNumber = input.frameNumber;
    keyFrame.time = input.poseTrail.front().time;
    keyFrame.pose = input.poseTrail.front().pose;
    result.keyFrames.push_back(keyFrame);
}

// Settings SLAM cannot work with are refused when the session is built,
// before any output, not when SLAM first runs.
TEST(SlamHandler, ConfigurationChecks) {
    struct Case {
        int trailLength;
        unsigned candidates;
        std::string message;
        std::function<void(odometry::Parameters &)> edit;
    };
    const auto icpWithoutNormals = [](odometry::Parameters &p) { p.slam.icpEnabled = true; };
    // SLAM would read a map only with its first key frame.
    test::TemporaryDirectory directory;
    const std::string map = (directory.path() / "map.bin").string();
    {
        std::ofstream out(map, std::ios::binary);
        ASSERT_TRUE(slam::writeMapBinary(*slam::Map::create(), out, false));
    }
    const std::string missing = (directory.path() / "missing.bin").string();
    const std::string notAMap = (directory.path() / "notes.txt").string();
    std::ofstream(notAMap) << "not a map\n";
    const auto loading = [](const std::string &path) {
        return [path](odometry::Parameters &p) {
            p.slam.mapLoadPath = path;
            p.slam.fixedMap = true;
        };
    };
    for (const Case &c :
         {Case{13, 1, "Tervalo error: Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
                      "slam.waitForResultsFrames (4) + 1", {}},
          Case{20, 0, "Tervalo error: Invalid SLAM config: keyframeCandidateWindow (0) < 1", {}},
          Case{20, 1, "Tervalo error: mapLoadPath requires: -fixedMap",
               [&](odometry::Parameters &p) { p.slam.mapLoadPath = map; }},
          Case{20, 1, "Tervalo error: failed to open " + missing + " for reading", loading(missing)},
          Case{20, 1, "Tervalo error: failed to read map from " + notAMap, loading(notAMap)},
          Case{20, 1, "Tervalo error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled",
               icpWithoutNormals},
          Case{20, 1, "Tervalo error: Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled",
               [&](odometry::Parameters &p) {
                   icpWithoutNormals(p);
                   p.slam.icpPointToPlane = false;
               }}}) {
        SCOPED_TRACE(c.message);
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.odometry.cameraTrailLength = c.trailLength;
        parameters.slam.keyframeCandidateWindow = c.candidates;
        if (c.edit) c.edit(parameters);
        odometry::BackEndContext context(parameters);
        odometry::CoordinateTransformer transformer(parameters);
        SubmissionLog log;
        EXPECT_EQ(test::exceptionText<std::runtime_error>(
                      [&] { odometry::SlamHandler::create(context, transformer, recordingFactory(log)); }),
                  c.message);
    }
    // Frame sets with missing cameras are the tracker's restricted mode, which SLAM cannot follow.
    {
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.tracker.allowMissingCameraFrames = true;
        odometry::BackEndContext context(parameters);
        odometry::CoordinateTransformer transformer(parameters);
        SubmissionLog log;
        bool slamCreated = false;
        const auto factory = [&](const odometry::Parameters &, api::OutputProcessor *) {
            slamCreated = true;
            return std::unique_ptr<slam::Slam>(std::make_unique<RecordingSlam>(log));
        };
        EXPECT_TRUE(test::isInternalCheck(test::exceptionText<std::runtime_error>(
            [&] { odometry::SlamHandler::create(context, transformer, factory); })));
        EXPECT_FALSE(slamCreated);
    }
    // Accepted: ICP with normals from the clouds or its own, and a map with fixedMap.
    for (const auto &edit : std::vector<std::function<void(odometry::Parameters &)>>{
             [](odometry::Parameters &) {},
             [&](odometry::Parameters &p) {
                 icpWithoutNormals(p);
                 p.tracker.pointCloudNormalsEnabled = true;
             },
             [&](odometry::Parameters &p) {
                 icpWithoutNormals(p);
                 p.slam.icpComputeNormals = true;
             },
             loading(map)}) {
        odometry::Parameters parameters;
        parameters.odometry.cameraTrailLength = 14;
        edit(parameters);
        odometry::BackEndContext context(parameters);
        odometry::CoordinateTransformer transformer(parameters);
        SubmissionLog log;
        EXPECT_NO_THROW(odometry::SlamHandler::create(context, transformer, recordingFactory(log)));
    }
}

// Lidar scans wait in the hand-off's queue until their key frame is
// submitted; the key frame's input then carries the scan of its own time,
// motion-compensated into the key frame's camera.
TEST(SlamHandler, LidarQueueGivesTheKeyFrameItsScan) {
    odometry::Parameters parameters = handOffParameters();
    // The room's IMU is its first camera; the lidar sits there too.
    parameters.lidars = {odometry::LidarCalibration{}};
    const Eigen::Vector3f ahead(0.1f, -0.2f, 2.0f);
    constexpr double SCAN_DELAY = 0.002;
    SubmissionLog log;
    std::vector<std::vector<Eigen::Vector3f>> clouds;
    log.respond = [&](std::size_t, const slam::Slam::Input &input, slam::Slam::Result &) {
        clouds.push_back(input.pointCloud.points);
    };
    test::RunOptions options;
    options.beforeFrame = [&](odometry::Control &control, std::size_t, double t) {
        // Just after the frame: the filter's time of a frame is that of the
        // IMU sample that carries it, a little later than the frame's own,
        // and the key frame takes the first scan not before that time.
        t += SCAN_DELAY;
        auto scan = std::make_shared<util::LidarSample>();
        scan->time = t;
        scan->endTime = t;
        util::LidarPoint point;
        point.x = ahead.x();
        point.y = ahead.y();
        point.z = ahead.z();
        point.time = t;
        point.valid = true;
        scan->points.push_back(point);
        control.addLidar(scan);
    };
    runWithRecordingSlam(parameters, log, options);
    ASSERT_GE(clouds.size(), 8u);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        SCOPED_TRACE(log.submissions[i].keyFrame);
        ASSERT_EQ(clouds[i].size(), 1u);
        // The rig moves (and turns) a little in the few milliseconds between
        // the key frame and its scan; the scan of a neighbouring frame would
        // be up to ten times further off.
        EXPECT_LT((clouds[i][0] - ahead).norm(), 0.01f);
    }
}

// Pose inputs become the key frames' absolute pose priors: the newest input
// up to the key frame's time, carried along the trail to the current pose
// of the first camera.
TEST(SlamHandler, GlobalPosePriorReachesTheSlamInput) {
    odometry::Parameters parameters = handOffParameters();
    parameters.slam.useAbsolutePosePrior = true;
    SubmissionLog log;
    std::vector<slam::Slam::Input> inputs;
    log.respond = [&](std::size_t, const slam::Slam::Input &input, slam::Slam::Result &) { inputs.push_back(input); };
    const test::SyntheticSequence &sequence = roomSequence();
    test::RunOptions options;
    options.beforeFrame = [&](odometry::Control &control, std::size_t i, double t) {
        // An external pose every third frame, from the truth (IMU-to-world).
        if (i % 3 != 0) return;
        const tervalo::Pose &truth = sequence.groundTruth.at(i);
        slam::PoseSampleMaybeWgs pose;
        pose.time = t;
        pose.kind = 1;
        pose.position = Eigen::Vector3d(truth.position.x, truth.position.y, truth.position.z);
        pose.orientation = Eigen::Vector4d(truth.orientation.w, truth.orientation.x, truth.orientation.y,
                                           truth.orientation.z);
        pose.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        pose.orientationVariance = 1e-4;
        control.addPose(pose);
    };
    runWithRecordingSlam(parameters, log, options);
    ASSERT_GE(inputs.size(), 8u);
    std::size_t withPrior = 0;
    for (const slam::Slam::Input &input : inputs) {
        if (!input.hasAbsolutePose) continue;
        ++withPrior;
        const slam::AbsolutePoseSample &prior = input.absolutePose;
        SCOPED_TRACE(prior.time);
        EXPECT_TRUE(prior.hasOrientation);
        EXPECT_GT(prior.positionCovariance.trace(), 0.0);
        // The truth at the prior's time (camera 0 is the IMU here).
        const auto truth = std::min_element(
            sequence.groundTruth.begin(), sequence.groundTruth.end(), [&](const tervalo::Pose &a, const tervalo::Pose &b) {
                return std::abs(a.time - prior.time) < std::abs(b.time - prior.time);
            });
        // The prior's time is the filter's, that of an IMU sample next to the frame.
        ASSERT_LT(std::abs(truth->time - prior.time), 0.005);
        // The filter's motion since the input carries it (the first ones while the filter settles).
        EXPECT_LT((prior.position - Eigen::Vector3d(truth->position.x, truth->position.y, truth->position.z)).norm(),
                  0.08);
    }
    EXPECT_GE(withPrior + 2, inputs.size());
}

TEST(SlamHandler, TransformsMoveOnlyBeyondTheUpdateDistance) {
    odometry::Parameters parameters;
    odometry::CoordinateTransformer transformer(parameters);
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    worldToCamera.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    worldToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(1.0, 2.0, 0.5);
    EXPECT_EQ(transformer.toMapPose(worldToCamera), worldToCamera);
    // The last one disagrees by 0.03 with the 0.06 taken before, but snaps.
    for (const auto &[offset, snap] : {std::pair{0.03, false}, std::pair{0.06, false}, std::pair{0.03, true}}) {
        SCOPED_TRACE(offset);
        // SLAM puts the camera `offset` further along the map's x axis.
        Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
        shift(0, 3) = -offset;
        const Eigen::Matrix4d slam = worldToCamera * shift;
        transformer.updateFromSlam(worldToCamera, slam, snap);
        if (offset < 0.05 && !snap) {
            EXPECT_EQ(transformer.mapToOdometry, Eigen::Matrix4d::Identity());
            EXPECT_EQ(transformer.odometryToMap, Eigen::Matrix4d::Identity());
        } else {
            EXPECT_TRUE(transformer.toMapPose(worldToCamera).isApprox(slam, 1e-12));
            EXPECT_TRUE((transformer.mapToOdometry * transformer.odometryToMap).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
        }
    }
}

// Until the map the session builds closes a loop, its key frames are no
// better than the odometry: the outputs stay the odometry's own, also where
// the map disagrees by more than the update distance. A closed loop moves
// them onto the map at once, as does a key frame SLAM places again after it
// could not place the ones before (placed against the map's older points).
TEST(SlamHandler, OutputsFollowTheMapOnlyAfterALoop) {
    // A map that agrees with the odometry: the outputs are the odometry's.
    SubmissionLog agreeing;
    agreeing.respond = [](std::size_t, const slam::Slam::Input &input, slam::Slam::Result &result) {
        answerWithKeyFrame(input, result, true);
    };
    const std::vector<test::OutputCopy> odometryOutputs = runWithRecordingSlam(handOffParameters(), agreeing);
    constexpr double OFFSET = 0.1;
    struct Case {
        const char *name;
        int loop;
        // Submissions [unplacedFrom, placedAgain) are not placed; -1: all
        // are placed only from placedAgain on (none, if -1 too).
        int unplacedFrom;
        int placedAgain;
        bool byOdometry;
        // The first submission whose result the outputs follow, -1: none.
        int trusted;
    };
    const Case cases[] = {
        {"never placed, no loop", -1, -1, -1, false, -1},
        {"a loop", 4, -1, -1, false, 4},
        {"placed, lost, placed again", -1, 2, 4, false, 4},
        {"first placed late", -1, -1, 2, false, -1},
        {"placed again by the odometry", -1, 2, 4, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SubmissionLog log;
        log.respond = [&](std::size_t i, const slam::Slam::Input &input, slam::Slam::Result &result) {
            answerWithKeyFrame(input, result, true);
            // The map has the camera OFFSET further along its x axis.
            Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
            shift(0, 3) = -OFFSET;
            result.keyFrames[0].pose = result.keyFrames[0].pose * shift;
            result.loopClosed = int(i) == c.loop;
            const bool lost = c.unplacedFrom >= 0 && int(i) >= c.unplacedFrom && int(i) < c.placedAgain;
            const bool notYet = c.unplacedFrom < 0 && (c.placedAgain < 0 || int(i) < c.placedAgain);
            result.placed = !lost && !notYet;
            result.placedByOdometry = result.placed && c.byOdometry && int(i) >= c.placedAgain;
        };
        const std::vector<test::OutputCopy> outputs = runWithRecordingSlam(handOffParameters(), log);
        ASSERT_GT(log.submissions.size(), 6u);
        ASSERT_EQ(outputs.size(), odometryOutputs.size());
        const int trustedFrame = c.trusted < 0 ? std::numeric_limits<int>::max()
                                               : log.submissions[std::size_t(c.trusted)].current;
        int moved = 0;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            SCOPED_TRACE(outputs[k].tag);
            ASSERT_EQ(outputs[k].tag, odometryOutputs[k].tag);
            EXPECT_EQ(outputs[k].status, odometryOutputs[k].status);
            const Eigen::Vector3d difference = outputs[k].position - odometryOutputs[k].position;
            if (outputs[k].tag < trustedFrame) {
                EXPECT_EQ(difference, Eigen::Vector3d::Zero());
            } else {
                EXPECT_LT((difference - Eigen::Vector3d(OFFSET, 0.0, 0.0)).norm(), 1e-9);
                ++moved;
            }
        }
        if (c.trusted >= 0) {
            EXPECT_GT(moved, 20);
        }
    }
}

// A key frame every 8 frames (one candidate) or the best of 3 candidates
// spaced 7 frames after the last key frame; each submitted 8 frames after it
// was chosen, with the pose trail starting at the key frame and reaching
// back to the previous one, whether the frames are held in the camera trail
// (pose feedback) or not.
TEST(SlamHandler, KeyFrameSpacingAndDelayedSubmission) {
    for (const auto &[candidates, feedback] : {std::pair{1u, false}, std::pair{3u, false}, std::pair{1u, true}}) {
        SCOPED_TRACE(testing::Message() << candidates << " candidates, feedback " << feedback);
        odometry::Parameters parameters = handOffParameters();
        parameters.slam.keyframeCandidateWindow = candidates;
        parameters.slam.slamPoseFeedback = feedback;
        SubmissionLog log;
        runWithRecordingSlam(parameters, log);
        ASSERT_GE(log.submissions.size(), 8u);
        for (std::size_t i = 0; i < log.submissions.size(); ++i) {
            const Submission &s = log.submissions[i];
            SCOPED_TRACE(s.keyFrame);
            EXPECT_EQ(s.current - s.keyFrame, 8);
            EXPECT_GE(s.trailSize, 2u);
            // Also a key frame taken at rest before the motion starts (about
            // frame 10), which the next, equally still frame would otherwise
            // replace in the trail.
            EXPECT_EQ(s.trailNewest, s.keyFrame);
            if (i == 0) continue;
            EXPECT_TRUE(s.holdsPrevious);
            const int spacing = s.keyFrame - log.submissions[i - 1].keyFrame;
            if (candidates == 1) {
                EXPECT_EQ(spacing, 8);
            } else {
                // The batch starts 7 frames after the last key frame and spans 3 frames.
                EXPECT_GE(spacing, 7);
                EXPECT_LE(spacing, 9 + 2);
            }
        }
    }
}

// Without pose feedback SLAM's answers stay out of the filter: the outputs
// are the odometry's alone, bit for bit (no loop was closed, so the map and
// the odometry coordinates coincide), also while the rig waits at rest before
// it moves, where held key frames used to change which frames the trail
// keeps. The answers carry map points of the odometry's tracks, which the
// track-update mode would favour in the visual update.
TEST(SlamHandler, WithoutFeedbackTheFilterRunsAsWithoutSlam) {
    odometry::Parameters parameters = handOffParameters();
    parameters.slam.vioMapUpdate = int(odometry::ParametersSlam::VioMapUpdate::TRACK_UPDATE);
    SubmissionLog log;
    log.respond = [](std::size_t, const slam::Slam::Input &input, slam::Slam::Result &result) {
        answerWithKeyFrame(input, result, true);
        for (const slam::TrackObservation &track : input.tracks) {
            slam::Slam::MapPointOutput point;
            point.id = track.id;
            point.trackId = track.id;
            point.position = Eigen::Vector3d(0.0, 0.0, 2.0);
            result.mapPoints.push_back(point);
        }
    };
    std::vector<test::OutputCopy> withSlam = runWithRecordingSlam(parameters, log);
    parameters.slam.useSlam = false;
    std::vector<test::OutputCopy> alone = test::runThroughControl(roomSequence(), parameters);
    ASSERT_GE(log.submissions.size(), 8u);
    ASSERT_EQ(withSlam.size(), alone.size());
    std::size_t tracking = 0, differing = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        tracking += alone[i].tracking();
        // The outputs' point clouds hold SLAM's map points too.
        withSlam[i].points.clear();
        alone[i].points.clear();
        if (withSlam[i] == alone[i]) continue;
        if (differing++ == 0) ADD_FAILURE() << "output " << i << " (frame " << alone[i].tag << ") differs first";
        largest = std::max(largest, (withSlam[i].position - alone[i].position).norm());
    }
    EXPECT_EQ(differing, 0u) << "largest position difference " << largest << " m";
    EXPECT_GT(tracking, alone.size() / 2);
}

// With pose feedback a numerical error of SLAM's map optimisation counts as
// lost tracking, also when its result matches nothing in the trail. Without
// feedback the filter never took SLAM's poses: it tracks on.
TEST(SlamHandler, NumericalErrorMarksTrackingLostOnlyWithFeedback) {
    for (const auto &[error, feedback] : {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}}) {
        SCOPED_TRACE(testing::Message() << "error " << error << ", feedback " << feedback);
        odometry::Parameters parameters = handOffParameters();
        parameters.slam.slamPoseFeedback = feedback;
        parameters.odometry.outputInAnyStatus = true;
        parameters.odometry.restartOnLostTracking = false;
        SubmissionLog log;
        constexpr std::size_t FAILING = 3;
        log.respond = [error](std::size_t i, const slam::Slam::Input &, slam::Slam::Result &result) {
            result.numericalError = error && i == FAILING;
        };
        const std::vector<test::OutputCopy> outputs = runWithRecordingSlam(parameters, log);
        ASSERT_GT(log.submissions.size(), FAILING);
        // Results come back ready, so the error arrives in the submitting frame.
        const int failingFrame = log.submissions[FAILING].current;
        bool trackedBefore = false;
        int lost = 0;
        for (const test::OutputCopy &o : outputs) {
            if (o.tag < failingFrame) trackedBefore |= o.status == odometry::Output::STATUS_TRACKING;
            if (o.status == odometry::Output::STATUS_LOST) ++lost;
            if (error && feedback && o.tag == failingFrame) {
                EXPECT_EQ(o.status, odometry::Output::STATUS_LOST);
            }
        }
        EXPECT_TRUE(trackedBefore);
        if (error && feedback) {
            EXPECT_GT(lost, 0);
        } else {
            EXPECT_EQ(lost, 0);
        }
    }
}

// Outputs that wait for SLAM's reference read status 1 (tracking, not ready)
// until a result that has one is applied; the session then counts as
// globally aligned. Pose feedback into a map the session builds itself
// aligns the session the same way but holds no output: that map is in the
// session's own coordinates from its first key frame.
TEST(SlamHandler, OutputsWaitForTheSlamReference) {
    struct Case {
        const char *setting;
        bool waits;
        bool aligns;
    };
    for (const Case &c : {Case{"none", false, false}, Case{"slamOutputWaitsForReference", true, true},
                          Case{"slamAbsolutePoseAlignment", true, true}, Case{"slamPoseFeedback", false, true}}) {
        SCOPED_TRACE(c.setting);
        odometry::Parameters parameters = handOffParameters();
        parameters.odometry.outputInAnyStatus = true;
        parameters.slam.slamOutputWaitsForReference = std::string(c.setting) == "slamOutputWaitsForReference";
        parameters.slam.slamAbsolutePoseAlignment = std::string(c.setting) == "slamAbsolutePoseAlignment";
        parameters.slam.slamPoseFeedback = std::string(c.setting) == "slamPoseFeedback";
        SubmissionLog log;
        // SLAM places itself from its third key frame on.
        constexpr std::size_t PLACED = 2;
        // Whether the session counted as globally aligned at each submission.
        std::vector<bool> aligned;
        log.respond = [&](std::size_t i, const slam::Slam::Input &input, slam::Slam::Result &result) {
            aligned.push_back(log.session->hasGlobalAlignment());
            answerWithKeyFrame(input, result, i >= PLACED);
        };
        const std::vector<test::OutputCopy> outputs = runWithRecordingSlam(parameters, log);
        ASSERT_GT(log.submissions.size(), PLACED + 1);
        const int placedFrame = log.submissions[PLACED].current;
        int waiting = 0;
        int tracking = 0;
        for (const test::OutputCopy &o : outputs) {
            SCOPED_TRACE(o.tag);
            EXPECT_NE(o.status, odometry::Output::STATUS_LOST);
            if (o.status == odometry::Output::STATUS_TRACKING_NOT_READY) ++waiting;
            if (o.status != odometry::Output::STATUS_TRACKING) continue;
            ++tracking;
            if (c.waits) {
                EXPECT_GE(o.tag, placedFrame);
            }
        }
        if (c.waits) {
            EXPECT_GT(waiting, 0);
        } else {
            EXPECT_EQ(waiting, 0);
        }
        EXPECT_GT(tracking, 30);
        for (std::size_t i = 0; i < aligned.size(); ++i) EXPECT_EQ(aligned[i], c.aligns && i > PLACED) << i;
    }
}

// A session whose outputs wait for SLAM's reference, which never comes (a
// map that does not match): no outputs, and the session says why at the end.
TEST(SlamHandler, OutputsHeldForAReferenceThatNeverCameAreExplained) {
    odometry::Parameters parameters = handOffParameters();
    parameters.slam.slamOutputWaitsForReference = true;
    SubmissionLog log;
    testing::internal::CaptureStderr();
    const std::vector<test::OutputCopy> outputs = runWithRecordingSlam(parameters, log);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outputs.empty());
    EXPECT_NE(warnings.find("tracking outputs were held as not ready: SLAM never placed the session in its map "
                            "(slamPoseFeedback, slamOutputWaitsForReference and slamAbsolutePoseAlignment wait for "
                            "that; outputInAnyStatus shows the outputs anyway)"),
              std::string::npos)
        << warnings;
}

// A debug interface connected to the running session hands SLAM a debug
// publisher made by the interface's publisher.
TEST(SlamHandler, DebugInterfaceGivesSlamItsPublisher) {
    struct Publisher : odometry::DebugPublisher {
        slam::DebugPublisher *createSlamDebugPublisher(int kind) override {
            kinds.push_back(kind);
            return &slamPublisher;
        }
        slam::DebugPublisher slamPublisher;
        std::vector<int> kinds;
    };
    Publisher publisher;
    odometry::DebugAPI api;
    api.publisher = &publisher;
    SubmissionLog log;
    test::RunOptions options;
    options.debugApi = &api;
    runWithRecordingSlam(handOffParameters(), log, options);
    EXPECT_EQ(log.debugPublisher, &publisher.slamPublisher);
    ASSERT_FALSE(publisher.kinds.empty());
    EXPECT_EQ(publisher.kinds.front(), 1);
}

// The coloured depth cloud goes with each key-frame candidate, and with
// `everyFramePointClouds` with every frame.
TEST(SlamHandler, DepthCloudsOfKeyFramesOrOfEveryFrame) {
    struct Publisher : odometry::DebugPublisher {
        void publishPointCloud(int frameIndex, const util::PointCloud &, const util::ColorArray &,
                               bool) override {
            frames.insert(frameIndex);
        }
        std::set<int> frames;
    };
    for (bool everyFrame : {false, true}) {
        SCOPED_TRACE(everyFrame);
        odometry::Parameters parameters = handOffParameters();
        parameters.tracker.depthFramePointClouds = true;
        parameters.tracker.everyFramePointClouds = everyFrame;
        Publisher publisher;
        odometry::DebugAPI api;
        api.publisher = &publisher;
        SubmissionLog log;
        test::RunOptions options;
        options.debugApi = &api;
        runWithRecordingSlam(parameters, log, options);
        ASSERT_GE(log.submissions.size(), 8u);
        for (const Submission &s : log.submissions) EXPECT_EQ(publisher.frames.count(s.keyFrame), 1u) << s.keyFrame;
        if (everyFrame) {
            EXPECT_GT(publisher.frames.size(), roomSequence().frameTimes.size() * 9 / 10);
        } else {
            // The submitted key frames and the candidates still waiting at the end.
            EXPECT_LE(publisher.frames.size(), log.submissions.size() + 2);
        }
    }
}

} // namespace
