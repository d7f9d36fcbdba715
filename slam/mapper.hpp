#ifndef TERVALO_SLAM_MAPPER_HPP
#define TERVALO_SLAM_MAPPER_HPP

// slam::Mapper: turns the SLAM map into public mapper outputs
// (tervalo::mapping::MapperOutput) for the SLAM's internal consumer (the dense
// reconstruction) and the user's mapper callback. The synchronous SLAM owns
// at most one mapper and calls every operation on its own thread; the
// completion of a delivered output may run on an output delivery thread.
//
// The implementation lives with the public interface (api/mapping), which
// sits above SLAM: SLAM receives a MapperFactory and never names it.

#include <functional>
#include <memory>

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

class Mapper {
public:
    using Consumer = std::function<void(std::shared_ptr<tervalo::mapping::MapperOutput>)>;

    virtual ~Mapper() = default;

    // Registers a key frame just committed to the map; `frameSet` is the
    // input it was made from. Errors (e.g. a depth source without a bitmap)
    // leave the key frame out.
    virtual void addKeyFrame(Map &map, const KeyFrame &keyFrame,
                             const tracker::FrameSet &frameSet) = 0;
    // Catches up with optimisation, culling and loop closure: moved and
    // removed key frames, removed map points.
    virtual void updateFromMap(Map &map) = 0;
    // The newest mesh of the dense reconstruction; null changes nothing.
    virtual void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) = 0;
    // Builds one output and delivers it; `final` marks the last one.
    virtual void triggerCallback(bool final) = 0;
    // Returns once the final output has been consumed (or at once when no
    // final output is pending).
    virtual void waitForFinalOutput() = 0;
};

// Makes the mapper of a SLAM session from the internal consumer (may be
// empty) and the first input's frame set; returns null when nobody would
// consume the outputs.
using MapperFactory = std::function<std::unique_ptr<Mapper>(const Mapper::Consumer &internalConsumer,
                                                            const tracker::FrameSet &firstFrameSet)>;

} // namespace slam

#endif
