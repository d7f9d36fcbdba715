#ifndef TERVALO_ODOMETRY_EKF_INIT_HPP
#define TERVALO_ODOMETRY_EKF_INIT_HPP

// odometry::EkfInit, the stereo initialisation of a new filter: it keeps the
// stereo-triangulated points of one key frame in world coordinates, then on
// each following frame finds the camera pose that explains where those
// points are seen now and feeds it to the filter as position and orientation
// measurements of the current pose, until half a camera trail of them has
// been applied. Owned by the EKF session, which calls it once per frame while
// it is not done (instead of its visual update); odometry thread only.

#include <memory>
#include <vector>

namespace tracker {
class Camera;
class Frame;
class FrameSet;
struct Feature;
} // namespace tracker

namespace odometry {

class DebugPublisher;
class EKF;
class EKFStateIndex;
struct Parameters;

class EkfInit {
public:
    // Empty without `useStereoObservations`; otherwise requires the tracker's
    // `useStereo` ("Tervalo error: EkfInit requires -useStereo." when off).
    static std::unique_ptr<EkfInit> create(const Parameters &parameters);

    virtual ~EkfInit() = default;
    // Not owned; may be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
    // No stereo pair, or half a camera trail of measurements applied.
    virtual bool isDone() const = 0;
    // After the frame's observations are in the track store: true when the
    // first call found no stereo pair or a pose measurement was applied.
    // `camera` is the first tracking frame's camera, `tracks` the frame's tracks.
    virtual bool update(EKF &ekf, const EKFStateIndex &trackStore, const tracker::Camera &camera,
                        const std::vector<tracker::Feature> &tracks,
                        const std::vector<const tracker::Frame *> &frames,
                        const tracker::FrameSet &frameSet) = 0;
};

} // namespace odometry

#endif
