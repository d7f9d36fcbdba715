/*
 * Lays the state blocks out in one vector: the fixed ones fill entries 0 to 15, the enabled
 * optional ones follow without gaps, and the camera trail starts right after.
 */
#include "odometry/ekf/ekf_state_layout.hpp"

#include <cstdio>

#include "config/parameters.hpp"

namespace odometry {

const std::unordered_map<int, std::string> ekfStateBlockNames = {
    {0, "POS"}, {1, "VEL"}, {2, "ORI"}, {3, "BGA"}, {4, "BAA"},
    {5, "BMA"}, {6, "BAT"}, {7, "SFT"}, {8, "CAM"},
};

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
    const auto &o = parameters.odometry;
    // First entry behind BAA (13 + 3). With BMA off, BAT and the time shift on: bat = 16, sft =
    // 19, cam = 20.
    int next = 16;
    // The comparisons are false for NaN, which leaves the block out.
    if (o.initialBmaVariance > 0.0) {
        bma = next;
        next += 3;
    }
    if (o.initialBatVariance > 0.0) {
        bat = next;
        next += 3;
    }
    if (o.estimateTimeShift) {
        sft = next;
        next += 1;
    }
    cam = next;
    trailLength = o.cameraTrailLength;
    pointCount = o.ekfPointCount;
}

int EkfStateLayout::index(EkfVariable variable) const {
    switch (variable) {
    case EkfVariable::POS: return pos;
    case EkfVariable::VEL: return vel;
    case EkfVariable::ORI: return ori;
    case EkfVariable::BGA: return bga;
    case EkfVariable::BAA: return baa;
    case EkfVariable::BMA: return bma;
    case EkfVariable::BAT: return bat;
    case EkfVariable::SFT: return sft;
    case EkfVariable::CAM: return cam;
    }
    // Reached only by a value cast from outside the enum; the -1 alone looks like an absent block.
    std::fputs("Tervalo ERROR: Invalid EkfVariable for index()\n", stderr);
    return -1;
}

} // namespace odometry
