#ifndef TERVALO_API_CONTROL_COMPONENTS_HPP
#define TERVALO_API_CONTROL_COMPONENTS_HPP

// The odometry components a session of the public interface runs with: this
// build's defaults, with the SLAM of `useSlam` given the public mapper (SLAM
// sits below the public interface and cannot name it) and, with `useAft`, the
// AFT session over the AFT VIO (the AFT back end sits above the odometry). Called once per
// session on the constructing thread.

#include "odometry/control.hpp"

namespace api {

odometry::ControlComponents sessionControlComponents();

} // namespace api

#endif
