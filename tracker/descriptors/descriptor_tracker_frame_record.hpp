#ifndef TERVALO_TRACKER_DESCRIPTOR_TRACKER_FRAME_RECORD_HPP
#define TERVALO_TRACKER_DESCRIPTOR_TRACKER_FRAME_RECORD_HPP

// DescriptorTrackerFrameRecord: the per-frame record of SLAM's descriptor-
// tracker path, kept in the second store of FrameDescriptors: which detected
// key point (camera, index) fed which map point of the key frame. The
// descriptor code only stores these records and hands the store back. A
// plain value.

#include <cstdint>

namespace slam {

struct DescriptorTrackerFrameRecord {
    std::int64_t cameraIndex = 0;
    std::int64_t keyPointIndex = 0;
    std::int32_t mapPointId = 0;
};

} // namespace slam

#endif
