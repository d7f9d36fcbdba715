#ifndef TERVALO_API_MAPPING_MAPPER_FACTORY_HPP
#define TERVALO_API_MAPPING_MAPPER_FACTORY_HPP

// The public interface's side of the SLAM mapper: the factory that SLAM is
// given to make its mapper (slam/sync_slam_components.hpp). Called on the SLAM thread.

#include <memory>

#include "slam/sync_slam_components.hpp"

namespace api {

class OutputProcessor;

// A mapper delivering to the internal consumer (may be empty) and to the
// processor's mapper callback (the processor may be null).
std::unique_ptr<slam::MapperFeed> createMapper(OutputProcessor *outputProcessor,
                                               const slam::MapperFeed::Consumer &internalConsumer,
                                               const tracker::FrameSet &firstFrameSet);

// The factory SLAM calls: a mapper when the internal consumer exists or the
// processor (may be null) has a mapper callback, else null.
slam::MapperFactory mapperFactory();

} // namespace api

#endif
