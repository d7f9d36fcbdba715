#ifndef TERVALO_TRACKER_MAP_DESCRIPTOR_QUERIES_HPP
#define TERVALO_TRACKER_MAP_DESCRIPTOR_QUERIES_HPP

// The descriptor queries of the SLAM map that the key-frame matcher uses. The
// map implements them; the matcher only reads. Not thread-safe: called on the
// thread that owns the map.

#include <cstddef>
#include <vector>

#include "tracker/descriptors/map_point_descriptors.hpp"

namespace slam {

struct MapDescriptorQueries {
    virtual ~MapDescriptorQueries() = default;

    // The map points that the key frame observes, in insertion order; an
    // unknown key frame throws.
    virtual const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const = 0;
    // Whether the map point holds at least one descriptor observation; a map
    // point without a descriptor record throws.
    virtual bool hasMapPointDescriptors(int mapPointId) const = 0;
    // The map point's descriptor observations; throws as hasMapPointDescriptors.
    virtual DescriptorObservationRange mapPointDescriptors(int mapPointId) const = 0;
    // Bytes per descriptor last added to the map (0 in a new map).
    virtual std::size_t descriptorSize() const = 0;
};

} // namespace slam

#endif
