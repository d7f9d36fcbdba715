#ifndef TERVALO_ODOMETRY_AFT_SESSION_HPP
#define TERVALO_ODOMETRY_AFT_SESSION_HPP

// odometry::AftSession, the back end of the odometry with `useAft`: every
// synchronised sample's IMU reading goes to the optimisation-based AFT VIO
// (slam::SlamAft); every frame set is tracked, prepared with its lidar data
// and the newest pose input and handed to the AFT VIO, which fills the
// output. The session adds frame time and number, tracking status and
// quality, and keeps its VIO adapter in step with the output.
//
// What survives a restart (settings, output processor, debug interface and
// the reference pose at which a new AFT VIO places its first key frame: the
// last pose tracked well) lives in odometry::AftSessionContext, which a
// rebuilt session takes over.
//
// Owned by the control object and called only on its processing thread, one
// call at a time; no locks. The parameters must outlive the session.

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/slam_aft.hpp"

namespace odometry {

class TrackerControl;

struct AftSessionContext {
    const Parameters *parameters = nullptr;
    api::OutputProcessor *outputProcessor = nullptr;
    DebugAPI *debugApi = nullptr;
    Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
    // (w, x, y, z); all zero means identity.
    Eigen::Vector4d referenceOrientation = Eigen::Vector4d::Zero();
    AftFrameInput frameInput;
};

class AftSession : public BackEnd {
public:
    // Factories of the parts tests replace; an empty tracker factory takes
    // this build's. Without an AFT VIO factory the first sample fails with
    // "Tervalo error: unsupported in the build".
    struct Components {
        slam::SlamAftFactory slamAft;
        std::function<std::unique_ptr<TrackerControl>(const Parameters &)> trackerControl;
    };

    // Refuses, with std::invalid_argument naming the setting, what the AFT
    // VIO cannot honour: useLandmarks, mapLoadPath, icpEnabled (with the
    // AFT VIO's codes x:83 to x:85), a keyframeCandidateInterval of 0 and a
    // cameraTrailLength shorter than keyframeCandidateInterval + 2.
    static std::unique_ptr<AftSession> create(const Parameters &parameters, api::OutputProcessor *outputProcessor,
                                              const Components &components);
    // The replacement of `previous` (an AFT session, which is destroyed), on
    // its context and with its components: the reference pose and the debug
    // interface survive, everything else starts afresh.
    static std::unique_ptr<AftSession> rebuild(std::unique_ptr<BackEnd> previous);

    ~AftSession() override = default;

    virtual const AftSessionContext &context() const = 0;
    // The AFT VIO's learnt camera time shift (slam::SlamAft::timeShift), 0
    // before it exists.
    virtual double timeShift() const = 0;
};

} // namespace odometry

#endif
