#ifndef TERVALO_AFT_BACKEND_DEBUG_MAP_SINK_HPP
#define TERVALO_AFT_BACKEND_DEBUG_MAP_SINK_HPP

// aft::DebugMapSink: the map-snapshot operations of a debug publisher. A
// caller that wants the AFT maps drawn, logged or stored supplies a
// slam::DebugPublisher that also derives from this interface; every
// operation does nothing unless overridden. The publisher is owned by the
// caller and called on the thread of the SLAM that publishes (the odometry
// thread or the back end's thread), so it must accept calls from either.
//
// Flags are 11-bit sets handed by reference; the bits are listed with
// publishDebugMap (debug_map_publishing.hpp).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/debug_publisher.hpp"
#include "slam/map/absolute_pose_sample.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace slam {
struct Map;
}
namespace tracker {
class Frame;
}

namespace aft {

class DebugMapSink {
public:
    virtual ~DebugMapSink() = default;
    virtual void setCameraTransform(const util::SE3 &) {}
    virtual void addMapPoint(int, const Eigen::Vector3d &, std::uint32_t &) {}
    virtual void addKeyFrame(int, double, const Eigen::Matrix4d &, std::uint32_t &) {}
    // Kinds: 0 odometry constraint to the previous key frame, 1 covisibility, 2 loop closure.
    virtual void addLink(int, int, int) {}
    virtual void addKeyFrameData(int, const std::shared_ptr<util::PointCloud> &) {}
    virtual void addKeyFrameState(int, const Eigen::Vector3f &, const Eigen::Vector3f &, const Eigen::Vector3f &) {}
    virtual void addDebugObservation(const slam::MapOptimizer::DebugObservation &) {}
    virtual void addKeyFrameLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) {}
    virtual void setLoopClosure(const slam::DebugPublisher::CurrentLoopClosureStats &) {}
    virtual void addAbsolutePose(const slam::AbsolutePoseSample &, const Eigen::Matrix4d &) {}
    virtual void addLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &, std::uint8_t) {}
    // The images of the frame set of the published key frame, and its frame number.
    virtual void setFrameSetImages(const std::vector<std::unique_ptr<tracker::Frame>> &, int) {}
    // The frame set's VIO frames and the published key frame's id.
    virtual void setFrames(const std::vector<const tracker::Frame *> &, int) {}
    virtual void setMap(const slam::Map &) {}
    virtual void finish() {}
};

// The publisher's map-snapshot side, or null when it has none.
inline DebugMapSink *asDebugMapSink(slam::DebugPublisher *publisher) {
    return dynamic_cast<DebugMapSink *>(publisher);
}

} // namespace aft

#endif
