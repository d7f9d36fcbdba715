#ifndef TERVALO_WRAPPERS_OAK_USB_SPEED_CHECK_HPP
#define TERVALO_WRAPPERS_OAK_USB_SPEED_CHECK_HPP

// The check of a DepthAI device's USB connection speed made when a session
// starts: a speed below SUPER fails (or only warns when
// ensureSufficientUsbSpeed is off); an unknown speed (Power over Ethernet
// devices) only warns. Warnings are silenced by silenceUsbWarnings. Runs on
// the caller's thread with the Python lock held.

#include <pybind11/pybind11.h>

#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::daiPlugin {

void checkUsbSpeed(const pybind11::object &device, const Configuration &configuration);

} // namespace tervalo::daiPlugin

#endif
