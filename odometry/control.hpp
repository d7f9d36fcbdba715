#ifndef TERVALO_ODOMETRY_CONTROL_HPP
#define TERVALO_ODOMETRY_CONTROL_HPP

// odometry::Control, the one object through which the public interface drives
// the odometry. It owns the input synchroniser (and its "vio" thread), the IMU
// pairing and anomaly filters, the magnetometer and heading states, the
// barometer, the optional output front end and exactly one back end, which
// it restarts when tracking does not start or is lost.
//
// Threads: the input operations run on the callers' threads and take no lock
// of the control object (the synchroniser, the pairing and the front end lock
// themselves; one stream's gyroscope or accelerometer inputs must not
// overlap). Once per synchronised sample the processing thread (the "vio"
// thread, or with `vioThread` off the thread of the IMU input) runs the
// per-sample step under the control object's mutex; it calls the output
// callback for direct and trigger outputs. deliverOutputs runs on the
// caller's thread and calls the output callback with the front end's
// outputs, so the callback is entered from two threads and must serialise.
// The parameters must outlive the object; destruction stops and joins the
// "vio" thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/optional.hpp"

namespace api {
class OutputProcessor;
}

namespace slam {
struct PoseSampleMaybeWgs;
}

namespace tervalo {
struct CameraRayTo3DMatch;
struct CameraRayToWgsMatch;
}

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

class Barometer;
class BackEnd;
class EkfBackEnd;
class HeadingState;
class MagnetometerState;
class VisualEvidence;
struct DebugAPI;
struct Output;
struct Parameters;

// Factories of the components that the control object owns but that live in
// their own sources. A component whose factory is empty is not created; a
// back end's rebuild factory is needed exactly when its create factory is
// given.
struct ControlComponents {
    std::function<std::unique_ptr<MagnetometerState>(const Parameters &)> magnetometerState;
    std::function<std::unique_ptr<HeadingState>(const Parameters &)> headingState;
    std::function<std::unique_ptr<Barometer>(const Parameters &, bool useAhrs)> barometer;
    std::function<std::unique_ptr<EkfBackEnd>(const Parameters &, api::OutputProcessor *,
                                              Barometer *)>
        ekfSession;
    // Builds the replacement of `previous`, which it destroys; with
    // `carryOver` the new session continues from the last well-tracked pose.
    std::function<std::unique_ptr<EkfBackEnd>(std::unique_ptr<EkfBackEnd> previous, Barometer *,
                                              bool carryOver)>
        rebuildEkfSession;
    std::function<std::unique_ptr<BackEnd>(const Parameters &, api::OutputProcessor *)>
        aftSession;
    std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> previous)> rebuildAftSession;
};

// The factories of the components that exist in this build.
ControlComponents defaultControlComponents();

class Control {
public:
    using OutputCallback = std::function<void(const Output &)>;

    // Throws std::runtime_error "Tervalo error: `useAhrs` requires build with
    // VPS support." (also for a non-empty `vpsText3`), "`useAerialVioInit`
    // requires ..." or "`vpsMapPath` requires ..." before anything is
    // created. The output processor is handed to the back end's factory.
    static std::unique_ptr<Control> create(const Parameters &parameters,
                                           const OutputCallback &outputCallback,
                                           api::OutputProcessor *outputProcessor);
    // The same with chosen component factories (tests inject fakes here).
    static std::unique_ptr<Control> create(const Parameters &parameters,
                                           const OutputCallback &outputCallback,
                                           api::OutputProcessor *outputProcessor,
                                           const ControlComponents &components);

    virtual ~Control() = default;

    // The publisher and the back end are connected on the processing thread
    // between two samples; the call does not wait. The debug interface must
    // outlive this object.
    virtual void connectDebugAPI(DebugAPI &debugApi) = 0;
    // The back end's status line; empty without a back end.
    virtual std::string statusString() = 0;
    // The back end's record of what the cameras gave; null without one.
    // Shared: it outlives this object. Any thread.
    virtual std::shared_ptr<const VisualEvidence> visualEvidence() { return nullptr; }
    // Replaces the back end (keeping its context); nothing before the first
    // synchronised sample. Processing thread only.
    virtual void resetBackEnd(bool carryOver) = 0;

    virtual void addGyro(double time, const Eigen::Vector3d &value) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d &value) = 0;
    virtual void addBarometer(double time, double pressure, Optional<double> temperature) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field) = 0;
    virtual void setWorldMagneticField(double time, const Eigen::Vector3d &field) = 0;
    virtual void addVelocity(double time, const Eigen::Vector3d &velocity,
                             const Eigen::Matrix3d &covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    // Adds `altitudeOffset`.
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    // Always throws std::runtime_error "Tervalo error: VPS integration is
    // not supported in this build".
    virtual void addFrameCameraRays(double time,
                                    const std::vector<tervalo::CameraRayTo3DMatch> &points,
                                    const std::vector<tervalo::CameraRayToWgsMatch> &coordinates,
                                    int cameraIndex) = 0;
    virtual void addPose(const slam::PoseSampleMaybeWgs &pose) = 0;
    // Hands every output the front end has ready to the output callback;
    // nothing without a front end.
    virtual void deliverOutputs() = 0;
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // Answered with an output for that time: through the front end when it
    // exists, otherwise by the back end from the per-sample step.
    virtual void addTrigger(double time, std::int32_t tag) = 0;
};

} // namespace odometry

#endif
