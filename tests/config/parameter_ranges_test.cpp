/*
 * Checks that checkParameterRanges accepts the default record and the listed parameter sets, and
 * refuses values outside their limits with a message that names the setting and its range. Each
 * case goes from YAML text to a record first and is checked second. The values therefore have to
 * survive parsing, so that the range check is what refuses them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "config/parameters.hpp"
#include "parameter_golden.hpp"
#include "tests/support/parameters_from_yaml.hpp"

namespace {

TEST(ParameterRanges, DefaultsAndEveryParameterSetPass) {
    EXPECT_NO_THROW(odometry::checkParameterRanges(odometry::Parameters()));
    for (const test::GoldenSet &set : test::loadGoldenSets()) {
        // The loading sits inside the macro as well, so a set name that the reader does not know
        // fails here too, with the name in the output.
        EXPECT_NO_THROW(odometry::checkParameterRanges(test::parametersFromYaml("parameterSets: [" + set.name + "]")))
            << set.name;
    }
}

TEST(ParameterRanges, CountsSizesLevelsRatesAndCostlyCombinationsAreRefused) {
    struct Case {
        const char *yaml;
        // Text the message must hold: the key and the range.
        const char *key;
        const char *range;
    };
    // The key text often includes the value, which shows it is printed as given: maxQueuedFrames
    // keeps 4000000000, too large for a 32-bit int, instead of a wrapped negative number. NaN has
    // its own cases because every ordered comparison with it is false, so a test for "below the
    // minimum or above the maximum" would let it through. In the optical flow combination the YAML
    // does not set opticalFlowLevels, so the 3 in the message is the record's default.
    const Case cases[] = {
        {"maxTrackedFeatures: -5", "`maxTrackedFeatures` is -5", "[0, 20000]"},
        {"maxTrackedFeatures: 1000000000", "`maxTrackedFeatures` is 1000000000", "[0, 20000]"},
        {"opticalFlowWindow: 100000", "`opticalFlowWindow`", "[3, 101]"},
        {"opticalFlowWindow: 1001", "`opticalFlowWindow`", "[3, 101]"},
        {"opticalFlowWindow: 1", "`opticalFlowWindow`", "[3, 101]"},
        {"opticalFlowLevels: 1000", "`opticalFlowLevels`", "[0, 16]"},
        {"opticalFlowLevels: -1", "`opticalFlowLevels`", "[0, 16]"},
        {"cameraTrailLength: -3", "`cameraTrailLength`", "[1, 200]"},
        {"cameraTrailLength: 1000", "`cameraTrailLength`", "[1, 200]"},
        {"relativePoseRansacMaxIterations: 1000000", "`relativePoseRansacMaxIterations`", "[0, 20000]"},
        {"replayQueueSize: 1000000000", "`replayQueueSize`", "[0, 10000]"},
        {"replayQueueSize: -1", "`replayQueueSize`", "[0, 10000]"},
        {"replayRepeatCount: -2", "`replayRepeatCount`", "[0, 1000000]"},
        {"maxQueuedFrames: 4000000000", "`maxQueuedFrames` is 4000000000", "[0, 10000]"},
        {"replayFrameStep: 2147483647", "`replayFrameStep`", "0 or below for off"},
        {"cameraFps: 0.0001", "`cameraFps` is 0.0001", "[0.5, 10000]"},
        {"orbPyramidLevels: 0", "`orbPyramidLevels`", "[1, 32]"},
        {"vioMapUpdateIterations: 0", "`vioMapUpdateIterations`", "[1, 10000]"},
        {"targetFrameWidth: [640, 1000000]", "`targetFrameWidth` holds 1000000", "[1, 65536]"},
        // Real-valued settings that become counts, sizes or shares: NaN too.
        {"maxMonoTrackShare: -1", "`maxMonoTrackShare` is -1", "[0, 1]"},
        {"maxMonoTrackShare: .nan", "`maxMonoTrackShare` is nan", "[0, 1]"},
        {"trackObservationSubsetFraction: 1e30", "`trackObservationSubsetFraction`", "[0, 1]"},
        {"visualUpdateRowBudgetFactor: -1", "`visualUpdateRowBudgetFactor`", "[0, 100]"},
        {"auxiliaryMaxTimeDifference: .inf", "`auxiliaryMaxTimeDifference`", "[0, 1000]"},
        {"minFeatureDistanceFraction: 1e300", "`minFeatureDistanceFraction`", "[0, 1]"},
        {"orbScaleFactor: 0", "`orbScaleFactor`", "[1, 4]"},
        {"icpTrimRatio: .nan", "`icpTrimRatio`", "[0, 1]"},
        {"gravity: .nan", "`gravity`", "[9, 10.5]"},
        {"imuSyncLeaderSamples: 4294967295", "`imuSyncLeaderSamples`", "[1, 1000]"},
        // Each value in range, the combination a stall.
        {"opticalFlowWindow: 101\nopticalFlowIterations: 1000\nmaxTrackedFeatures: 20000",
         "`opticalFlowLevels` (3) together ask for", "at most 2000000000"},
        {"cameraTrailLength: 200\nekfPointCount: 200", "make a filter state of 2023 values",
         "at most 1500"},
    };
    for (const Case &c : cases) {
        // Built outside the try block, so an exception from reading the YAML is not mistaken for a
        // refusal by the range check.
        const odometry::Parameters p = test::parametersFromYaml(c.yaml);
        try {
            odometry::checkParameterRanges(p);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.yaml << " passed";
        } catch (const std::invalid_argument &e) {
            // Copied into a string so that both fragments can be searched for and the full text
            // shown when one is absent. An exception of another type is not caught here and fails
            // the test.
            const std::string message = e.what();
            EXPECT_NE(message.find(c.key), std::string::npos) << message;
            EXPECT_NE(message.find(c.range), std::string::npos) << message;
        }
    }
    // Values at the edges and "off" values pass.
    for (const char *yaml : {"maxTrackedFeatures: 0", "maxTrackedFeatures: 20000",
                             "opticalFlowWindow: 3", "replayFrameStep: -1", "cameraFps: -1",
                             "cameraFps: 0", "replayRepeatCount: 0", "targetFrameWidth: [-1]",
                             "maxMonoTrackShare: 1", "cameraTrailLength: 200"}) {
        // The "off" values lie outside the printed ranges and still pass: cameraFps accepts -1 and
        // 0 although its range starts at 0.5, while 0.0001 above is refused. Likewise
        // targetFrameWidth accepts -1 below its minimum of 1.
        EXPECT_NO_THROW(odometry::checkParameterRanges(test::parametersFromYaml(yaml))) << yaml;
    }
}

} // namespace
