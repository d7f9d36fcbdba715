/*
 * Estimates the start state of a vehicle at take-off from a sliding window of frames, with the IMU
 * dead-reckoned between them. IMU samples fill two averaging rings and, once a frame is held, a
 * running delta. Each frame runs the tracker, stores that delta with the averages and the absolute
 * readings received since the last frame, and then derives biases and references from the oldest
 * held frame. IMU samples must come before the first frame, because a frame without them is
 * dropped. Take-off is a latch set in addFrame, and result() returns plain defaults until then.
 */
#include "odometry/take_off_init.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/initial_orientation.hpp"
#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracker_control.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

const Eigen::Vector4d IDENTITY_QUATERNION(1.0, 0.0, 0.0, 0.0);

// A fixed-capacity ring; element 0 is the oldest held one.
template <typename T> class Ring {
public:
    // The slots are created up front. A capacity of 0 is refused because push and operator[] both
    // take a remainder by the number of slots.
    explicit Ring(std::size_t capacity) : items(capacity) { TERVALO_CHECK(capacity > 0); }

    // In a full ring the slot at next holds the oldest element, so writing there drops exactly
    // that one.
    void push(const T &value) {
        items[next] = value;
        next = (next + 1) % items.size();
        if (count < items.size()) ++count;
    }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Maps age to storage: the oldest element is in slot 0 until the ring is full and in slot next
    // afterwards. With capacity 3 and pushes a, b, c, d the slots hold d, b, c and next is 1, so
    // index 0 gives b and index 2 gives slot (1 + 2) % 3 = 0, which is d. The index is not checked
    // and must be below size().
    const T &operator[](std::size_t i) const {
        const std::size_t oldest = count == items.size() ? next : 0;
        return items[(oldest + i) % items.size()];
    }

private:
    std::vector<T> items;
    std::size_t next = 0;
    std::size_t count = 0;
};

// An empty ring gives the zero vector rather than a division by zero.
Eigen::Vector3d meanOf(const Ring<Eigen::Vector3d> &ring) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < ring.size(); ++i) sum += ring[i];
    return ring.empty() ? sum : Eigen::Vector3d(sum / static_cast<double>(ring.size()));
}

// IMU motion between two frames, in the IMU frame at the first of them.
struct InertialDelta {
    double elapsed = 0.0;
    // Sum of dt times the elapsed time before each step.
    double timeIntegral = 0.0;
    // Turns vectors from the start IMU frame into the current one, which is why integrate()
    // applies the transpose to bring accelerations back.
    Eigen::Vector4d rotation = IDENTITY_QUATERNION;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();

    void integrate(const Eigen::Vector3d &acceleration, const Eigen::Vector3d &angularVelocity,
                   double dt) {
        // The order of the updates matters. The rotation advances first, so the acceleration is
        // turned with the orientation at the end of the step, while position uses the velocity,
        // and timeIntegral the elapsed time, from before the step. Three steps of 0.1 s give
        // timeIntegral 0 + 0.01 + 0.02 = 0.03, so gravity added later moves the position just as
        // if it had been part of each velocity step.
        rotation = util::quaternionTransitionMatrix(angularVelocity, dt) * rotation;
        const Eigen::Matrix3d r = util::quaternionRotationMatrix(rotation);
        position += dt * velocity;
        timeIntegral += dt * elapsed;
        velocity += dt * (r.transpose() * acceleration);
        elapsed += dt;
    }
};

struct FrameRecord {
    double time = 0.0;
    int frameNumber = 0;
    Eigen::Vector3d meanAcceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanAngularVelocity = Eigen::Vector3d::Zero();
    // IMU motion gathered since the previously held frame. It is empty for the first frame, as
    // integration starts only after that one.
    InertialDelta delta;
    Eigen::Vector4d orientation = IDENTITY_QUATERNION;
    // The orientation is filled in either way, but only a known one may become the orientation
    // reference.
    bool orientationKnown = false;
    bool positionReceived = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    bool moving = false;
};

struct TrajectoryEntry {
    double time = 0.0;
    int frameNumber = 0;
    Eigen::Vector4d orientation = IDENTITY_QUATERNION;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

// The state after a delta: the rotation is composed on the left, and the
// position and velocity changes are turned from the start IMU frame into the
// world with the start orientation.
TrajectoryEntry applyDelta(const InertialDelta &delta, const TrajectoryEntry &start,
                           const Eigen::Vector3d &gravity, double time, int frameNumber) {
    TrajectoryEntry entry;
    entry.time = time;
    entry.frameNumber = frameNumber;
    entry.orientation = util::quaternionLeftMatrix(delta.rotation) * start.orientation;
    const Eigen::Matrix3d toWorld = util::quaternionRotationMatrix(start.orientation).transpose();
    // Gravity is added here and not in integrate() because its direction is known only in the
    // world frame. A stored delta can therefore be applied again from another start state without
    // going back to the IMU samples.
    entry.position = start.position + delta.elapsed * start.velocity +
                     delta.timeIntegral * gravity + toWorld * delta.position;
    entry.velocity = start.velocity + delta.elapsed * gravity + toWorld * delta.velocity;
    return entry;
}

// The dead-reckoned window as a VIO adapter, for debug visualisation: pose i
// is trajectory entry i + 1.
class TakeOffVisualizer : public VioAdapter {
public:
    explicit TakeOffVisualizer(const std::vector<TrajectoryEntry> &trajectory)
        : trajectory(trajectory) {}

    bool isReady() const override { return !trajectory.empty(); }
    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        util::throwInternalError(__LINE__);
    }
    Eigen::Vector3d velocity() const override {
        return trajectory.empty() ? Eigen::Vector3d::Zero() : trajectory.back().velocity;
    }
    // The first entry is not counted: three entries give 2 poses, with indexes 0 and 1. Index -1
    // is also accepted by entry() and gives the first entry.
    int poseCount() const override {
        return trajectory.empty() ? 0 : static_cast<int>(trajectory.size()) - 1;
    }
    Eigen::Vector3d position(int index) const override {
        return trajectory.empty() ? Eigen::Vector3d::Zero() : entry(index).position;
    }
    Eigen::Vector4d orientation(int index) const override {
        return trajectory.empty() ? IDENTITY_QUATERNION : entry(index).orientation;
    }
    double poseTime(int index) const override {
        return trajectory.empty() ? -1.0 : entry(index).time;
    }
    double poseSecondTime(int) const override { util::throwInternalError(__LINE__); }
    int frameNumber(int index) const override {
        return trajectory.empty() ? 0 : entry(index).frameNumber;
    }

private:
    const TrajectoryEntry &entry(int index) const {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(index) + 1;
        if (i < 0 || i >= static_cast<std::ptrdiff_t>(trajectory.size())) {
            throw std::out_of_range("invalid vector subscript");
        }
        return trajectory[static_cast<std::size_t>(i)];
    }

    // Refers to the owner's vector, so it shows each rebuild without a copy; the vector must
    // outlive this object.
    const std::vector<TrajectoryEntry> &trajectory;
};

// The check comes before the cast, since a negative value would become a huge size_t and a huge
// ring.
std::size_t windowLength(int value, const char *name) {
    if (value < 1) {
        throw std::invalid_argument(std::string(name) + " must be at least 1, got " +
                                    std::to_string(value));
    }
    return static_cast<std::size_t>(value);
}

// The take-off copy: the own tracker decides moving and static with the
// take-off thresholds.
Parameters takeOffParameters(const Parameters &parameters) {
    // Only the copy is changed, so the caller's own tracking keeps its thresholds. TrackerControl
    // reads these two when it compares bearings.
    Parameters copy = parameters;
    copy.tracker.visualStationarityAngleDegrees = parameters.odometry.takeOffStationaryAngleDegrees;
    copy.tracker.visualStationarityStillFraction =
        static_cast<float>(parameters.odometry.takeOffStationaryFraction);
    return copy;
}

class TakeOffInitImpl : public TakeOffInit {
public:
    // The initialisers depend on the declaration order of the members: parameters must come first,
    // because gravity, the tracker control and the ring sizes are read from it. The factory gets a
    // reference to this member and not to `original`, so a tracker control that keeps the
    // reference stays valid for the life of this object.
    TakeOffInitImpl(const Parameters &original, bool anchored,
                    const TrackerControlFactory &trackerControlFactory)
        : parameters(takeOffParameters(original)), gravity(0.0, 0.0, -parameters.odometry.gravity),
          anchored(anchored),
          positionBeforeTakeOff(parameters.odometry.globalPositionHorizontalOnly &&
                                parameters.odometry.useVps),
          trackerControl(trackerControlFactory(parameters)),
          predictor(createDisabledOpticalFlowPredictor()),
          accelerationRing(
              windowLength(parameters.odometry.takeOffHistoryLength, "takeOffHistoryLength")),
          angularVelocityRing(
              windowLength(parameters.odometry.takeOffHistoryLength, "takeOffHistoryLength")),
          frameRing(windowLength(parameters.odometry.takeOffWindowFrames, "takeOffWindowFrames")),
          visualizer(trajectory) {
        TERVALO_CHECK(trackerControl);
    }

    bool hasTakenOff() const override { return tookOff; }
    bool hasOrientationReference() const override { return orientationReferenceKnown; }
    bool hasFirstPosition() const override { return firstPositionKnown; }

    void addImu(double time, const Eigen::Vector3d &acceleration,
                const Eigen::Vector3d &angularVelocity) override {
        // The rings take each sample, even one whose time step is rejected below, because the
        // averages do not depend on time.
        accelerationRing.push(acceleration);
        angularVelocityRing.push(angularVelocity);
        // Without a frame there is no start for a delta. Only the time is kept, so that the first
        // step after the first frame is measured from the last sample before it.
        if (frameRing.empty()) {
            lastImuTime = time;
            return;
        }
        const double dt = time - lastImuTime;
        // A repeated or backward timestamp is not integrated and leaves lastImuTime alone. For
        // times 1.00, 0.99, 1.01 the last sample is integrated over 0.01 s, not 0.02 s.
        if (dt <= 0.0) return;
        integration.integrate(acceleration - accelerometerBias, angularVelocity - gyroscopeBias,
                              dt);
        lastImuTime = time;
    }

    void addFrame(double time, std::shared_ptr<tracker::FrameSet> frameSet) override {
        // A frame needs a mean acceleration for its tilt and bias. Without one it is dropped
        // before the tracker sees it, and the received flags stay up for the next frame.
        if (accelerationRing.empty()) return;
        const Eigen::Vector3d meanAcceleration = meanOf(accelerationRing);
        // The visualizer still shows the trajectory rebuilt at the previous accepted frame, as
        // this frame is added further down.
        if (debugPublisher) debugPublisher->publishFrameSet(*frameSet, visualizer);
        trackerControl->apply(*predictor, frameSet, trackerInput, trackerOutput);

        // Counts only the frames already held; the verdict on the current frame is stored below
        // and counts from the next call. The divisor is the configured length, so absent frames
        // weigh as not moving: with a window of 10 and a fraction of 0.5, five moving frames are
        // needed even when only six are held.
        int moving = 0;
        for (std::size_t i = 0; i < frameRing.size(); ++i) moving += frameRing[i].moving ? 1 : 0;
        const float window = static_cast<float>(parameters.odometry.takeOffWindowFrames);
        // Besides movement, a first position is needed when positionBeforeTakeOff is set, and both
        // a first position and an orientation reference when anchored. The flag is never lowered
        // again, so later still frames do not undo take-off.
        if (static_cast<float>(moving) / window >= parameters.odometry.takeOffMovingFraction &&
            (firstPositionKnown || !positionBeforeTakeOff) &&
            ((firstPositionKnown && orientationReferenceKnown) || !anchored)) {
            tookOff = true;
        }

        FrameRecord record;
        record.time = time;
        // The trail and the track store know frames by their sequence index.
        record.frameNumber = frameSet->sequenceNumber;
        record.meanAcceleration = meanAcceleration;
        // A received pose orientation is taken as it is and outranks the other sources. Otherwise
        // the orientation starts from the mean acceleration, and magnetometer and heading are
        // offered only if they arrived since the previous accepted frame.
        if (poseOrientationReceived) {
            record.orientation = poseOrientation;
            record.orientationKnown = true;
        } else {
            const MagnetometerReading reading{magnetometerField, magnetometerDeclination};
            const InitialOrientation initial = headingFromSources(
                gravityOrientation(meanAcceleration), magnetometerReceived ? &reading : nullptr,
                headingReceived ? &heading : nullptr, parameters);
            record.orientation = initial.orientation;
            record.orientationKnown = initial.headingKnown;
        }
        record.meanAngularVelocity = meanOf(angularVelocityRing);
        record.delta = integration;
        record.positionReceived = positionReceived;
        record.position = latestPosition;
        // An undetermined verdict counts as not moving, so poor tracking cannot bring about
        // take-off.
        record.moving = trackerOutput.visualStationarity == TrackerControl::STATIONARITY_MOVING;
        frameRing.push(record);

        // Each reading belongs to the one frame that follows it. Lowering the flags keeps later
        // frames from claiming the same reading again.
        poseOrientationReceived = magnetometerReceived = headingReceived = positionReceived = false;

        // In a full ring the push has just changed which frame is oldest, so the references move
        // along with the window. If the oldest frame has no reading of a kind, the former
        // reference stays.
        const FrameRecord &oldest = frameRing[0];
        if (oldest.orientationKnown) {
            orientationReference = oldest.orientation;
            orientationReferenceKnown = true;
        }
        if (oldest.positionReceived) {
            firstPosition = oldest.position;
            firstPositionKnown = true;
        }
        // A resting accelerometer reads the opposite of gravity, so adding gravity turned into the
        // IMU frame leaves the bias. With a level device, gravity z of -9.81 and a mean z of 9.86,
        // the bias is 0.05. This presumes that the device was still at the oldest frame.
        accelerometerBias =
            oldest.meanAcceleration + util::quaternionRotationMatrix(oldest.orientation) * gravity;
        // At rest there is no true rotation, so the whole mean rate is taken as bias.
        gyroscopeBias = oldest.meanAngularVelocity;
        // Must come after the record has copied the delta: from here on, samples belong to the
        // next frame. Deltas already stored keep the biases they were integrated with.
        integration = InertialDelta();
        rebuildTrajectory();
    }

    void addPose(double, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                 const Eigen::Matrix3d &positionCovariance) override {
        // addPosition ignores its time argument, so 0.0 has no effect.
        addPosition(0.0, position, positionCovariance);
        poseOrientationReceived = true;
        poseOrientation = orientation;
        // The first orientation serves as reference at once, without waiting for a frame; addFrame
        // may replace it later from the oldest frame.
        if (!orientationReferenceKnown) {
            orientationReferenceKnown = true;
            orientationReference = orientation;
        }
    }

    void addPosition(double, const Eigen::Vector3d &position,
                     const Eigen::Matrix3d &positionCovariance) override {
        positionReceived = true;
        latestPosition = position;
        if (!firstPositionKnown) {
            firstPositionKnown = true;
            firstPosition = position;
            firstCovarianceKnown = true;
            firstCovariance = positionCovariance;
        }
    }

    void addHeading(const HeadingSample &sample) override {
        heading = sample;
        headingReceived = true;
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field,
                         double declinationDegrees) override {
        magnetometerTime = time;
        magnetometerField = field;
        magnetometerDeclination = declinationDegrees;
        magnetometerReceived = true;
    }

    void result(Result &out) override {
        // Resetting first means that a caller who reuses the object sees no values from an earlier
        // call.
        out = Result();
        if (!tookOff) return;
        // Rebuilds instead of reading the last trajectory entry, because samples since the newest
        // frame are held only in the running delta.
        const TrajectoryEntry current = rebuildTrajectory();
        out.valid = true;
        out.position = current.position;
        out.orientation = current.orientation;
        out.velocity = current.velocity;
        out.orientationKnown = orientationReferenceKnown;
        out.positionKnown = firstPositionKnown;
    }

    bool preview(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                 Eigen::Matrix3d &positionCovariance) override {
        // Each output is written as soon as its own value is known, so a false return can still
        // have changed some of them.
        if (firstPositionKnown) {
            position = firstPosition;
            positionCovariance = firstCovariance;
        }
        if (orientationReferenceKnown) orientation = orientationReference;
        return firstPositionKnown && orientationReferenceKnown;
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    // Dead-reckons the frame window from its start and returns the state at
    // the newest IMU sample.
    TrajectoryEntry rebuildTrajectory() {
        TrajectoryEntry state;
        if (frameRing.empty()) return state;
        const FrameRecord &oldest = frameRing[0];
        state.orientation = orientationReferenceKnown
                                ? util::replaceYaw(orientationReference, oldest.orientation)
                                : oldest.orientation;
        state.position = firstPositionKnown ? firstPosition : Eigen::Vector3d::Zero();
        // The visualizer reads this same vector, so it is refilled in full on each rebuild.
        trajectory.clear();
        for (std::size_t i = 0; i < frameRing.size(); ++i) {
            const FrameRecord &record = frameRing[i];
            state = applyDelta(record.delta, state, gravity, record.time, record.frameNumber);
            trajectory.push_back(state);
        }
        // The motion since the newest frame is returned but not stored as an entry, so its time
        // and frame number of 0 carry no meaning.
        return applyDelta(integration, state, gravity, 0.0, 0);
    }

    const Parameters parameters;
    const Eigen::Vector3d gravity;
    bool tookOff = false;
    const bool anchored;
    const bool positionBeforeTakeOff;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<OpticalFlowPredictorCallbacks> predictor;
    Ring<Eigen::Vector3d> accelerationRing;
    Ring<Eigen::Vector3d> angularVelocityRing;
    Ring<FrameRecord> frameRing;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    double lastImuTime = -1.0;
    bool magnetometerReceived = false;
    double magnetometerTime = 0.0;
    Eigen::Vector3d magnetometerField = Eigen::Vector3d::Zero();
    double magnetometerDeclination = 0.0;
    bool headingReceived = false;
    HeadingSample heading;
    bool poseOrientationReceived = false;
    Eigen::Vector4d poseOrientation = IDENTITY_QUATERNION;
    bool positionReceived = false;
    Eigen::Vector3d latestPosition = Eigen::Vector3d::Zero();
    bool firstPositionKnown = false;
    Eigen::Vector3d firstPosition = Eigen::Vector3d::Zero();
    bool orientationReferenceKnown = false;
    Eigen::Vector4d orientationReference = IDENTITY_QUATERNION;
    bool firstCovarianceKnown = false;
    Eigen::Matrix3d firstCovariance = Eigen::Matrix3d::Zero();
    DebugPublisher *debugPublisher = nullptr;
    std::vector<TrajectoryEntry> trajectory;
    TakeOffVisualizer visualizer;
    InertialDelta integration;
    // Passed to the tracker control with its default values on each frame.
    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
};

} // namespace

std::unique_ptr<TakeOffInit> TakeOffInit::create(const Parameters &parameters, bool anchored) {
    return create(parameters, anchored,
                  [](const Parameters &copy) { return TrackerControl::create(copy); });
}

std::unique_ptr<TakeOffInit> TakeOffInit::create(const Parameters &parameters, bool anchored,
                                                 const TrackerControlFactory &trackerControl) {
    return std::make_unique<TakeOffInitImpl>(parameters, anchored, trackerControl);
}

} // namespace odometry
