#ifndef TERVALO_ODOMETRY_COLLECT_TRACK_OBSERVATIONS_HPP
#define TERVALO_ODOMETRY_COLLECT_TRACK_OBSERVATIONS_HPP

// Turns the tracker's features of the current frame set into observations of
// the track store's newest frame entry (normalized coordinates, readout
// fractions, velocities with rolling-shutter correction and, for stereo
// pairs, a triangulated depth point) and into the candidate list of the
// visual update. A free function without state; the EKF session calls it on
// the odometry thread once per frame, after tracking and before the update.

#include <cstddef>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKFStateIndex;
struct FrameVisualization;
struct Output;
struct Parameters;

// `frames` is the frame set's camera frame list by camera index; every camera
// that has features must have a frame there. Features are updated in place
// (depth, and the second camera of stereo pairs dropped by the distance
// limit). `candidates` receives the indices of the stored features; a track
// id becomes at most one observation and one candidate per frame. Features
// whose pixels do not unproject, or whose stereo pair does not triangulate,
// are left out silently. `visualization` may be null.
void collectTrackObservations(EKFStateIndex &stateIndex, std::vector<tracker::Feature> &features,
                              Output &output, std::vector<std::size_t> &candidates,
                              const std::vector<const tracker::Frame *> &frames,
                              const Parameters &parameters, FrameVisualization *visualization);

} // namespace odometry

#endif
