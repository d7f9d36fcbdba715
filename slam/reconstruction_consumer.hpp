#ifndef TERVALO_SLAM_RECONSTRUCTION_CONSUMER_HPP
#define TERVALO_SLAM_RECONSTRUCTION_CONSUMER_HPP

// The SLAM's internal mapper consumer: feeds every mapper output to the
// dense reconstruction. Made by the synchronous SLAM when it has a
// reconstruction and called by its mapper on the SLAM thread; it only calls
// the reconstruction's thread-safe operations. The reconstruction must
// outlive the consumer's use.

#include <string>

#include "slam/sync_slam_components.hpp"

namespace reconstruction {
class Reconstruction;
}

namespace slam {

// `handOverImages`: give the reconstruction the newest key frame's RGB frame
// first. While a build runs, updates are dropped, except the final one when
// a mesh is to be saved (`meshPath` non-empty), which waits for the build.
MapperFeed::Consumer makeReconstructionConsumer(reconstruction::Reconstruction &reconstruction,
                                            bool handOverImages, const std::string &meshPath);

} // namespace slam

#endif
