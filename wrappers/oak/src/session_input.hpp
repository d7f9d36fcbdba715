#ifndef TERVALO_WRAPPERS_OAK_SESSION_INPUT_HPP
#define TERVALO_WRAPPERS_OAK_SESSION_INPUT_HPP

// The input feeding of a DepthAI session: on each pass of the session's
// worker it moves at most one IMU message and at most one complete group of
// synchronised frame messages from the device into the VIO, handing each raw
// message to the caller's hook for it first, and picks the VIO input that
// matches the configured mode. Owned by the session and used by its worker
// thread only, with the Python lock held; the lock is released around each
// VIO frame input. Every VIO input is made under the session's input mutex,
// which the caller-side inputs of the session take too.

#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "tervalo/types.hpp"
#include "tervalo/vio.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/resolutions.hpp"

namespace tervalo::daiPlugin {

// One device-tracked feature, as the VIO takes it.
using TrackedFeature = MonocularFeature;

struct SessionInputContext {
    const Configuration &configuration;
    const Hooks &hooks;
    internal::QueueSync &queueSync;
    const pybind11::object &imuQueue;
    Vio &vio;
    std::mutex &inputMutex;
    ImageSize trackingSize;  // of the images that drive tracking
    ImageSize primarySize;  // of mono and depth images
    double depthScale;
};

class SessionInput {
public:
    explicit SessionInput(const SessionInputContext &context);

    // True when an IMU message was read (and fed).
    bool pollImu();
    // True when a complete frame group was fed.
    bool processFrames();

private:
    SessionInputContext context;
    std::vector<TrackedFeature> trackedFeatures;  // reused for every group
};

} // namespace tervalo::daiPlugin

#endif
