#ifndef TERVALO_AFT_BACKEND_DESCRIPTOR_MAP_POINTS_HPP
#define TERVALO_AFT_BACKEND_DESCRIPTOR_MAP_POINTS_HPP

// The descriptor map-point creator of an AFT SLAM (the `fromDescriptors`
// slot of aft::KeyFrameMapPointCreators) over the SLAM's descriptor-based
// slam::MapPointCreator, which is made on first use from that call's frame
// set. The returned function is called by the owning key-frame creator on
// its SLAM's thread only.

#include "aft/backend/key_frame_creator.hpp"

namespace slam {
class DebugPublisher;
}

namespace aft {

// `nextMapPointId` and `parameters` outlive the function; the publisher may
// be null. The function returns how many map points the key frame gained
// (created or matched).
decltype(KeyFrameMapPointCreators::fromDescriptors) descriptorMapPointCreator(unsigned *nextMapPointId,
                                                                              const odometry::Parameters &parameters,
                                                                              slam::DebugPublisher *debugPublisher);

} // namespace aft

#endif
