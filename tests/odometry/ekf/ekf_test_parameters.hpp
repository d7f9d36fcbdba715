#ifndef TERVALO_TESTS_ODOMETRY_EKF_TEST_PARAMETERS_HPP
#define TERVALO_TESTS_ODOMETRY_EKF_TEST_PARAMETERS_HPP

// Settings for the filter tests: the eight combinations of the optional state
// blocks, with the start indices they must give.

#include <array>

#include "config/parameters.hpp"

namespace test {

struct EkfBlockCase {
    bool bma;
    bool bat;
    bool sft;
    // Expected starts of BMA, BAT, SFT and the trail (= N).
    int bmaStart;
    int batStart;
    int sftStart;
    int cam;
};

inline constexpr std::array<EkfBlockCase, 8> EKF_BLOCK_CASES = {{
    {false, false, false, -1, -1, -1, 16},
    {false, false, true, -1, -1, 16, 17},
    {true, false, false, 16, -1, -1, 19},
    {false, true, false, -1, 16, -1, 19},
    {true, false, true, 16, -1, 19, 20},
    {false, true, true, -1, 16, 19, 20},
    {true, true, false, 16, 19, -1, 22},
    {true, true, true, 16, 19, 22, 23},
}};

inline odometry::Parameters ekfParameters(const EkfBlockCase &blocks, int trailLength,
                                          int pointCount = 0) {
    odometry::Parameters parameters;
    parameters.odometry.initialBmaVariance = blocks.bma ? 0.01 : 0.0;
    parameters.odometry.initialBatVariance = blocks.bat ? 1e-5 : 0.0;
    parameters.odometry.estimateTimeShift = blocks.sft;
    parameters.odometry.cameraTrailLength = trailLength;
    parameters.odometry.ekfPointCount = pointCount;
    return parameters;
}

} // namespace test

#endif
