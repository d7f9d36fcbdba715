#ifndef TERVALO_AFT_BACKEND_BACK_END_MESSAGES_HPP
#define TERVALO_AFT_BACKEND_BACK_END_MESSAGES_HPP

// The two records that travel between the AFT VIO side and its SLAM back end:
// aft::VioToSlamMessage (an update: a slice of the VIO map, copied) and
// aft::SlamToVioResponse (the back end's answer). Plain values holding only
// copies, never the VIO map itself. The channel (aft::Channel) owns the
// storage of both and reuses it: a message or response is written by one
// thread and read by the other only across the channel's hand-over.

#include <memory>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "aft/factors/marginalization_prior.hpp"
#include "slam/map/map.hpp"
#include "slam/map/variable_id.hpp"
#include "util/se3.hpp"

namespace tracker {
class FrameSet;
}

namespace aft {

struct VioToSlamMessage {
    // The update slice copied out of the VIO map; created by the first fill,
    // then reused (the copy clears it first).
    std::unique_ptr<slam::Map> map;
    // Key frames the VIO side asks the back end to treat as shared.
    absl::flat_hash_set<slam::VariableId> sharedVariables;
    // The newest key frame's frames when the update ends with the VIO map's
    // newest key frame, else null.
    std::shared_ptr<tracker::FrameSet> frameSet;
};

struct SlamToVioResponse {
    bool hasPrior = false;
    // Square-root form; meaningful only with hasPrior.
    slam::DensePrior prior;
    // Key frames (with their states, map points and constraint lists) of the
    // back end's response slice; created on first use.
    std::unique_ptr<slam::Map> map;
    // What the VIO side treats as shared from now on, in the back end's order.
    std::vector<slam::VariableId> sharedVariables;
    // The back end could not produce a usable response; nothing is applied.
    bool reset = false;
    // The back end aligned its map to absolute poses in this message.
    bool hasTransform = false;
    util::SE3 transform;
};

} // namespace aft

#endif
