#ifndef TERVALO_AFT_BACKEND_SYNC_SLAM_HPP
#define TERVALO_AFT_BACKEND_SYNC_SLAM_HPP

// aft::SyncSlam: the AFT SLAM back end as the channel sees it: one update in,
// one response out. Owned by the channel (aft::Channel), which calls it from
// exactly one thread at a time (its worker, or the VIO thread when inline)
// and destroys it last; its destructor does the final work (final bundle
// adjustment, saving the map).

#include "aft/backend/backend_messages.hpp"

namespace aft {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;
    // Imports the update and fills `response` (its reset flag reports failure).
    virtual void process(VioToSlamMessage &message, SlamToVioResponse &response) = 0;
};

} // namespace aft

#endif
