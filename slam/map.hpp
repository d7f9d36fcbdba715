#ifndef TERVALO_SLAM_MAP_HPP
#define TERVALO_SLAM_MAP_HPP

// slam::Map: the one store of the SLAM state. So far only the descriptor
// queries that the key-frame matcher uses are declared; the map's full
// interface and its implementation come with the SLAM map itself. Not
// thread-safe: a map belongs to the thread that runs its SLAM.

#include "tracker/descriptors/map_descriptor_queries.hpp"

namespace slam {

struct Map : MapDescriptorQueries {};

} // namespace slam

#endif
