#ifndef TERVALO_ODOMETRY_SLAM_AFT_HPP
#define TERVALO_ODOMETRY_SLAM_AFT_HPP

// slam::SlamAft: the optimisation-based AFT VIO as the odometry's AFT session
// sees it, with the two records the session hands it: one IMU sample
// (odometry::AftImuSample) and, for a sample with a frame set, the prepared
// frame input (odometry::AftFrameInput). The AFT back end implements it; the
// AFT session owns the object and calls it on the odometry's processing
// thread only (the AFT VIO may run its SLAM part behind its own channel).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/aft_imu_sample.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/visual_update/output.hpp"
#include "slam/pose_sample.hpp"
#include "util/optional.hpp"
#include "util/point_cloud.hpp"

namespace api {
class OutputProcessor;
}
namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker
namespace util {
struct LidarSample;
}

namespace odometry {

class DebugPublisher;
struct Parameters;

// The tracker result of one frame set, as the AFT VIO reads it.
struct AftTrackerData {
    std::vector<tracker::Feature> features;
    slam::DescriptorObservationStore descriptors;
    // The number of frame sets the input synchroniser accepted before this one.
    std::int32_t sequenceIndex = 0;
    bool visuallyStationary = false;
};

// Rewritten by the AFT session for every frame set; read whole by the AFT VIO.
struct AftFrameInput {
    std::shared_ptr<tracker::FrameSet> frameSet;
    AftTrackerData trackerData;
    util::PointCloud lidarCloud;
    // The newest pose input up to the frame time.
    Optional<slam::PoseSample> externalPose;
    // The last output the session returned (for its status text).
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    TrackerControl::Input trackerInput;
    std::vector<const tracker::Frame *> trackingFrames;
    std::int32_t keyPoints = 0;
    std::int32_t mapPoints = 0;
    // At most 15 waiting to be attached.
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
};

} // namespace odometry

namespace slam {

class SlamAft {
public:
    virtual ~SlamAft() = default;
    // False when the last IMU sample carried no frame set. Otherwise runs the
    // AFT VIO step on the frame input, fills `output` and returns true.
    virtual bool processFrame(odometry::AftFrameInput &input, odometry::Output &output) = 0;
    // False when no key frame was begun (no frame set, or the pre-integration
    // refused the sample); else true with the pending key frame's predicted
    // position and (w, x, y, z) orientation in the odometry's convention.
    virtual bool addVioSample(const odometry::AftImuSample &sample, Eigen::Vector3d &position,
                              Eigen::Vector4d &orientation) = 0;
    // The camera time shift learnt on top of `timeShiftSeconds` (seconds;
    // the images show the scene this long before their stamps), 0 when none.
    virtual double timeShift() const { return 0.0; }
    // Moves a tracking output of processFrame, whose poses are at the key
    // frames' times, to the moments their images show (timeShift earlier).
    virtual void moveToImages(odometry::Output &) {}
};

// Builds the AFT VIO (parameters, output processor, debug publisher or
// null); may yield nothing when the build has none.
using SlamAftFactory = std::function<std::unique_ptr<SlamAft>(
    const odometry::Parameters &, api::OutputProcessor *, odometry::DebugPublisher *)>;

} // namespace slam

#endif
