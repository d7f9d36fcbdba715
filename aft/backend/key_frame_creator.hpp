#ifndef TERVALO_AFT_BACKEND_KEY_FRAME_CREATOR_HPP
#define TERVALO_AFT_BACKEND_KEY_FRAME_CREATOR_HPP

// aft::KeyFrameCreator turns the stream of VIO samples and frames into key
// frames of a slam::Map. On the VIO side it pre-integrates every IMU sample,
// begins a key frame for every sample that carries a camera frame set,
// predicts its pose and velocity-and-biases block, links it to the previous
// key frame with a recovered IMU factor and completes it with cameras,
// descriptors and map points; in the SLAM back end it only refreshes the
// cameras and runs the descriptor map-point step on the newest key frame.
//
// Each SLAM base owns one through std::unique_ptr and calls it on its own
// thread only. Map points come from the two creators handed to the factory,
// which own the map-point id counter (either may be empty: then no map
// points of that kind are made).

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "odometry/aft_imu_sample.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/track_observation.hpp"
#include "tracker/descriptors/descriptor_observation_store.hpp"
#include "tracker/descriptors/frame_descriptors.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker
namespace aft {

// One IMU sample of the AFT VIO side, its readings bias-corrected.
using VioSample = odometry::AftImuSample;

// What completing a VIO key frame reads of the SLAM input of its frame.
struct KeyFrameInput {
    std::shared_ptr<const tracker::FrameSet> frameSet;
    int frameNumber = -1;
    // The odometry's minimum key-frame interval has passed at this frame.
    bool intervalPassed = false;
    // The frame's feature tracks and, when there is one per track, their
    // descriptors (both may be null: no tracks).
    const std::vector<slam::TrackObservation> *tracks = nullptr;
    const slam::DescriptorObservationStore *trackDescriptors = nullptr;
};

// Track id <-> map-point id associations, kept by the map-point creators.
using TrackMapPointMap = absl::flat_hash_map<int, int>;

struct KeyFrameMapPointCreators {
    // Map points from the frame's VIO tracks (map, key frame, track -> map
    // point, map point -> track, the key frame's descriptor store, the VIO
    // frames, the input).
    std::function<void(slam::Map &, slam::KeyFrame &, TrackMapPointMap &, TrackMapPointMap &,
                       slam::FrameDescriptors::SecondStore &, const std::vector<const tracker::Frame *> &,
                       const KeyFrameInput &)>
        fromTracks;
    // Map points by descriptors (map, key frame, reference key frame or
    // null, frame set, input or null, camera 0, mean focal length, both
    // track maps, the reference's pose in the key frame); returns how many
    // map points were created or matched.
    std::function<int(slam::Map &, slam::KeyFrame &, const slam::KeyFrame *, const tracker::FrameSet &,
                      const KeyFrameInput *, const slam::Camera &, float, TrackMapPointMap &, TrackMapPointMap &,
                      const util::SE3 &)>
        fromDescriptors;
};

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator() = default;
    // True when the sample began a new pending (latest) key frame.
    virtual bool addVioSample(slam::Map &map, const VioSample &sample) = 0;
    // Completes the pending key frame that the last addVioSample began.
    virtual void processVioFrame(slam::Map &map, const KeyFrameInput &input) = 0;
    // Back end: cameras and descriptor map points of the newest key frame;
    // true when the descriptor creator reported map points.
    virtual bool processSlamFrame(slam::Map &map, const tracker::FrameSet &frameSet) = 0;
    // Always false.
    virtual bool queryExtension(int a, int b, int c) = 0;
    // The track that made the map point, or -1.
    virtual int trackIdForMapPoint(int mapPointId) const = 0;
};

// `parameters` must outlive the creator. On the VIO side (isVio) the
// synchronisation interval (keyframeCandidateInterval) must be at least 1,
// else std::invalid_argument.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(const odometry::Parameters &parameters, bool isVio,
                                                       KeyFrameMapPointCreators mapPointCreators = {});

// The first key frame's pose: the sample's position, and its orientation with
// roll and pitch taken from the accelerometer (the specific force points up)
// and the heading kept.
util::SE3 levelFirstKeyFramePose(const VioSample &sample);

} // namespace aft

#endif
