// VIO with SLAM against VIO alone on a rendered room sequence whose path
// keeps coming back through the room, and the map SLAM saves when it stops.
//
// Without loop closure SLAM does not pull the path back: its gain here comes
// from the hand-off holding each key frame in the filter's camera trail until
// its result is applied. With pose feedback on, the results also move the
// filter, which must stay within the drift bound of the odometry.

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

TEST(SlamEndToEnd, SlamEndsWithLessDriftAndSavesAMapThatLoads) {
    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 300;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    odometry::Parameters vio = test::sequenceParameters(sequence);
    vio.odometry.vioThread = false;
    const double vioDrift = finalDrift(sequence, test::runThroughControl(sequence, vio), "VIO");

    test::TemporaryDirectory directory;
    odometry::Parameters withSlam = vio;
    withSlam.slam.useSlam = true;
    withSlam.slam.localBaEnabled = true;
    // Results are taken at a fixed frame, so the run does not depend on thread timing.
    withSlam.slam.asyncSlamResults = false;
    withSlam.slam.mapSavePath = (directory.path() / "map.bin").string();
    const double slamDrift = finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM");
    EXPECT_LT(slamDrift, vioDrift);

    auto map = slam::Map::create();
    slam::loadMap(*map, withSlam.slam.mapSavePath, false);
    EXPECT_GT(map->keyFrameCount(), 10u);
    EXPECT_GT(map->mapPointCount(), 0u);

    withSlam.slam.slamPoseFeedback = true;
    withSlam.slam.mapSavePath.clear();
    const double feedbackDrift =
        finalDrift(sequence, test::runThroughControl(sequence, withSlam), "VIO + SLAM with pose feedback");
    EXPECT_LT(feedbackDrift, 0.02 * sequence.pathLength);
}

} // namespace
