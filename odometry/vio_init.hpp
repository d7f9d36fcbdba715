#ifndef TERVALO_ODOMETRY_VIO_INIT_HPP
#define TERVALO_ODOMETRY_VIO_INIT_HPP

// odometry::VioInit decides when the EKF session may start filtering and with
// which initial state: orientation from gravity and the first heading source,
// position, velocity and heading from pose and velocity inputs, configured
// values or a pose given at construction; with take-off initialisation the
// decision is delegated to odometry::TakeOffInit. The EKF session keeps one in
// its back-end context (it survives a rebuild); odometry thread only. The
// parameters must outlive it. Quaternions are (w, x, y, z) mapping world
// vectors into the IMU frame.

#include <functional>
#include <memory>

#include <Eigen/Core>

namespace slam {
struct PoseSample;
}

namespace odometry {

class DebugPublisher;
class TakeOffInit;
struct HeadingSample;
struct Output;
struct Parameters;
struct SyncedSample;
struct VelocitySample;

class VioInit {
public:
    struct Result {
        // An initial state is provided.
        bool valid = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
        bool hasVelocity = false;
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        // -1 when not given.
        double velocityStd = -1.0;
        bool headingKnown = false;
        bool explicitStart = false;
    };

    // tryInitialize results.
    static constexpr int NOT_INITIALIZED = 0;
    // Heading or position unknown.
    static constexpr int INITIALIZED = 1;
    static constexpr int INITIALIZED_ALIGNED = 2;
    static constexpr int INITIALIZED_ALIGNED_WITH_VELOCITY = 3;

    using TakeOffFactory =
        std::function<std::unique_ptr<TakeOffInit>(const Parameters &, bool anchored)>;

    // A given pose (both pointers non-null) is used only without anchoring;
    // `givenAligned`: it is known in the world frame. Throws std::runtime_error
    // for `headingFromVelocity` without a forward direction in the calibration.
    static std::unique_ptr<VioInit> create(const Parameters &parameters,
                                           const Eigen::Vector3d *givenPosition,
                                           const Eigen::Vector4d *givenOrientation,
                                           bool createTakeOff, bool givenAligned);
    // The same with the take-off initialiser's factory (tests inject fakes).
    static std::unique_ptr<VioInit> create(const Parameters &parameters,
                                           const Eigen::Vector3d *givenPosition,
                                           const Eigen::Vector4d *givenOrientation,
                                           bool createTakeOff, bool givenAligned,
                                           const TakeOffFactory &takeOff);

    virtual ~VioInit() = default;

    // Not initialised again, without take-off initialisation; poses, heading
    // and magnetometer inputs, the given pose and the explicit start remain.
    virtual void reset() = 0;
    virtual bool isInitialized() const = 0;
    virtual void addPose(const slam::PoseSample &pose) = 0;
    // An IMU-frame field.
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field,
                                 double declinationDegrees) = 0;
    virtual void addHeading(const HeadingSample &heading) = 0;
    virtual void addVelocity(const VelocitySample &velocity) = 0;
    virtual void setExplicitStart(bool explicitStart) = 0;
    // One attempt per synchronised sample (see the result constants).
    virtual int tryInitialize(const SyncedSample &sample, Result &result) = 0;
    // The take-off initialiser's preliminary pose; false without one.
    virtual bool takeOffPreview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                                Eigen::Matrix3d &positionCovariance) = 0;
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// Writes a take-off preview pose into the session's pre-initialisation
// output. The filter is still initialising, so the status is "tracking, not
// ready" (public INIT), never TRACKING; the quality is 1.
void fillTakeOffPreviewOutput(Output &output, const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation,
                              const Eigen::Matrix3d &positionCovariance);

} // namespace odometry

#endif
