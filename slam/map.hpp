#ifndef TERVALO_SLAM_MAP_HPP
#define TERVALO_SLAM_MAP_HPP

// slam::Map: the one store of the SLAM state. So far only the descriptor
// queries that the key-frame matcher uses are declared; the map's full
// interface and its implementation come with the SLAM map itself. Not
// thread-safe: a map belongs to the thread that runs its SLAM.

#include <cstddef>
#include <vector>

#include "slam/map_point_descriptors.hpp"

namespace slam {

struct Map {
    virtual ~Map() = default;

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
