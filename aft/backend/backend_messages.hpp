#ifndef TERVALO_AFT_BACKEND_BACKEND_MESSAGES_HPP
#define TERVALO_AFT_BACKEND_BACKEND_MESSAGES_HPP

// The two records that the AFT VIO side and the AFT SLAM back end exchange
// through the channel, which owns and reuses them: the VIO side's update
// (aft::VioToSlamMessage) and the back end's answer (aft::SlamToVioResponse).
// They carry copies, never the VIO map; each record is written by one side
// and then handed whole to the other thread.

#include <memory>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "least_squares/factors/marginalization_prior.hpp"
#include "slam/map/map.hpp"
#include "slam/map/variable_id.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace aft {

struct VioToSlamMessage {
    // The update slice copied out of the VIO map; the back end imports what
    // its own map lacks.
    std::unique_ptr<slam::Map> map;
    // Key frames the back end is to treat as shared.
    absl::flat_hash_set<slam::VariableId> sharedVariables;
    // The frames of the VIO map's newest key frame when the update ends with
    // it, else null.
    std::shared_ptr<tracker::FrameSet> frameSet;
};

struct SlamToVioResponse {
    // Prior mode: the dense prior the VIO side installs.
    bool hasPrior = false;
    slam::DensePrior prior;
    // Key frames (with states, map points and constraint lists) of the back
    // end's response slice.
    std::unique_ptr<slam::Map> map;
    // What the VIO side treats as shared from now on, in the back end's order.
    std::vector<slam::VariableId> sharedVariables;
    // The back end could not answer usefully (culling refused, a numerical
    // failure): the VIO side applies nothing of this response.
    bool reset = false;
    // The back end aligned its map to absolute poses in this message.
    bool hasTransform = false;
    util::SE3 transform;
};

// The record's map, created empty on first use and emptied on later uses.
inline slam::Map &reusedMap(std::unique_ptr<slam::Map> &map) {
    if (!map) {
        map = slam::Map::create();
    } else {
        map->clear();
    }
    return *map;
}

} // namespace aft

#endif
