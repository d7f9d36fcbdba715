#include "odometry/barometer.hpp"
#include "odometry/control.hpp"
#include "odometry/heading_state.hpp"
#include "odometry/magnetometer_state.hpp"

namespace odometry {

// The back ends are not part of this build: the control object enriches the
// synchronised samples and drops them.
ControlComponents defaultControlComponents() {
    ControlComponents components;
    components.magnetometerState = &MagnetometerState::create;
    components.headingState = &HeadingState::create;
    components.barometer = &Barometer::create;
    return components;
}

} // namespace odometry
