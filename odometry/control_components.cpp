#include "odometry/control.hpp"

namespace odometry {

// The magnetometer and heading states, the barometer and the two back ends
// are not part of this build: the control object synchronises samples and
// drops them.
ControlComponents defaultControlComponents() { return ControlComponents(); }

} // namespace odometry
