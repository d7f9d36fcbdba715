#ifndef TERVALO_ODOMETRY_SESSION_HPP
#define TERVALO_ODOMETRY_SESSION_HPP

// odometry::Session, the EKF back end of the odometry. Once per synchronised
// sample it propagates the filter through the IMU reading, applies the
// auxiliary measurements, initialises the filter, and for a frame set tracks
// features, runs the visual update, extends the camera trail and fills the
// output. It owns the filter, the track store that mirrors the filter's
// camera trail, the visual update, the tracker control and the auxiliary
// components; the state that must survive a rebuild lives in its
// BackEndContext, which a rebuilt session takes over.
//
// Owned by the control object and called only on its processing thread, one
// call at a time; no locks. The parameters must outlive the session; the
// barometer (owned by the control object) too.

#include <functional>
#include <memory>

#include "odometry/back_end.hpp"
#include "odometry/sensors/vps_handler.hpp"

namespace api {
class OutputProcessor;
}

namespace slam {
class Slam;
}

namespace odometry {

class Barometer;
class EKF;
class EKFStateIndex;
class TrackerControl;
struct BackEndContext;
struct Parameters;

class Session : public EkfBackEnd, public VpsHandler::Callbacks {
public:
    // Factories of the parts tests replace; empty ones take this build's.
    struct Components {
        std::function<std::unique_ptr<EKF>(const Parameters &)> ekf;
        std::function<std::unique_ptr<TrackerControl>(const Parameters &)> trackerControl;
        // The SLAM driver of `useSlam`; empty: the classic SLAM of this build.
        std::function<std::unique_ptr<slam::Slam>(const Parameters &, api::OutputProcessor *)> slam;
    };

    // A new context (initialiser, estimator, pools) and a session on it.
    // Component constructors may throw configuration errors.
    static std::unique_ptr<Session> create(const Parameters &parameters,
                                           api::OutputProcessor *outputProcessor,
                                           Barometer *barometer);
    static std::unique_ptr<Session> create(const Parameters &parameters,
                                           api::OutputProcessor *outputProcessor,
                                           Barometer *barometer, const Components &components);
    // The replacement of `previous` (an EKF session, which is destroyed),
    // on its context and with its components. With `carryOver` the new
    // session initialises at the previous session's last well-tracked
    // position and current orientation, and keeps its global alignment;
    // otherwise the initialiser starts over.
    static std::unique_ptr<Session> rebuild(std::unique_ptr<EkfBackEnd> previous,
                                            Barometer *barometer, bool carryOver);

    ~Session() override = default;

    // Read-only views for tests and tools.
    virtual const EKF &filter() const = 0;
    virtual const EKFStateIndex &trackStore() const = 0;
    virtual const BackEndContext &context() const = 0;
    // The camera frame-rate estimate, Hz.
    virtual double cameraFrameRate() = 0;
    virtual bool hasHeadingState() const = 0;
    virtual bool hasStereoInitializer() const = 0;
    virtual bool hasDuplicateFrameCheck() const = 0;
    // The SLAM hand-off and its coordinate transformer (not in this build).
    virtual bool hasSlamHandler() const = 0;
};

} // namespace odometry

#endif
