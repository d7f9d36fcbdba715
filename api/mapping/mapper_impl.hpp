#ifndef TERVALO_API_MAPPING_MAPPER_IMPL_HPP
#define TERVALO_API_MAPPING_MAPPER_IMPL_HPP

// slam::MapperImpl, the one implementation of slam::MapperFeed (see
// slam/sync_slam_components.hpp for the threads). Shared by the mapper's two source files
// (mapper.cpp: the map walk and the deliveries; public_key_frames.cpp: public
// key frames from SLAM key frames) and by nothing else: callers use
// api::createMapper (api/mapping/mapper_factory.hpp).
//
// Locking: the completion of an output (any thread) releases the images of
// the mapper's own frames while a later trigger (SLAM thread) clones those
// frames, so both hold `shared->mutex`. The completion reaches only `shared`
// and the frame sets it lists, never the mapper, so a task may outlive it.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "api/mapping/camera_cache.hpp"
#include "slam/map/key_frame_side_records.hpp"
#include "slam/sync_slam_components.hpp"
#include "tervalo/mapping.hpp"
#include "util/se3.hpp"

namespace api {
class OutputProcessor;
}

namespace slam {

class FrameSetWrapper;
class MeshWrapper;

class MapperImpl : public MapperFeed {
public:
    // `outputProcessor` may be null (no user callback); it outlives the mapper.
    MapperImpl(api::OutputProcessor *outputProcessor, const Consumer &internalConsumer,
               const tracker::FrameSet &firstFrameSet);
    ~MapperImpl() override;

    void addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                     const std::shared_ptr<tracker::FrameSet> &frameSet) override;
    void updateFromMap(const Map &map) override;
    void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) override;
    void triggerCallback(bool final) override;
    void waitForFinalOutput() override;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable finalDone;
        // A final output was handed out and its completion has not run yet.
        bool finalPending = false;
    };

    std::shared_ptr<tervalo::mapping::KeyFrame> buildKeyFrame(const KeyFrame &keyFrame,
                                                              const tracker::FrameSet &frameSet,
                                                              const KeyFrameMotion &motion, const Map &map);
    void updateKeyFrame(const Map &map, const KeyFrame &keyFrame, tervalo::mapping::KeyFrame &publicKeyFrame);

    api::OutputProcessor *outputProcessor;
    Consumer internalConsumer;
    std::map<std::int64_t, std::shared_ptr<tervalo::mapping::KeyFrame>> keyFrames;
    std::map<std::int64_t, tervalo::Vector3d> mapPoints;
    std::shared_ptr<MeshWrapper> mesh;
    std::map<int, util::SE3> keyFramePoses;
    std::set<std::int64_t> updatedMapPoints;
    std::set<std::int64_t> updatedKeyFrames;
    std::set<std::int64_t> newKeyFrames;
    std::shared_ptr<const tervalo::Camera> primaryCamera;
    std::shared_ptr<const tervalo::Camera> secondaryCamera;
    std::shared_ptr<const tervalo::Camera> depthCamera;
    std::shared_ptr<AlignerCache> alignerCache;
    std::shared_ptr<UndistorterCache> undistorterCache;
    // Entry i maps tracking camera i's coordinates into the primary camera's.
    std::vector<util::SE3> cameraToPrimary;
    // Used for the depth and secondary frames when cameraToPrimary has no
    // entry 1: their own camera transforms, taken with their cameras.
    util::SE3 depthToPrimary;
    util::SE3 secondaryToPrimary;
    bool depthAlignedToPrimary = false;
    std::shared_ptr<Shared> shared;
};

} // namespace slam

#endif
