/*
 * Lays out the optimiser's parameter vector as consecutive blocks and shifts nanosecond times by
 * seconds. Each offset builds on the previous one, so the order of the steps fixes the order of
 * the blocks.
 */
#include "calib/optimization/spline_records.hpp"

#include <cmath>
#include <variant>

#include "calib/calibration.hpp"

namespace calib {

SplineLayout computeSplineLayout(std::size_t knotCount, const Calibration &calibration) {
    SplineLayout layout;
    layout.bias_block_offset = KNOT_BLOCK_SIZE * knotCount;
    layout.offset_T_i_c.push_back(layout.bias_block_offset + IMU_BLOCK_SIZE);
    for (std::size_t i = 0; i < calibration.intrinsics.size(); ++i) {
        layout.offset_T_i_c.push_back(layout.offset_T_i_c.back() + KNOT_BLOCK_SIZE);
    }
    // Both offset lists hold one entry more than there are cameras; the extra one marks the end,
    // so camera i's intrinsics span entries i to i + 1.
    layout.offset_cam_intrinsics.push_back(layout.offset_T_i_c.back());
    for (const CameraVariant &camera : calibration.intrinsics) {
        const std::size_t count = std::visit(
            [](const auto &model) { return std::size_t(model.parameterCount()); }, camera.model);
        layout.offset_cam_intrinsics.push_back(layout.offset_cam_intrinsics.back() + count);
    }
    layout.mocap_block_offset = layout.offset_cam_intrinsics.back();
    layout.opt_size = layout.mocap_block_offset + MOCAP_BLOCK_SIZE;
    return layout;
}

std::int64_t addSecondsToNs(std::int64_t ns, double seconds) {
    return std::int64_t(std::llround(seconds * 1e9 + double(ns)));
}

} // namespace calib
