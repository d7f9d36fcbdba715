#ifndef TERVALO_SLAM_KEY_FRAME_ICP_HPP
#define TERVALO_SLAM_KEY_FRAME_ICP_HPP

// slam::ICP: aligns the point clouds attached to key frames and decides
// whether an alignment can be trusted (overlap and the shape of the
// translation covariance). Four uses: aligning two given key frames
// (multi-way registration), refining a new key frame against its
// predecessors, refining a loop-closure candidate, and finding and aligning
// a nearby older key frame when no visual loop closure was found.
//
// Converted clouds (normals, subsampling) are cached per key-frame id. The
// synchronous SLAM owns one instance and multi-way registration another;
// each is used by its owner's thread only (calls change the cache and the
// proximity state). The parameters and the map search given to create()
// must outlive the object.

#include <array>
#include <memory>

#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
class MapSearch;

class ICP {
public:
    using Weights = std::array<float, 18>;

    struct Result {
        // The alignment ran and passed the acceptance test.
        bool success = false;
        // Aligned pose of the second key frame in the first one's
        // coordinates; valid only with success.
        util::SE3 relativePose;
        // The link weights that belong with the relative pose (compute and
        // refineVioTransform only).
        Weights weights{};
        // Relative pose from the map poses, before alignment.
        util::SE3 initialRelativePose;
        // For the debug publisher; nothing fills them.
        std::shared_ptr<const util::PointCloud> debugReferenceCloud;
        std::shared_ptr<const util::PointCloud> debugReadingCloud;
    };

    // Null in a build without ICP support (TERVALO_WITH_ICP off).
    static std::unique_ptr<ICP> create(const odometry::Parameters &parameters, MapSearch *mapSearch);

    virtual ~ICP() = default;

    // The clouds of a and b alone; the key frames need not be in a map.
    virtual Result compute(const KeyFrame &a, const KeyFrame &b, const Weights &weights, float minOverlap,
                           float minEigenRatio, bool fourDof) = 0;
    // The current key frame's pose in the previous one's coordinates,
    // refined against the merged cloud of the previous key frames.
    virtual Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) = 0;
    // b placed at the candidate world pose, refined against a's neighbourhood.
    virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                              const util::SE3 &candidate) = 0;
    // Writes the nearest older key frame (or null) into `found` and aligns
    // the current key frame to it; returns at once, `found` untouched,
    // within the minimum interval of the last success.
    virtual Result proximityDetection(const Map &map, const KeyFrame *&found, const KeyFrame &current) = 0;
};

} // namespace slam

#endif
