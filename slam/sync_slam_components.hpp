#ifndef TERVALO_SLAM_SYNC_SLAM_COMPONENTS_HPP
#define TERVALO_SLAM_SYNC_SLAM_COMPONENTS_HPP

// slam::SyncSlamComponents: the optional parts that plug into the key-frame
// step of the synchronous SLAM: more map points per key frame, place
// recognition (relocalisation and loop closure), point-cloud registration
// (ICP against the previous key frame, multi-way registration), landmark
// detection (AprilTags) and the mapper feed. Each slot may stay empty; the
// step then does what it can without it (see each interface). The synchronous
// SLAM takes ownership at construction and calls every part on the SLAM
// thread only.

#include <functional>
#include <memory>

#include "slam/map_point_creator.hpp"
#include "util/se3.hpp"

namespace api {
class OutputProcessor;
}
namespace cv {
class Mat;
}
namespace odometry {
struct Parameters;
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

class DebugPublisher;
struct KeyFrame;
class LoopClosureOptimizer;
struct Map;
class MapSearch;

// Relocalisation when lost and loop closure when tracking. Without one, a
// lost SLAM never relocalises and no loop is ever closed.
class PlaceRecognition {
public:
    struct Outcome {
        // Relocalisation: the key frame was placed. Loop closure: a loop was closed.
        bool placed = false;
        // A loop was closed by ICP against a nearby key frame.
        bool icpLoopClosed = false;
        // The map jumped: set the odometry-to-map correction at once.
        bool snap = false;
    };

    virtual ~PlaceRecognition() = default;
    // On success places `keyFrame` (the latest, uncommitted one) in the map.
    virtual Outcome relocalize(Map &map, KeyFrame &keyFrame, bool icpUsable) = 0;
    virtual Outcome closeLoop(Map &map, KeyFrame &keyFrame, bool icpUsable) = 0;
};

// Point-cloud registration. Without one, `icpEnabled` is refused.
class PointCloudRegistration {
public:
    struct Refinement {
        bool success = false;
        // The key frame's pose relative to its predecessor (predecessor to key frame body).
        util::SE3 relativePose;
    };

    virtual ~PointCloudRegistration() = default;
    // Aligns the key frame's point cloud to its predecessor's.
    virtual Refinement refine(Map &map, const KeyFrame &previous, const KeyFrame &keyFrame) = 0;
    // Multi-way registration over the whole map.
    virtual void registerMap(Map &map) = 0;
};

// AprilTag detection into map landmarks. Without one, `aprilTagsEnabled` does nothing.
class LandmarkDetection {
public:
    virtual ~LandmarkDetection() = default;
    virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;
};

// The feed of the public mapper outputs (and, through `internalConsumer`, of
// the dense reconstruction).
class MapperFeed {
public:
    using Consumer = std::function<void(std::shared_ptr<tervalo::mapping::MapperOutput>)>;

    virtual ~MapperFeed() = default;
    virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                             const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;
    virtual void updateFromMap(const Map &map) = 0;
    virtual void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) = 0;
    // Builds one output and hands it to the consumers; `finalMap` at shutdown.
    virtual void triggerCallback(bool finalMap) = 0;
    // Blocks until the final output has been consumed.
    virtual void waitForFinalOutput() = 0;
};

// Builds the mapper feed, or null when nobody consumes mapper outputs
// (`internalConsumer` is empty unless the dense reconstruction is on).
using MapperFactory = std::function<std::unique_ptr<MapperFeed>(
    api::OutputProcessor *outputProcessor, MapperFeed::Consumer internalConsumer, const tracker::FrameSet &first)>;

struct SyncSlamComponents {
    // Fill the empty slots with this build's parts when the synchronous SLAM
    // is constructed (they need its map-point counter, first frame set and
    // map search). Off: empty slots stay empty (tests inject what they need).
    bool builtIns = false;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    std::unique_ptr<PlaceRecognition> placeRecognition;
    std::unique_ptr<PointCloudRegistration> registration;
    std::unique_ptr<LandmarkDetection> landmarkDetection;
    MapperFactory mapperFactory;
};

// The parts this build provides for the given settings: `builtIns` set, the
// slots filled at construction by fillBuiltInComponents.
SyncSlamComponents defaultSyncSlamComponents(const odometry::Parameters &parameters);

// What the built-in parts need of the synchronous SLAM that owns them; all
// of it outlives the parts.
struct SyncSlamContext {
    const odometry::Parameters *parameters = nullptr;
    const tracker::FrameSet *first = nullptr;
    unsigned *nextMapPointId = nullptr;
    MapSearch *mapSearch = nullptr;
    DebugPublisher *debugPublisher = nullptr;
    // The SLAM's loop-closure optimiser, shared by place recognition and
    // landmark localisation.
    LoopClosureOptimizer *loopClosureOptimizer = nullptr;
    // The SLAM's local-map tracking of a key frame being relocalised.
    std::function<bool(Map &, KeyFrame &)> localMapTracking;
    // The first camera's image of the key frame being placed, for the debug
    // channels; null when there is none.
    std::function<const cv::Mat *()> debugImage;
    // True while the key frames being made are placed by the odometry's own
    // motion (no map tracking of their own).
    std::function<bool()> keyFramesFollowOdometry;
};

// Fills each empty slot with the built-in part the settings ask for: the
// descriptor map-point creator, place recognition over the loop-closure
// steps, ICP registration (when this build has ICP) and AprilTag detection
// (with `aprilTagsEnabled`).
void fillBuiltInComponents(SyncSlamComponents &components, const SyncSlamContext &context);

} // namespace slam

#endif
