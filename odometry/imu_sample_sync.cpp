/*
 * Keeps the two streams in separate heaps with the oldest reading on top, so readings that arrive
 * out of order are still sorted by time. The add methods fill the heaps; nextImuSample takes the
 * oldest gyroscope reading, walks the accelerometer heap up to its time and writes the nearer
 * neighbour. A minimum gyroscope backlog gives late readings time to be sorted in before pairing.
 * Callers repeat nextImuSample until it returns false.
 */
#include "odometry/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

struct TimedReading {
    double time;
    Eigen::Vector3d value;
};

// std heap functions build max-heaps; ordering by "isLaterReading" keeps the oldest
// reading on top.
bool isLaterReading(const TimedReading &a, const TimedReading &b) { return a.time > b.time; }

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters)
        : minGyroSamples(parameters.odometry.imuSyncLeaderSamples) {
        if (minGyroSamples < 1) {
            throw std::invalid_argument("imuSyncLeaderSamples must be at least 1");
        }
    }

    void addAccelerometer(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (add(accelerometers, newestAccelerometerTime, time, value)) {
            util::warn("Long sample sync follower queue %zu\n", accelerometers.size());
        }
    }

    void addGyroscope(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (add(gyroscopes, newestGyroscopeTime, time, value)) {
            util::warn("Long sample sync leader queue %zu\n", gyroscopes.size());
        }
    }

    bool nextImuSample(ImuSample &out) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The second accelerometer reading is required so that the walk below still finds a front
        // after its first pop.
        if (gyroscopes.size() < minGyroSamples || accelerometers.size() < 2) return false;
        const double t = gyroscopes.front().time;
        // Until the accelerometer stream has reached t, a nearer reading could still arrive, so
        // the gyroscope reading stays queued.
        if (newestAccelerometerTime < t) return false;

        const TimedReading gyroscope = pop(gyroscopes);
        out.time = t;
        out.gyroscope = gyroscope.value;

        TimedReading chosen = accelerometers.front();
        if (chosen.time < t) {
            // With t = 10 and accelerometer times 8, 9 and 12, 8 is dropped, 9 becomes the
            // candidate and beats 12 (distance 1 against 2), then goes back, leaving 9 and 12. An
            // equal distance also picks the earlier reading.
            TimedReading candidate = pop(accelerometers);
            for (;;) {
                // This refers into the heap, so chosen must be copied from it before push, which
                // can reorder or reallocate the vector.
                const TimedReading &next = accelerometers.front();
                if (next.time >= t) {
                    // The reading just before t stays for the next gyroscope reading.
                    chosen = std::abs(candidate.time - t) > std::abs(next.time - t) ? next
                                                                                     : candidate;
                    push(accelerometers, candidate);
                    break;
                }
                if (accelerometers.size() < 2) {
                    chosen = candidate;
                    break;
                }
                candidate = pop(accelerometers);
            }
        }
        out.accelerometerTime = chosen.time;
        out.accelerometer = chosen.value;
        return true;
    }

private:
    // True when the buffer has grown long enough to warn about.
    bool add(std::vector<TimedReading> &buffer, double &newestTime, double time,
             const Eigen::Vector3d &value) {
        // A late reading doesn't lower the maximum; an empty buffer restarts it from the new time.
        newestTime = buffer.empty() ? time : std::max(newestTime, time);
        push(buffer, TimedReading{time, value});
        // With 10 required gyroscope readings, warnings start at 521 buffered readings; nothing is
        // dropped.
        return buffer.size() > 2 * minGyroSamples + 500;
    }

    static void push(std::vector<TimedReading> &heap, const TimedReading &reading) {
        heap.push_back(reading);
        std::push_heap(heap.begin(), heap.end(), isLaterReading);
    }

    static TimedReading pop(std::vector<TimedReading> &heap) {
        std::pop_heap(heap.begin(), heap.end(), isLaterReading);
        TimedReading reading = heap.back();
        heap.pop_back();
        return reading;
    }

    const std::size_t minGyroSamples;
    double newestGyroscopeTime = 0.0;
    double newestAccelerometerTime = 0.0;
    std::vector<TimedReading> gyroscopes;
    std::vector<TimedReading> accelerometers;
    std::mutex mutex;
};

} // namespace

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
