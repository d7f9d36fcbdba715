#ifndef TERVALO_SLAM_SLAM_HPP
#define TERVALO_SLAM_SLAM_HPP

// slam::Slam, the odometry's entry into the classic SLAM (the SLAM driver),
// with the records that cross between odometry and SLAM: the input of one
// key-frame candidate, the result of one SLAM step and the shared handle whose
// future yields it. The odometry owns the driver and calls `submit` and
// `setDebugPublisher` from its "vio" thread; results and handles are pooled
// by the driver, written by the thread that runs SLAM and read afterwards by
// the odometry through the future.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "slam/slam_input.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace reconstruction {
struct Mesh;
}

namespace slam {

class DebugPublisher;
class SyncSlam;

class Slam {
public:
    using Input = SlamInput;
    // A map point as the odometry sees it.
    struct MapPointOutput {
        int id = -1;
        // The odometry track the point came from; -1 for none.
        int trackId = -1;
        // Map (world) coordinates.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // (key-frame index, observation index) into the result's keyFrames
        // and their observations.
        std::vector<std::pair<std::size_t, std::size_t>> keyFrameObservations;
    };

    // One observation of a map point by a key frame.
    struct KeyFrameObservation {
        // Index into the result's mapPoints.
        std::size_t mapPointIndex = 0;
        // Normalized image coordinates.
        float x = 0.0f;
        float y = 0.0f;
    };

    struct KeyFramePose {
        double time = 0.0;
        int frameNumber = -1;
        // Map-to-camera transform of the key frame's camera.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        std::vector<KeyFrameObservation> observations;
    };

    struct Result {
        // Nothing of an invalid result is applied.
        bool valid = false;
        // SLAM considers itself placed in its map frame.
        bool localized = false;
        // The map optimisation of this step failed numerically.
        bool numericalError = false;
        // This step closed a loop (by map-point matches or by ICP).
        bool loopClosed = false;
        // SLAM placed this step's key frame in its map (by its map points,
        // a relocalisation or a loop); otherwise its pose is only the
        // odometry's, carried into the map.
        bool placed = false;
        // The key frame was placed only by trusting the odometry: its pose is
        // the odometry's own chained onto its predecessor, and its map points
        // are triangulated from such poses, so they know nothing the filter
        // does not.
        bool placedByOdometry = false;
        std::vector<MapPointOutput> mapPoints;
        std::vector<KeyFramePose> keyFrames;
        // Latest mesh of the dense reconstruction, or null.
        std::shared_ptr<reconstruction::Mesh> mesh;
        // ICP refined the newest key frame against its predecessor.
        bool icpApplied = false;
        // SLAM asks the odometry to take over the difference of its first two
        // key-frame poses.
        bool allowsPoseDifference = false;

        // Empties the result for the next step; the vectors keep their capacity.
        void reset() {
            valid = false;
            localized = false;
            numericalError = false;
            loopClosed = false;
            placed = false;
            placedByOdometry = false;
            mapPoints.clear();
            keyFrames.clear();
            mesh.reset();
            icpApplied = false;
            allowsPoseDifference = false;
        }
    };

    // The handle of one submitted input. `future` is taken afresh from
    // `promise` each time the pool hands the object out; it yields the result
    // or rethrows what failed the step. Inputs dropped when the driver stops
    // end with std::future_errc::broken_promise.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;
    };

    virtual ~Slam() = default;

    // Threaded: queues the input and returns at once. Inline: processes it
    // first, so the future is ready on return (and errors propagate here).
    virtual std::shared_ptr<AsyncResult> submit(std::shared_ptr<Input> input) = 0;

    // Takes effect only if set before the first input is taken up.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// Builds the synchronous SLAM from the settings, the first input, the output
// processor and the debug publisher (either may be null).
using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
    const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, DebugPublisher *)>;

// The SLAM driver. Threaded unless `asyncSlam` is off; the worker is pinned to
// `cpuAffinityWorkers`. The parameters and the output processor outlive it.
std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters,
                                      api::OutputProcessor *outputProcessor,
                                      SyncSlamFactory syncSlamFactory);
// The driver over the classic synchronous SLAM with the parts this build provides.
std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor);

} // namespace slam

#endif
