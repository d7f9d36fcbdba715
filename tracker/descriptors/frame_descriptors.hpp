#ifndef TERVALO_TRACKER_FRAME_DESCRIPTORS_HPP
#define TERVALO_TRACKER_FRAME_DESCRIPTORS_HPP

// FrameDescriptors: the descriptors of one frame set, either one
// CameraDescriptors store per camera (kind 1) or the second store of SLAM's
// descriptor-tracker path (kind 2); kind 0 while neither was used. The SLAM
// map keeps one per key frame; the replay's ORB filter keeps one and uses
// camera 0. A plain value (copied and moved whole); references to a camera's
// store stay valid while other cameras are added. One thread at a time.

#include <cstdint>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_tracker_frame_record.hpp"

namespace slam {

class FrameDescriptors {
public:
    static constexpr std::uint32_t KIND_EMPTY = 0;
    static constexpr std::uint32_t KIND_CAMERAS = 1;
    static constexpr std::uint32_t KIND_SECOND_STORE = 2;

    using SecondStore = std::vector<DescriptorTrackerFrameRecord>;
    using Cameras = absl::node_hash_map<std::int32_t, CameraDescriptors>;

    // Marks the per-camera stores in use and returns the camera's store,
    // created empty when missing.
    CameraDescriptors &getOrCreateCamera(std::int32_t cameraIndex);

    // The camera's store; throws std::out_of_range when the camera has none.
    CameraDescriptors &getCamera(std::int32_t cameraIndex);
    const CameraDescriptors &getCamera(std::int32_t cameraIndex) const;
    bool hasCamera(std::int32_t cameraIndex) const { return cameras_.contains(cameraIndex); }
    const Cameras &cameras() const { return cameras_; }

    // Marks the second store in use and returns it.
    SecondStore &useSecondStore();
    // The second store, kind unchanged.
    SecondStore &getSecondStore() { return secondStore_; }
    const SecondStore &getSecondStore() const { return secondStore_; }

    std::uint32_t kind() const { return kind_; }

private:
    std::uint32_t kind_ = KIND_EMPTY;
    // Node-based, so that a reference to one camera's store survives adding another.
    Cameras cameras_;
    SecondStore secondStore_;
};

} // namespace slam

#endif
