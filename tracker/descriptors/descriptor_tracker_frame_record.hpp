#ifndef TERVALO_TRACKER_DESCRIPTOR_TRACKER_FRAME_RECORD_HPP
#define TERVALO_TRACKER_DESCRIPTOR_TRACKER_FRAME_RECORD_HPP

// DescriptorTrackerFrameRecord: the per-frame record of SLAM's descriptor-
// tracker path, kept in the second store of FrameDescriptors. The descriptor
// code only stores these records and hands the store back; the SLAM side that
// writes and reads them gives the record its fields. A plain value.

namespace slam {

struct DescriptorTrackerFrameRecord {};

} // namespace slam

#endif
