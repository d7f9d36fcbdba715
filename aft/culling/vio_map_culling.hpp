#ifndef TERVALO_AFT_CULLING_VIO_MAP_CULLING_HPP
#define TERVALO_AFT_CULLING_VIO_MAP_CULLING_HPP

// aft::VioMapCulling keeps the AFT VIO window about as long as the camera
// trail: after every frame it removes at most one key frame, preferring one
// that adds nothing because the camera stood still, else thinning the older
// part of the window so that older key frames lie at exponentially growing
// spacing. Key frames shared with the SLAM back end are never removed here.
// Removal (with marginalisation or factor merging) is the key-frame
// remover's.
//
// Owned by the VIO side (std::unique_ptr) and run on the odometry thread.
// The parameters and the shared-variable set (written by the back-end handle
// on the same thread) must outlive it.

#include <memory>

#include <absl/container/flat_hash_set.h>

#include "slam/map/variable_id.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
}

namespace aft {

using SharedVariables = absl::flat_hash_set<slam::VariableId>;

class VioMapCulling {
public:
    virtual ~VioMapCulling() = default;
    // False when the key-frame remover failed (the frame then counts as failed).
    virtual bool cull(slam::Map &map) = 0;
    virtual void resetFromMap(slam::Map &map) = 0;
};

// sharedVariables: null without a back end. The camera trail length must be
// at least 1 and at least the synchronisation interval + 2, else
// std::invalid_argument.
std::unique_ptr<VioMapCulling> createVioMapCulling(const odometry::Parameters &parameters,
                                                   const SharedVariables *sharedVariables);

} // namespace aft

#endif
