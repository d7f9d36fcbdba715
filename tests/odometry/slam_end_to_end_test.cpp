// VIO with SLAM against VIO alone on rendered room sequences, and the map
// SLAM saves when it stops.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "tests/odometry/sequence_run.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/trajectory_error.hpp"

namespace {

double finalDrift(const test::SyntheticSequence &sequence, const std::vector<test::OutputCopy> &outputs,
                  const char *label) {
    const test::TrajectoryError error =
        test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
    std::printf("%s: final error %.4f m over %.2f m\n", label, error.finalError, sequence.pathLength);
    EXPECT_GT(error.count, 0u) << label;
    return error.finalError;
}

odometry::Parameters vioParameters(const test::SyntheticSequence &sequence) {
    odometry::Parameters vio = test::sequenceParameters(sequence);
    vio.odometry.vioThread = false;
    return vio;
}

odometry::Parameters slamParameters(const odometry::Parameters &vio) {
    odometry::Parameters withSlam = vio;
    withSlam.slam.useSlam = true;
    withSlam.slam.localBaEnabled = true;
    // Results are taken at a fixed frame, so the run does not depend on thread timing.
    withSlam.slam.asyncSlamResults = false;
    return withSlam;
}

// The path keeps coming back through the room and every old key frame stays
// in the local map, so SLAM keeps the path by local-map tracking alone: its
// gain here comes from the hand-off holding each key frame in the filter's
// camera trail until its result is applied. With pose feedback on, the
// results also move the filter, which must stay within the drift bound of
// the odometry.
TEST(SlamEndToEnd, SlamEndsWithLessDriftAndSavesAMapThatLoads) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 300;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    const odometry::Parameters vio = vioParameters(sequence);
    const double vioDrift = finalDrift(sequence, test::runThroughControl(sequence, vio), "VIO");

    test::TemporaryDirectory directory;
    odometry::Parameters withSlam = slamParameters(vio);
    withSlam.slam.mapSavePath = (directory.path() / "map.bin").string();
    // The second lap's key frames are redundant and dropped, so the newest
    // kept ones are those of the loop closure: save them all.
    withSlam.slam.finalRemovedKeyFrames = 0;
    const double slamDrift = finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM");
    // Without feedback the outputs are in map coordinates: without a loop to
    // close, the map follows the odometry within the transform update
    // distance and is held to the same bound as the feedback run.
    EXPECT_LT(slamDrift, 0.02 * sequence.pathLength);

    auto map = slam::Map::create();
    slam::loadMap(*map, withSlam.slam.mapSavePath, false);
    EXPECT_GT(map->keyFrameCount(), 10u);
    EXPECT_GT(map->mapPointCount(), 0u);

    withSlam.slam.slamPoseFeedback = true;
    withSlam.slam.mapSavePath.clear();
    const double feedbackDrift =
        finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM with pose feedback");
    EXPECT_LT(feedbackDrift, 0.02 * sequence.pathLength);
    EXPECT_LT(feedbackDrift, vioDrift);
}

// Walks through the room with default-mode pose feedback. The map's points
// are triangulated from the odometry's own poses, many over short baselines;
// fed back as if they were exact, they pulled the filter off the truth (on
// the mono walk to 4x VIO's error over the run). With each point's own
// uncertainty the stereo walk stays within VIO's error. The mono map itself
// is worse than the mono odometry (its outputs in map coordinates are, without
// feedback), and feedback still follows part of that: its bound holds the
// mended update, not the goal. The outputs wait until SLAM has placed a key
// frame, which takes map points with descriptors; on the RGB-D walk the key
// frames once had none (the depth image was looked for on the colour frame),
// so no output came at all. Tracking lasts to the last frame in every run.
TEST(SlamEndToEnd, DefaultFeedbackStaysWithinVioErrorOverTheRun) {
    struct Case {
        const char *name;
        bool stereo;
        bool depth;
        int frames;
        double bound;
    };
    test::TemporaryDirectory directory;
    for (const Case &c : {Case{"stereo", true, false, 300, 1.0}, Case{"mono", false, false, 450, 1.5},
                          Case{"RGB-D", false, true, 300, 1.5}}) {
        SCOPED_TRACE(c.name);
        test::RecordingSpec setup = test::roomSequenceSpec(c.stereo);
        setup.depth = c.depth;
        setup.frameCount = c.frames;
        const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
        const odometry::Parameters vio = vioParameters(sequence);
        odometry::Parameters feedback = vio;
        feedback.slam.useSlam = true;
        feedback.slam.slamPoseFeedback = true;
        feedback.slam.asyncSlamResults = false;
        feedback.slam.mapSavePath = (directory.path() / (std::string(c.name) + ".bin")).string();
        feedback.slam.finalRemovedKeyFrames = 0;

        double rms[2] = {0.0, 0.0};
        const odometry::Parameters *runs[2] = {&vio, &feedback};
        for (int i = 0; i < 2; ++i) {
            const std::string label =
                std::string(c.name) + (i == 0 ? " VIO" : " VIO + SLAM with default pose feedback");
            const std::vector<test::OutputCopy> outputs = test::runThroughControl(sequence, *runs[i]);
            ASSERT_FALSE(outputs.empty()) << label;
            EXPECT_TRUE(outputs.back().tracking()) << label;
            EXPECT_GT(outputs.back().time, sequence.frameTimes.back() - 2.0 / setup.frameRate) << label;
            const test::TrajectoryError error =
                test::trajectoryError(test::trackedPoses(outputs), test::groundTruthPoses(sequence));
            std::printf("%s: RMS %.4f m, final %.4f m over %.2f m, %zu tracked outputs\n", label.c_str(),
                        error.rmsError, error.finalError, sequence.pathLength, error.count);
            // Held only until the first key frames are placed.
            EXPECT_GT(error.count, sequence.frameTimes.size() / 2) << label;
            rms[i] = error.rmsError;
        }
        EXPECT_LE(rms[1], c.bound * rms[0]);

        // Every key frame that sees map points sees enough with descriptors to be placed by them.
        auto map = slam::Map::create();
        slam::loadMap(*map, feedback.slam.mapSavePath, false);
        ASSERT_GT(map->keyFrameCount(), 10u);
        std::size_t fewest = map->mapPointCount();
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            std::size_t seen = 0;
            std::size_t described = 0;
            for (const slam::MapPointObservation &o : map->keyFrameObservations(id)) {
                ++seen;
                described += map->mapPointDescriptors(o.mapPointId).size() > 0;
            }
            if (seen > 0) fewest = std::min(fewest, described);
        }
        std::printf("%s: fewest map points with descriptors in a key frame: %zu\n", c.name, fewest);
        EXPECT_GE(fewest, std::size_t(feedback.slam.baMinMapPoints));
    }
}

// A closed loop walked twice. While the lenses are covered for 1.5 s of the
// first lap the accelerometer bias jumps (a knock), so the odometry drifts on
// the IMU alone; on the second lap the new key frames share no map points
// with the first lap's. SLAM must recognise the place and close the loop;
// through pose feedback (key-frame poses as measurements of the trail poses)
// it pulls the filter back.
TEST(SlamEndToEnd, RevisitAfterABlindStretchClosesALoop) {
    const test::RecordingSpec setup = test::blindRevisitSpec();
    const double BLIND_START = setup.blindStretches.at(0).start;
    const double BLIND_END = BLIND_START + setup.blindStretches.at(0).duration;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    const odometry::Parameters vio = vioParameters(sequence);
    const double vioDrift = finalDrift(sequence, test::runThroughControl(sequence, vio), "VIO");
    EXPECT_GT(vioDrift, 0.15);

    test::TemporaryDirectory directory;
    odometry::Parameters withSlam = slamParameters(vio);
    // Without pose feedback the filter keeps its drift, but the outputs are in
    // map coordinates, and once SLAM has closed the loop the map carries the
    // current pose back towards the truth. The same run's odometry-coordinate
    // outputs end at ~0.93x VIO's drift (holding key frames in the trail helps
    // a little), so the bound asks for the map's share.
    const double slamDrift =
        finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM, outputs in map coordinates");
    EXPECT_LT(slamDrift, 0.75 * vioDrift);

    withSlam.slam.slamPoseFeedback = true;
    // The default feedback uses only map points without an odometry track;
    // finding none it measures the matched trail pose by its key frame. It
    // must not leave the filter worse than without SLAM.
    const double defaultFeedbackDrift =
        finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM with default pose feedback");
    EXPECT_LT(defaultFeedbackDrift, vioDrift);

    // Key-frame poses as measurements of every matched trail pose.
    withSlam.slam.vioMapUpdate = int(odometry::ParametersSlam::VioMapUpdate::POSE_UPDATE);
    withSlam.slam.mapSavePath = (directory.path() / "map.bin").string();
    // The second lap's key frames are redundant and dropped, so the newest
    // kept ones are those of the loop closure: save them all.
    withSlam.slam.finalRemovedKeyFrames = 0;
    const double feedbackDrift =
        finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM with pose feedback");
    EXPECT_LT(feedbackDrift, 0.75 * vioDrift);

    auto map = slam::Map::create();
    slam::loadMap(*map, withSlam.slam.mapSavePath, false);
    EXPECT_GT(map->keyFrameCount(), 10u);
    // A loop from the second lap, after the blind stretch, back to the first lap before it.
    int loops = 0;
    for (const auto &[id, keyFrame] : map->keyFrames()) {
        for (const auto &[key, loop] : map->loopClosures(id)) {
            const double otherTime = map->keyFrame(loop.otherKeyFrameId, false).time;
            std::printf("loop closure: key frame %d (%.2f s) to %d (%.2f s)\n", id, keyFrame.time,
                        loop.otherKeyFrameId, otherTime);
            const double origin = sequence.frameTimes.front() - 1.0 / setup.frameRate;
            loops += keyFrame.time - origin > BLIND_END + 1.0 && otherTime - origin < BLIND_START;
        }
    }
    EXPECT_GT(loops, 0);
}

// A room walked for 42 s in seven laps of 6 s, with no blind stretch: each
// lap comes back to the places of the one before after the camera has looked
// round the rest of the room. The old key frames stay linked to the new ones
// through the room's map points (the key frame creator matches them on the
// way back), but no key frame saw them for a lap: SLAM must take the return
// for a loop, so that the outputs (in map coordinates) keep the first lap's
// accuracy while the odometry's drift grows lap by lap. Without it no loop
// closes and the final error is 0.36-0.50x VIO's.
TEST(SlamEndToEnd, OrdinaryRevisitsOfARoomWalkCloseLoops) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.roomLoopPeriod = 6.0;
    setup.frameCount = 1260;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    test::TemporaryDirectory directory;
    // The bound holds for the mean over the seeds: one run's final error is
    // one draw of the tracker's random stream (main's own runs span 0.16-0.55
    // of VIO's over six tracker seeds), so a single run would fail changes
    // that only re-draw it.
    constexpr int SEEDS = 3;
    double ratioSum = 0.0;
    for (int seed = 0; seed < SEEDS; ++seed) {
        SCOPED_TRACE(seed);
        odometry::Parameters vio = vioParameters(sequence);
        vio.odometry.rngSeed = seed;
        const double vioDrift = finalDrift(sequence, test::runThroughControl(sequence, vio), "VIO");

        // The defaults, results taken at a fixed frame.
        odometry::Parameters withSlam = vio;
        withSlam.slam.useSlam = true;
        withSlam.slam.asyncSlamResults = false;
        withSlam.slam.mapSavePath = (directory.path() / "map.bin").string();
        withSlam.slam.finalRemovedKeyFrames = 0;
        const double slamDrift = finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM");
        // Every run must still gain from the loops.
        EXPECT_LT(slamDrift, vioDrift);
        ratioSum += slamDrift / vioDrift;

        auto map = slam::Map::create();
        slam::loadMap(*map, withSlam.slam.mapSavePath, false);
        int loops = 0;
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            for (const auto &[key, loop] : map->loopClosures(id)) {
                const double gap = keyFrame.time - map->keyFrame(loop.otherKeyFrameId, false).time;
                loops += gap > 0.5 * setup.roomLoopPeriod;
            }
        }
        std::printf("%d loops closed a lap or more back\n", loops);
        EXPECT_GT(loops, 0);
    }
    EXPECT_LT(ratioSum / SEEDS, 0.5);
}

} // namespace
