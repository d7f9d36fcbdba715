#ifndef TERVALO_ODOMETRY_SLAM_INPUT_BUILDER_HPP
#define TERVALO_ODOMETRY_SLAM_INPUT_BUILDER_HPP

// Filling the SLAM inputs of the SLAM hand-off in two stages: when a frame
// becomes a key-frame candidate (frame set, tracks with their distances,
// descriptors, camera motion) and when the chosen key frame is submitted
// (the pose trail with relative uncertainties, after the filter has refined
// it). Poses are world-to-camera matrices of the first tracking camera in
// odometry coordinates; frame numbers are the frame sets' sequence indices,
// the numbers the track store keeps. Odometry thread only.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/slam.hpp"
#include "tracker/feature.hpp"
#include "util/allocator.hpp"

namespace tracker {
class Frame;
class FrameSet;
}

namespace odometry {

class CoordinateTransformer;
class EKF;
class EKFStateIndex;
class ExternalPoseState;
class VioAdapter;
struct Parameters;

struct SlamCandidateSources {
    const Parameters *parameters = nullptr;
    const EKF *ekf = nullptr;
    const VioAdapter *vio = nullptr;
    const ExternalPoseState *externalPoseState = nullptr;
    // Tracking frames of the frame set; entry 0 must exist.
    const std::vector<const tracker::Frame *> *trackingFrames = nullptr;
};

// A tracker feature as SLAM receives it, without a depth.
slam::TrackObservation toTrackObservation(const tracker::Feature &feature);

// Takes an input from the pool ("SLAM input store") and fills the candidate
// stage. Tracks whose 3-D point is unknown get distance -1.
std::shared_ptr<slam::Slam::Input> createSlamInput(util::Allocator<slam::Slam::Input> &pool,
                                                   const std::shared_ptr<tracker::FrameSet> &frameSet,
                                                   const std::vector<tracker::Feature> &features,
                                                   const slam::DescriptorObservationStore &descriptors,
                                                   const Eigen::Vector3d &gyroscope, int frameNumber,
                                                   const SlamCandidateSources &sources);

// Angular velocity and velocity of the frame's camera, in its own coordinates.
void cameraMotion(const tracker::Frame &frame, const Eigen::Vector3d &gyroscope, const EKF &ekf,
                  Eigen::Vector3d &angularVelocity, Eigen::Vector3d &velocity);

// Mean image motion of the candidate's tracks (less motion scores higher);
// -1000000 when no track has a distance.
float candidateScore(const slam::Slam::Input &input);

// Relative uncertainty (column-major 3x6) of trail pose i given the older
// trail pose i + 1: orientation spread, then the position covariance in the
// camera axes `g` of pose i + 1.
std::array<double, 18> trailStepUncertainty(const EKF &ekf, int i, const Eigen::Matrix3d &g);

// Fills the pose trail (newest first, entries newer than the key frame left
// out when `delayFrames` > 0). The transformer must be ready.
void completeSlamInput(slam::Slam::Input &input, const EKF &ekf, const EKFStateIndex &trackStore,
                       const CoordinateTransformer &transformer, const tracker::FrameSet &frameSet,
                       const Parameters &parameters);

} // namespace odometry

#endif
