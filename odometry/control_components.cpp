#include "odometry/sensors/barometer.hpp"
#include "odometry/control.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/magnetometer_state.hpp"
#include "odometry/session.hpp"

namespace odometry {

// The AFT VIO lives above the odometry, so the AFT session is added by the
// public interface's components (api::sessionControlComponents); with these
// defaults and `useAft` the control object enriches the synchronised samples
// and drops them.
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
