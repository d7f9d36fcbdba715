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
        EXPECT_NO_THROW(odometry::checkParameterRanges(test::parametersFromYaml("parameterSets: [" + set.name + "]")))
            << set.name;
    }
}

TEST(ParameterRanges, CountsSizesLevelsAndRatesOutsideTheirRangeAreRefused) {
    struct Case {
        const char *yaml;
        // Text the message must hold: the key and the range.
        const char *key;
        const char *range;
    };
    const Case cases[] = {
        {"maxTrackedFeatures: -5", "`maxTrackedFeatures` is -5", "[0, 100000]"},
        {"maxTrackedFeatures: 1000000000", "`maxTrackedFeatures` is 1000000000", "[0, 100000]"},
        {"opticalFlowWindow: 100000", "`opticalFlowWindow`", "[3, 1001]"},
        {"opticalFlowWindow: 1", "`opticalFlowWindow`", "[3, 1001]"},
        {"opticalFlowLevels: 1000", "`opticalFlowLevels`", "[0, 16]"},
        {"opticalFlowLevels: -1", "`opticalFlowLevels`", "[0, 16]"},
        {"cameraTrailLength: -3", "`cameraTrailLength`", "[1, 1000]"},
        {"replayQueueSize: 1000000000", "`replayQueueSize`", "[0, 10000]"},
        {"replayQueueSize: -1", "`replayQueueSize`", "[0, 10000]"},
        {"replayRepeatCount: -2", "`replayRepeatCount`", "[0, 1000000]"},
        {"maxQueuedFrames: 4000000000", "`maxQueuedFrames` is 4000000000", "[0, 10000]"},
        {"replayFrameStep: 2147483647", "`replayFrameStep`", "0 or below for off"},
        {"cameraFps: 0.0001", "`cameraFps` is 0.0001", "[0.5, 10000]"},
        {"orbPyramidLevels: 0", "`orbPyramidLevels`", "[1, 32]"},
        {"vioMapUpdateIterations: 0", "`vioMapUpdateIterations`", "[1, 10000]"},
        {"targetFrameWidth: [640, 1000000]", "`targetFrameWidth` holds 1000000", "[1, 65536]"},
    };
    for (const Case &c : cases) {
        const odometry::Parameters p = test::parametersFromYaml(c.yaml);
        try {
            odometry::checkParameterRanges(p);
            ADD_FAILURE() << c.yaml << " passed";
        } catch (const std::invalid_argument &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.key), std::string::npos) << message;
            EXPECT_NE(message.find(c.range), std::string::npos) << message;
        }
    }
    // Values at the edges and "off" values pass.
    for (const char *yaml : {"maxTrackedFeatures: 0", "maxTrackedFeatures: 100000",
                             "opticalFlowWindow: 3", "replayFrameStep: -1", "cameraFps: -1",
                             "cameraFps: 0", "replayRepeatCount: 0", "targetFrameWidth: [-1]"}) {
        EXPECT_NO_THROW(odometry::checkParameterRanges(test::parametersFromYaml(yaml))) << yaml;
    }
}

} // namespace
