#ifndef TERVALO_AFT_BACKEND_SLAM_RESPONSE_COMPUTER_HPP
#define TERVALO_AFT_BACKEND_SLAM_RESPONSE_COMPUTER_HPP

// aft::SlamResponseComputer: decides what the AFT SLAM back end tells the VIO
// side after an update: which key frames the two sides share from now on,
// and what the VIO side receives about them. One of three modes, fixed by the
// settings:
// - plain: the shared key frames' optimised states;
// - prior (aftFullMarginalization): a dense prior over the shared key frames,
//   marginalised out of the back end's map, and the newest shared key frame;
// - shared map (aftFixSharedKeyFrames): the shared key frames plus older,
//   well-spread key frames and the map points they have in common.
// Owned by the back end through std::unique_ptr and used on its thread only.

#include <memory>

#include <absl/container/flat_hash_set.h>

#include "aft/backend/backend_messages.hpp"
#include "slam/map/variable_id.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {
struct Map;
}

namespace aft {

class SlamResponseComputer {
public:
    virtual ~SlamResponseComputer() = default;

    // `requested`: the key frames the VIO side offered as shared. Fills the
    // response's shared list, its map (created when absent, its previous
    // content replaced) and, in prior mode, its prior; sets its reset flag
    // when the prior cannot be computed (the rest is still filled). The map
    // is only read; the slice builder and the marginalisation need it mutable.
    virtual void computeResponse(slam::Map &map, const absl::flat_hash_set<slam::VariableId> &requested,
                                 SlamToVioResponse &response) = 0;
};

std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(const odometry::Parameters &parameters);

} // namespace aft

#endif
