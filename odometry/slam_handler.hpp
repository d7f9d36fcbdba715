#ifndef TERVALO_ODOMETRY_SLAM_HANDLER_HPP
#define TERVALO_ODOMETRY_SLAM_HANDLER_HPP

// odometry::SlamHandler: the EKF session's hand-off to the classic SLAM. Once
// per processed frame set it picks key frames (a candidate every
// `keyframeCandidateInterval` frames, the best of `keyframeCandidateWindow`
// consecutive candidates), holds each chosen key frame back `delayFrames`
// frames so the filter can refine its trail, submits it to SLAM (without pose
// feedback from poses it remembers, leaving the camera trail alone), and applies
// at most one SLAM result per frame: pose feedback into the filter, the
// map/odometry transforms and the map points and mesh of the outputs.
// Exists only with `useSlam`; owned by the EKF session and used on the
// odometry thread. Destruction waits for every submitted input, then stops
// SLAM (which runs its final work).

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/visual_update.hpp"
#include "slam/slam.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/feature.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class Frame;
class FrameSet;
}
namespace reconstruction {
struct Mesh;
}
namespace util {
struct LidarSample;
}

namespace odometry {

class CoordinateTransformer;
class EKF;
class EKFStateIndex;
class EKFVioAdapter;
class ExternalPoseState;
class PointCloudHandler;
class VisualUpdate;
struct BackEndContext;
struct DebugAPI;

class SlamHandler {
public:
    // Builds the SLAM driver; empty: slam::createAsyncSlam with this build's parts.
    using SlamFactory =
        std::function<std::unique_ptr<slam::Slam>(const Parameters &, api::OutputProcessor *)>;

    struct Frame {
        Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
        EKF *ekf = nullptr;
        EKFStateIndex *trackStore = nullptr;
        EKFVioAdapter *vio = nullptr;
        // Its queued global poses become the key frames' absolute pose priors.
        ExternalPoseState *externalPoseState = nullptr;
        // Depth frames and lidar clouds of the key frames; may be null.
        PointCloudHandler *pointCloudHandler = nullptr;
        // Lidar scans of the synchronised samples since the previous frame.
        const std::vector<std::shared_ptr<util::LidarSample>> *lidarSamples = nullptr;
        VisualUpdate *visualUpdate = nullptr;
        // 2 means tracking.
        int trackingStatus = 0;
        std::shared_ptr<tracker::FrameSet> frameSet;
        const std::vector<const tracker::Frame *> *trackingFrames = nullptr;
        const std::vector<tracker::Feature> *features = nullptr;
        const slam::DescriptorObservationStore *descriptors = nullptr;
        // The frame stays in the camera trail (or shows motion): it may
        // become a key-frame candidate.
        bool visualFrame = false;
    };

    struct Outcome {
        // This frame became a key-frame candidate.
        bool inputCreated = false;
        // The applied result reported a numerical error of the map optimisation.
        bool numericalError = false;
    };

    // Throws std::runtime_error "Tervalo error: Invalid SLAM config: ..." when the
    // camera trail is too short to still hold a key frame when its result
    // arrives, or when `keyframeCandidateWindow` is 0.
    static std::unique_ptr<SlamHandler> create(BackEndContext &context, CoordinateTransformer &transformer,
                                               const SlamFactory &slamFactory = {});

    virtual ~SlamHandler() = default;

    // Returns true when a SLAM result was applied during this call.
    virtual bool handleFrame(const Frame &frame, Outcome &outcome) = 0;
    // Map points of the last applied result, in odometry coordinates, and the
    // index of each track id among them.
    virtual const std::vector<SlamMapPoint> &mapPoints() const = 0;
    virtual const std::unordered_map<int, int> &mapPointTrackIndex() const = 0;
    virtual std::shared_ptr<reconstruction::Mesh> latestMesh() const = 0;
    // True when the session waits for SLAM to place itself in its map
    // (`slamPoseFeedback`, `slamOutputWaitsForReference` or
    // `slamAbsolutePoseAlignment`): it counts as globally aligned once a
    // result that has a reference was applied.
    virtual bool waitsForSlamReference() const = 0;
    // True when outputs are held as status 1 until then. Pose feedback holds
    // them only when a map is loaded: a map this session builds starts in the
    // session's own coordinates, so its first placement moves nothing.
    virtual bool holdsOutputsForReference() const = 0;
    // The last applied result reported that SLAM is placed in its map.
    virtual bool hasSlamReference() const = 0;
    // SLAM's results reach the filter (`slamPoseFeedback` with a `vioMapUpdate`
    // mode). Only then may the hand-off keep frames in the camera trail, keep
    // the rig's frames at rest, or give the visual update the map points;
    // without it the filter runs exactly as without SLAM.
    virtual bool feedsFilter() const = 0;
    // Hands SLAM a debug publisher of the API's publisher, when it has one.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
};

} // namespace odometry

#endif
