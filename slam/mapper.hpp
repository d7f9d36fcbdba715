#ifndef TERVALO_SLAM_MAPPER_HPP
#define TERVALO_SLAM_MAPPER_HPP

// slam::MapperFeed: turns the SLAM map into public mapper outputs
// (tervalo::mapping::MapperOutput) for the SLAM's internal consumer (the dense
// reconstruction) and the user's mapper callback. The synchronous SLAM owns
// at most one and calls every operation on its own thread; the completion of
// a delivered output may run on an output delivery thread.
//
// The implementation lives with the public interface (api/mapping), which
// sits above SLAM: SLAM is given a MapperFactory (api::mapperFactory) and
// never names it. The synchronous SLAM's components declare the same
// interface; this header serves until they meet.

#include <functional>
#include <memory>

namespace api {
class OutputProcessor;
}
namespace reconstruction {
struct Mesh;
}
namespace tervalo::mapping {
struct MapperOutput;
}
namespace tracker {
class FrameSet;
}

namespace slam {

struct KeyFrame;
struct Map;

class MapperFeed {
public:
    using Consumer = std::function<void(std::shared_ptr<tervalo::mapping::MapperOutput>)>;

    virtual ~MapperFeed() = default;
    // Registers a key frame just committed to the map; `frameSet` is the
    // input it was made from. Errors (e.g. a depth source without a bitmap)
    // leave the key frame out.
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                             const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;
    // Catches up with optimisation, culling and loop closure: moved and
    // removed key frames, removed map points.
    virtual void updateFromMap(const Map &map) = 0;
    // The newest mesh of the dense reconstruction; null changes nothing.
    virtual void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) = 0;
    // Builds one output and hands it to the consumers; `finalMap` at shutdown.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the final output has been consumed (at once when no final
    // output is pending).
    virtual void waitForFinalOutput() = 0;
};

// Builds the mapper feed, or null when nobody consumes mapper outputs
// (`internalConsumer` is empty unless the dense reconstruction is on).
using MapperFactory = std::function<std::unique_ptr<MapperFeed>(
    api::OutputProcessor *outputProcessor, MapperFeed::Consumer internalConsumer, const tracker::FrameSet &first)>;

} // namespace slam

#endif
