/*
 * Pins where each block of the filter's state vector starts and how long the vector is. A layout
 * is built from settings alone; a block that is switched off gets the start -1 and the blocks
 * after it move up. The trail follows with 7 entries per slot, and the points come last with 3
 * each. Reordering or resizing a block changes the literals here and the shared case table alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "odometry/ekf/ekf_state_layout.hpp"
#include "tests/odometry/ekf/ekf_test_parameters.hpp"

namespace {

using odometry::EkfStateLayout;
using odometry::EkfVariable;

TEST(EkfLayout, DefaultsGiveTheDefaultStateOf160Entries) {
    // Each start is the previous start plus the size before it. BMA is off, so BAT takes 13 + 3 =
    // 16, SFT 16 + 3 = 19 and the trail 19 + 1 = 20; 20 slots then end at 20 + 7 * 20 = 160.
    const EkfStateLayout layout{odometry::Parameters()};
    EXPECT_EQ(layout.pos, 0);
    EXPECT_EQ(layout.vel, 3);
    EXPECT_EQ(layout.ori, 6);
    EXPECT_EQ(layout.bga, 10);
    EXPECT_EQ(layout.baa, 13);
    EXPECT_EQ(layout.bma, -1);
    EXPECT_EQ(layout.bat, 16);
    EXPECT_EQ(layout.sft, 19);
    EXPECT_EQ(layout.cam, 20);
    EXPECT_EQ(layout.trailLength, 20);
    EXPECT_EQ(layout.pointCount, 0);
    EXPECT_EQ(layout.size(), 160);
}

TEST(EkfLayout, OptionalBlocksInEveryCombination) {
    for (const test::EkfBlockCase &blocks : test::EKF_BLOCK_CASES) {
        SCOPED_TRACE(testing::Message() << "BMA " << blocks.bma << " BAT " << blocks.bat
                                        << " SFT " << blocks.sft);
        const EkfStateLayout layout(test::ekfParameters(blocks, 3, 2));
        EXPECT_EQ(layout.bma, blocks.bmaStart);
        EXPECT_EQ(layout.bat, blocks.batStart);
        EXPECT_EQ(layout.sft, blocks.sftStart);
        EXPECT_EQ(layout.cam, blocks.cam);
        EXPECT_EQ(layout.size(), blocks.cam + 7 * 3 + 3 * 2);
        // index() agrees with the members for every block.
        const int expected[] = {0, 3, 6, 10, 13, blocks.bmaStart, blocks.batStart,
                                blocks.sftStart, blocks.cam};
        for (int v = 0; v <= 8; ++v) EXPECT_EQ(layout.index(static_cast<EkfVariable>(v)), expected[v]);
    }
}

TEST(EkfLayout, NonPositiveOrNanDeviationsLeaveBlocksOut) {
    // NaN compares false with everything, so it lands with zero and the negatives only if the
    // layout asks whether the value is positive.
    for (const double value : {0.0, -1e-5, std::numeric_limits<double>::quiet_NaN()}) {
        odometry::Parameters parameters;
        parameters.odometry.initialBatVariance = value;
        parameters.odometry.initialBmaVariance = value;
        const EkfStateLayout layout(parameters);
        EXPECT_EQ(layout.bat, -1) << value;
        EXPECT_EQ(layout.bma, -1) << value;
        EXPECT_EQ(layout.sft, 16) << value;
        EXPECT_EQ(layout.cam, 17) << value;
    }
}

TEST(EkfLayout, TrailAndPointSlots) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 0;
    // Without a trail or points the size is just the trail's start.
    EXPECT_EQ(EkfStateLayout(parameters).size(), 20);
    parameters.odometry.cameraTrailLength = 20;
    parameters.odometry.ekfPointCount = 2;
    const EkfStateLayout layout(parameters);
    EXPECT_EQ(layout.size(), 166);
    // Points are the last entries: point i starts at size - 3 * count + 3 i.
    EXPECT_EQ(layout.size() - 3 * layout.pointCount, 160);
}

TEST(EkfLayout, InvalidVariablePrintsOneErrorLine) {
    const EkfStateLayout layout{odometry::Parameters()};
    testing::internal::CaptureStderr();
    // An absent block is a valid question: it gives -1 silently, unlike the values outside the
    // enumeration below, which also print an error.
    EXPECT_EQ(layout.index(EkfVariable::BMA), -1);
    EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (const int value : {9, -1}) {
        // GoogleTest allows one stderr capture at a time, so each is read back before the next
        // starts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(layout.index(static_cast<EkfVariable>(value)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Tervalo ERROR: Invalid EkfVariable for index()\n");
    }
}

TEST(EkfLayout, BlockNames) {
    const char *names[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};
    ASSERT_EQ(odometry::ekfStateBlockNames.size(), 9u);
    for (int v = 0; v <= 8; ++v) EXPECT_EQ(odometry::ekfStateBlockNames.at(v), names[v]);
}

} // namespace
