#ifndef TERVALO_SLAM_MULTIWAY_REGISTRATION_HPP
#define TERVALO_SLAM_MULTIWAY_REGISTRATION_HPP

// slam::MultiwayRegistration: corrects the drift of the whole map with the
// key frames' point clouds. It cuts the key frames into segments of
// consecutive key frames, merges each segment's clouds, aligns every pair of
// non-adjacent segments whose clouds lie close together by ICP, turns each
// accepted alignment into a loop closure between the segments' first key
// frames, and optimises a working copy of the map with them; on success the
// poses and the new loop closures are written back.
//
// The synchronous SLAM owns one and runs it after a loop closure and at
// shutdown, on its thread, one call at a time. It owns its own ICP (with
// its own cloud cache), map search, optimiser and working map. The
// parameters given to create() must outlive it.

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;

class MultiwayRegistration {
public:
    // Throws for a segment length of 0.
    static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters);
    virtual ~MultiwayRegistration() = default;
    // True when an optimisation ran and its results were applied to the map.
    virtual bool run(Map &map) = 0;
};

} // namespace slam

#endif
