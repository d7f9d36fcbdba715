#include "odometry/sensors/barometer.hpp"
#include "odometry/control.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/session.hpp"

namespace odometry {

// The AFT back end is not part of this build: with `useAft` the control
// object enriches the synchronised samples and drops them.
ControlComponents defaultControlComponents() {
    ControlComponents components;
    components.magnetometerState = &MagnetometerState::create;
    components.headingState = &HeadingState::create;
    components.barometer = &Barometer::create;
    components.ekfSession = [](const Parameters &parameters,
                               api::OutputProcessor *outputProcessor, Barometer *barometer) {
        return std::unique_ptr<EkfBackEnd>(Session::create(parameters, outputProcessor, barometer));
    };
    components.rebuildEkfSession = [](std::unique_ptr<EkfBackEnd> previous, Barometer *barometer,
                                      bool carryOver) {
        return std::unique_ptr<EkfBackEnd>(
            Session::rebuild(std::move(previous), barometer, carryOver));
    };
    return components;
}

} // namespace odometry
