#ifndef TERVALO_API_CONTROL_COMPONENTS_HPP
#define TERVALO_API_CONTROL_COMPONENTS_HPP

// The odometry components a session of the public interface runs with: this
// build's defaults, with the SLAM of `useSlam` given the public mapper (SLAM
// sits below the public interface and cannot name it) and, with `useAft`, the
// AFT session over the AFT VIO (the AFT back end sits above the odometry). Called once per
// session on the constructing thread.

#include <functional>
#include <memory>

#include "odometry/control.hpp"

namespace slam {
class SyncSlam;
}

namespace api {

// Takes the synchronous SLAM the session built and returns the one it runs
// (benchmarks wrap it to count and time its steps); called on the SLAM's
// processing thread.
using SyncSlamWrapper = std::function<std::unique_ptr<slam::SyncSlam>(std::unique_ptr<slam::SyncSlam>)>;

odometry::ControlComponents sessionControlComponents(const SyncSlamWrapper &wrapSlam = {});

} // namespace api

#endif
