#ifndef TERVALO_TESTS_ODOMETRY_SYNC_SLAM_RUN_HPP
#define TERVALO_TESTS_ODOMETRY_SYNC_SLAM_RUN_HPP

// Control components for test::runThroughControl whose session drives, through
// the real SLAM driver, the synchronous SLAM that `factory` builds (a wrapper
// that times, hides or replaces the engine). The factory is copied; what it
// refers to must outlive the run.

#include <functional>
#include <memory>

#include "odometry/control.hpp"
#include "odometry/session.hpp"
#include "slam/slam.hpp"

namespace test {

inline std::function<odometry::ControlComponents()> controlWithSyncSlam(slam::SyncSlamFactory factory) {
    return [factory] {
        odometry::ControlComponents components = odometry::defaultControlComponents();
        components.ekfSession = [factory](const odometry::Parameters &parameters,
                                          api::OutputProcessor *outputProcessor, odometry::Barometer *barometer) {
            odometry::Session::Components parts;
            parts.slam = [factory](const odometry::Parameters &slamParameters, api::OutputProcessor *processor) {
                return slam::createAsyncSlam(slamParameters, processor, factory);
            };
            return std::unique_ptr<odometry::EkfBackEnd>(
                odometry::Session::create(parameters, outputProcessor, barometer, parts));
        };
        return components;
    };
}

} // namespace test

#endif
