#ifndef TERVALO_ODOMETRY_VPS_HANDLER_HPP
#define TERVALO_ODOMETRY_VPS_HANDLER_HPP

// odometry::VpsHandler: the slot through which a visual positioning service
// could steer the EKF session once per frame, and the callback interface
// (VpsHandler::Callbacks) the session offers it. This build creates no VPS
// handler; the session implements the callbacks. Odometry thread only.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"
#include "util/optional.hpp"

namespace tracker {
class Frame;
class FrameSet;
}

namespace odometry {

class VioAdapter;
struct FrameVisualization;
struct VpsSample;

class VpsHandler {
public:
    // What a handler may do to the filter.
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        // (w, x, y, z) orientation; trail index -1 is the current pose.
        virtual void resetPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                               int trailIndex) = 0;
        // Compass heading of a body direction; the gate applies when > 0.
        virtual void headingUpdate(double headingDegrees, const Eigen::Vector3d &direction,
                                   double noise, int trailIndex, double gate) = 0;
        virtual void horizontalSpeedUpdate(double speed, double variance) = 0;
        // True when the sample corrected the filter.
        virtual bool vpsVisualUpdate(const VpsSample &sample,
                                     const std::vector<const tracker::Frame *> &frames,
                                     FrameVisualization *visualization) = 0;
        // Keeps the frame in the trail; a bound drops the kept ids up to it.
        virtual void registerTrackId(int id, Optional<int> bound) = 0;
        virtual void addAltitudeReference(double time, double altitude, double scale) = 0;
    };

    struct Result {
        // Keep the next frame in the trail.
        bool keepNextFrame = false;
        // The output's global status reads VPS.
        bool vpsStatus = false;
    };

    virtual ~VpsHandler() = default;
    // Once per processed frame; may set the height above ground.
    virtual Result process(const VioAdapter &vio, int outputStatus,
                           const tracker::FrameSet &frameSet, const Optional<VpsSample> &sample,
                           Optional<double> &heightAboveGround,
                           const Optional<util::GnssConverter> &gnssConverter,
                           Callbacks &callbacks) = 0;
};

} // namespace odometry

#endif
