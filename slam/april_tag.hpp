#ifndef TERVALO_SLAM_APRIL_TAG_HPP
#define TERVALO_SLAM_APRIL_TAG_HPP

// slam::AprilTag: finds AprilTag markers in the tracking images of each new
// key frame, estimates each marker's pose relative to the camera, refines it
// by a small bundle adjustment over its four corners (for tags that the
// definition file, or the one default definition, describes), checks it by
// reprojection, and records landmarks and landmark observations in the SLAM
// map when that is switched on.
//
// The synchronous SLAM owns it (created from the parameters at
// construction) and calls process() on its thread only; the detector runs
// single-threaded. With AprilTag detection off the object holds no detector
// and process() must not be called.

#include <memory>

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

struct Map;
class DebugPublisher;

class AprilTag {
public:
    // Reads the definition file (aprilTagPath) and creates the detector;
    // throws on a bad file, mixed or unknown families.
    static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters,
                                            DebugPublisher *debugPublisher);
    // Detects, refines and records for the map's latest key frame, which the
    // caller has created and whose map cameras exist.
    virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;
    virtual ~AprilTag() = default;
};

} // namespace slam

#endif
