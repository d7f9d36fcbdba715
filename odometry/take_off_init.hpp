#ifndef TERVALO_ODOMETRY_TAKE_OFF_INIT_HPP
#define TERVALO_ODOMETRY_TAKE_OFF_INIT_HPP

// odometry::TakeOffInit, initialisation of a vehicle that rests and then
// takes off: while it rests it keeps sliding windows of IMU samples and
// frames, classifies each frame as visually moving or not with its own
// tracker, and dead-reckons the IMU between frames; once enough recent frames
// move it offers the initial filter state, dead-reckoned from the start of
// its frame window. Quaternions are (w, x, y, z) mapping world vectors into
// the IMU frame. Created and owned by the VIO initialiser; odometry thread
// only; keeps its own copy of the parameters.

#include <functional>
#include <memory>

#include <Eigen/Core>

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;
class TrackerControl;
struct HeadingSample;
struct Parameters;

class TakeOffInit {
public:
    struct Result {
        bool valid = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        bool orientationKnown = false;
        bool positionKnown = false;
    };

    // Builds the own tracker control from the take-off copy of the parameters.
    using TrackerControlFactory =
        std::function<std::unique_ptr<TrackerControl>(const Parameters &)>;

    // `anchored`: take-off also waits for a first position and an orientation
    // reference. Throws std::invalid_argument for a frame or IMU window below 1.
    static std::unique_ptr<TakeOffInit> create(const Parameters &parameters, bool anchored);
    static std::unique_ptr<TakeOffInit> create(const Parameters &parameters, bool anchored,
                                               const TrackerControlFactory &trackerControl);

    virtual ~TakeOffInit() = default;

    virtual bool hasTakenOff() const = 0;
    virtual bool hasOrientationReference() const = 0;
    virtual bool hasFirstPosition() const = 0;
    virtual void addImu(double time, const Eigen::Vector3d &acceleration,
                        const Eigen::Vector3d &angularVelocity) = 0;
    virtual void addFrame(double time, std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    // A pose whose orientation maps world vectors into the IMU frame.
    virtual void addPose(double time, const Eigen::Vector3d &position,
                         const Eigen::Vector4d &orientation,
                         const Eigen::Matrix3d &positionCovariance) = 0;
    virtual void addPosition(double time, const Eigen::Vector3d &position,
                             const Eigen::Matrix3d &positionCovariance) = 0;
    virtual void addHeading(const HeadingSample &heading) = 0;
    virtual void addMagnetometer(double time, const Eigen::Vector3d &field,
                                 double declinationDegrees) = 0;
    // Valid once taken off.
    virtual void result(Result &out) = 0;
    // The start position (with its covariance) and orientation reference
    // when both are known.
    virtual bool preview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                         Eigen::Matrix3d &positionCovariance) = 0;
    // Not owned; may be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
