#include "odometry/front_end.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {
namespace {

constexpr double NEVER = -1e100;

// The front end's view of the motion at one instant. An all-zero orientation
// stands for "no prediction".
struct PredictedState {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z).
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    // World frame, gravity included.
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
};

bool isAllZero(const Eigen::Vector4d &q) { return (q.array() == 0.0).all(); }

// Hamilton product of (w, x, y, z) quaternions.
Eigen::Vector4d multiply(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const double aw = a(0), ax = a(1), ay = a(2), az = a(3);
    const double bw = b(0), bx = b(1), by = b(2), bz = b(3);
    return Eigen::Vector4d(aw * bw - ax * bx - ay * by - az * bz,
                           aw * bx + ax * bw + ay * bz - az * by,
                           aw * by - ax * bz + ay * bw + az * bx,
                           aw * bz + ax * by - ay * bx + az * bw);
}

Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

Eigen::Vector4d normalizedIfPositive(const Eigen::Vector4d &q) {
    const double norm = q.norm();
    return norm > 0.0 ? Eigen::Vector4d(q / norm) : q;
}

// Integrates IMU samples from the newest back-end output on, and fades the
// difference between the previous prediction and a new output.
class OutputPredictor {
public:
    explicit OutputPredictor(double gravityMagnitude)
        : gravity(0.0, 0.0, -gravityMagnitude) {
        state.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    }

    void addImu(const ImuSample &sample) { imuSamples.push_back(sample); }

    void setOutput(const Output &output, double duration, double maxJump) {
        std::size_t i = 0;
        while (i < imuSamples.size() && output.time >= imuSamples[i].time) {
            // Brings the old prediction up to the output's time, so the
            // correction compares the two at the same instant.
            if (initialized && consumed == i) {
                propagate(imuSamples[i]);
                consumed = i + 1;
            }
            ++i;
        }
        imuSamples.erase(imuSamples.begin(), imuSamples.begin() + static_cast<std::ptrdiff_t>(i));

        if (consumed >= i) {
            consumed -= i;
            const PredictedState old = correctedState();
            resetFrom(output);
            for (std::size_t k = 0; k < consumed; ++k) propagate(imuSamples[k]);
            if (duration > 0.0) {
                const PredictedState fresh = correctedState();
                correction = difference(old, fresh);
                const double jump2 = correction.position.squaredNorm();
                if (!output.initializedNow && (maxJump < 0.0 || maxJump * maxJump > jump2)) {
                    correctionDuration = duration;
                    correctionRemaining = duration;
                } else {
                    clearCorrection();
                }
            }
        } else {
            consumed = 0;
            resetFrom(output);
        }
        initialized = true;
    }

    // Never extrapolates beyond the last integrated IMU sample: an all-zero
    // state when the samples do not reach far enough to say anything new.
    PredictedState predict(double t) {
        if (!initialized) return PredictedState();
        const PredictedState s = correctedState();
        if (s.time >= t) return s;
        if (consumed == imuSamples.size()) return PredictedState();
        while (consumed < imuSamples.size() && imuSamples[consumed].time <= t) {
            propagate(imuSamples[consumed]);
            ++consumed;
        }
        return correctedState();
    }

private:
    void clearCorrection() {
        correction = PredictedState();
        correctionRemaining = 0.0;
    }

    bool hasCorrection() const { return !isAllZero(correction.orientation); }

    void resetFrom(const Output &output) {
        state.time = output.time;
        state.position = output.pose.position;
        state.orientation = output.pose.orientation;
        state.velocity = output.velocity;
        state.angularVelocity = output.angularVelocity.cast<double>();
        state.acceleration = output.acceleration.cast<double>();
        accBias = output.biasMeanAccelerometerAdditive;
        gyroBias = output.biasMeanGyroscopeAdditive;
        clearCorrection();
    }

    void propagate(const ImuSample &sample) {
        const double dt = sample.time - state.time;
        state.time = sample.time;
        if (dt <= 0.0) return;
        const Eigen::Vector3d omega = sample.gyroscope - gyroBias;
        const Eigen::Vector4d q = util::quaternionTransitionMatrix(omega, dt) * state.orientation;
        const Eigen::Matrix3d rT = util::quaternionRotationMatrix(q).transpose();
        state.position += dt * state.velocity;
        const Eigen::Vector3d a = rT * (sample.accelerometer - accBias) + gravity;
        state.acceleration = a;
        state.velocity += dt * a;
        state.orientation = q;
        state.angularVelocity = rT * omega;
        if (correctionRemaining > 0.0) {
            correctionRemaining -= dt;
            if (correctionRemaining <= 0.0) clearCorrection();
        }
    }

    PredictedState correctedState() const {
        if (!hasCorrection()) return state;
        const double c = correctionRemaining / correctionDuration;
        PredictedState s = state;
        s.position = state.position + c * correction.position;
        s.velocity = state.velocity + c * correction.velocity;
        const Eigen::Vector4d d =
            slerpPose(correction.orientation, Eigen::Vector4d(1.0, 0.0, 0.0, 0.0), 1.0 - c);
        s.orientation = normalizedIfPositive(multiply(conjugate(d), state.orientation));
        s.angularVelocity = util::quaternionRotationMatrix(s.orientation).transpose() *
                            util::quaternionRotationMatrix(state.orientation) *
                            state.angularVelocity;
        return s;
    }

    static PredictedState difference(const PredictedState &old, const PredictedState &fresh) {
        PredictedState d;
        d.time = 0.0;
        d.position = old.position - fresh.position;
        d.velocity = old.velocity - fresh.velocity;
        d.angularVelocity = old.angularVelocity - fresh.angularVelocity;
        d.acceleration = old.acceleration - fresh.acceleration;
        d.orientation =
            normalizedIfPositive(multiply(fresh.orientation, conjugate(old.orientation)));
        return d;
    }

    // Not older than the newest applied back-end output, in arrival order.
    std::vector<ImuSample> imuSamples;
    // How many of imuSamples are integrated into state.
    std::size_t consumed = 0;
    PredictedState state;
    // old - new of the last applied output; cleared: all-zero orientation.
    PredictedState correction;
    double correctionDuration = 1.0;
    double correctionRemaining = 0.0;
    const Eigen::Vector3d gravity;
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    bool initialized = false;
};

struct FrontEndTrigger {
    // The prediction time.
    double time = 0.0;
    // The time the emitted output carries.
    double outputTime = 0.0;
    std::int32_t tag = 0;
};

// The std heap functions build max-heaps; ordering by "later" keeps the
// earliest trigger at the front.
bool later(const FrontEndTrigger &a, const FrontEndTrigger &b) { return a.time > b.time; }

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters &parameters)
        : parameters(parameters), predictor(parameters.odometry.gravity) {}

    void addImu(const ImuSample &sample) override {
        std::lock_guard<std::mutex> lock(inputLock);
        newestImuTime = std::max(newestImuTime, sample.time);
        predictor.addImu(sample);
        processInputs();
    }

    void addOutput(const Output &output) override {
        std::lock_guard<std::mutex> lock(inputLock);
        pendingQueue.push_back(output);
        // A frame's output carries the frame's time stamp, but its pose is
        // the filter's at the stamp less the camera time shift: the IMU-clock
        // time that the predictor integrates from and the triggers use.
        pendingQueue.back().time -= timeOffset;
        processInputs();
    }

    void onTrackingLost() override {
        std::lock_guard<std::mutex> lock(inputLock);
        // Without an emitted output there is nothing to mark lost.
        if (!hasEmitted) return;
        hasOutput = false;
        Output lost = lastEmitted;
        lost.status = Output::STATUS_LOST;
        std::lock_guard<std::mutex> ready(readyLock);
        readyQueue.clear();
        readyQueue.push_back(std::move(lost));
    }

    void setTimeOffset(double offset) override {
        std::lock_guard<std::mutex> lock(inputLock);
        timeOffset = offset;
    }

    void addFrameTrigger(double time, std::int32_t tag) override {
        std::lock_guard<std::mutex> lock(inputLock);
        addTriggerRecord(time - timeOffset, time, tag);
    }

    void addTrigger(double time, std::int32_t tag) override {
        std::lock_guard<std::mutex> lock(inputLock);
        addTriggerRecord(time, time, tag);
    }

    bool popOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(readyLock);
        if (readyQueue.empty()) return false;
        out = std::move(readyQueue.front());
        readyQueue.pop_front();
        return true;
    }

private:
    // Input lock held.
    void addTriggerRecord(double t, double outputTime, std::int32_t tag) {
        if (!hasOutput) return;
        maxTriggerTime = std::max(maxTriggerTime, t);
        triggers.push_back({t, outputTime, tag});
        std::push_heap(triggers.begin(), triggers.end(), later);
        processInputs();
    }

    void popTrigger() {
        std::pop_heap(triggers.begin(), triggers.end(), later);
        triggers.pop_back();
    }

    // Input lock held.
    void processInputs() {
        while (!pendingQueue.empty() &&
               newestImuTime - parameters.odometry.outputDelaySeconds > pendingQueue.front().time) {
            processOutput(pendingQueue.front());
            pendingQueue.pop_front();
        }
        if (!hasOutput) return;
        if (!triggers.empty() && triggers.front().time <= maxTriggerTime) {
            emitTrigger();
        } else {
            predictor.predict(maxTriggerTime);
        }
    }

    void processOutput(const Output &output) {
        const double reference = hasOutput ? lastOutput.time : output.time;
        while (!triggers.empty() && triggers.front().time < reference) popTrigger();

        // Triggers before the new output are answered from the previous one.
        while (!triggers.empty() && triggers.front().time < output.time) {
            const double t = triggers.front().time;
            if (lastTriggerTime > t) {
                util::warn("unexpected trigger time, discarding\n");
                popTrigger();
            } else if (!emitTrigger()) {
                util::warn("discarding trigger %.6f\n", t);
                popTrigger();
            }
        }

        double duration = 0.0;
        if (parameters.odometry.outputSmoothing && lastTriggerTime >= 0.0) {
            duration = (output.time - lastOutput.time) /
                       static_cast<double>(parameters.odometry.outputSmoothingSeconds);
        }
        predictor.setOutput(output, duration, parameters.odometry.outputSmoothingMaxJump);
        lastOutput = output;
        hasOutput = true;
    }

    // Answers the earliest trigger; false (the trigger stays) when the IMU
    // samples do not reach its time yet.
    bool emitTrigger() {
        const FrontEndTrigger g = triggers.front();
        const PredictedState p = predictor.predict(g.time);
        if (isAllZero(p.orientation) || g.time > newestImuTime) return false;

        Output e = lastOutput;
        e.pose.position = p.position;
        e.pose.orientation = p.orientation;
        e.velocity = p.velocity;
        e.angularVelocity = p.angularVelocity.cast<float>();
        e.acceleration = p.acceleration.cast<float>();
        e.tag = g.tag;
        lastTriggerTime = g.time;
        e.time = g.outputTime;

        // The pose trail and point cloud are shared with the back end's
        // output and with earlier emitted outputs that other threads may be
        // reading: change private copies only.
        if (parameters.odometry.outputOnImuSamples && e.poseTrailSize() >= 1) {
            e.poseTrail = std::make_shared<Output::PoseTrail>(*e.poseTrail);
            double t = e.time + timeOffset;
            if (e.poseTrailSize() >= 2) t = std::max(t, e.getPoseTrailTime(1));
            e.replacePoseTrailPose(0, t, e.pose.position, e.pose.orientation);
        }
        if (e.pointCloud && !e.pointCloud->empty()) {
            e.pointCloud = std::make_shared<std::vector<PointFeature>>(*e.pointCloud);
            for (PointFeature &point : *e.pointCloud) point.pixel = Eigen::Vector2f(-1.0f, -1.0f);
        }
        popTrigger();

        std::lock_guard<std::mutex> ready(readyLock);
        readyQueue.push_back(e);
        hasEmitted = true;
        lastEmitted = std::move(e);
        return true;
    }

    const Parameters parameters;
    OutputPredictor predictor;
    // Min-heap on time.
    std::vector<FrontEndTrigger> triggers;
    double newestImuTime = NEVER;
    double maxTriggerTime = NEVER;
    double lastTriggerTime = NEVER;
    double timeOffset = 0.0;
    Output lastOutput;
    std::deque<Output> readyQueue;
    std::deque<Output> pendingQueue;
    bool hasEmitted = false;
    Output lastEmitted;
    // A back-end output has been applied; triggers are accepted only while set.
    bool hasOutput = false;
    // Guards everything except readyQueue.
    std::mutex inputLock;
    std::mutex readyLock;
};

} // namespace

std::unique_ptr<FrontEnd> FrontEnd::create(const Parameters &parameters) {
    return std::make_unique<FrontEndImpl>(parameters);
}

} // namespace odometry
