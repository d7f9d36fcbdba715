#ifndef TERVALO_ODOMETRY_BACK_END_HPP
#define TERVALO_ODOMETRY_BACK_END_HPP

// The interfaces of the odometry's back ends (the EKF session and the AFT
// session). The control object owns exactly one back end and calls it only
// on the thread that processes synchronised samples, one call at a time.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"
#include "util/optional.hpp"

namespace slam {
struct PoseSample;
}

namespace vps {
class AltitudeService;
}

namespace odometry {

class AhrsOutput;
class VisualEvidence;
struct DebugAPI;
struct Output;
struct SyncedSample;

// The common root of the control object and the back ends.
class BackEndBase {};

class BackEnd : public BackEndBase {
public:
    enum ProcessResult : int {
        NO_OUTPUT = 0,
        // The output record was filled.
        OUTPUT = 1,
        // As OUTPUT, and the SLAM hand-off reported a result for this frame.
        OUTPUT_WITH_SLAM_RESULT = 2,
    };

    // A known state to initialise from.
    struct InitialPose {
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // (w, x, y, z).
        Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    };

    virtual ~BackEnd() = default;
    // The debug interface outlives the back end; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
    // One line of status text.
    virtual std::string statusString() const = 0;
    // Processes one synchronised sample. Fills `output` only when it reports
    // an output, which it does only for a sample that carries a frame set.
    // `poses` are the accepted global pose inputs of the sample in local
    // coordinates; the converter is present once the session has a
    // geographic origin.
    virtual ProcessResult process(const SyncedSample &sample,
                                  const std::vector<slam::PoseSample> &poses,
                                  const AhrsOutput *ahrs,
                                  const Optional<util::GnssConverter> &gnssConverter,
                                  std::shared_ptr<const vps::AltitudeService> altitudeService,
                                  Output &output) = 0;
    // True while the back end waits to be initialised from a given pose.
    virtual bool needsInitialPose() const = 0;
    virtual void initializeFromPose(const InitialPose &pose) = 0;
    // Fills the record for the given IMU-clock time (trigger answers); with
    // `interpolate` an older time is interpolated along the pose trail.
    virtual void buildOutput(double time, Output &output, bool interpolate) = 0;
    // `orientation` is (w, x, y, z).
    virtual void restartFromPose(const Eigen::Vector3d &position,
                                 const Eigen::Vector4d &orientation, bool globallyAligned) = 0;
    // What the cameras gave this back end and its rebuilds; null when it
    // keeps no such record. Any thread, while no rebuild runs.
    virtual std::shared_ptr<const VisualEvidence> visualEvidence() const { return nullptr; }
};

// What the control object needs of the EKF session beyond the common interface.
class EkfBackEnd : public BackEnd {
public:
    // The camera-IMU time-shift estimate, seconds.
    virtual double timeShift() const = 0;
    virtual int outputReliability() const = 0;
    virtual bool hasGlobalAlignment() const = 0;
    // True when global pose inputs are no longer used.
    virtual bool ignoresPoseInputs() const = 0;
    virtual Eigen::Vector3d lastGoodPosition() const = 0;
    // (w, x, y, z).
    virtual Eigen::Vector4d currentOrientation() const = 0;
};

} // namespace odometry

#endif
