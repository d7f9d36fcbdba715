/*
 * Reads a device's connection speed through Python attributes and sorts it into unknown,
 * sufficient or low. The unknown case is settled first, by object identity, and numeric values are
 * compared only after that. The two text builders just compose messages; checkUsbSpeed decides
 * whether a message becomes a warning, a failure or nothing.
 */
#include "wrappers/oak/src/usb_speed_check.hpp"

#include <string>

#include "util/error.hpp"
#include "wrappers/oak/src/depthai_module.hpp"
#include "wrappers/oak/src/plugin_error.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

const std::string BANNER(76, '#');

std::string unknownSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + BANNER +
           "\n"
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
           BANNER + "\n";
}

std::string lowSpeedText(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + BANNER + "\nYour USB connection speed '" + speedName +
           "' is lower than required.\n"
           "Please check that you have connected the device to an USB 3 port with an\n"
           "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
           "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
           BANNER + "\n";
}

} // namespace

void checkUsbSpeed(const py::object &device, const Configuration &c) {
    const py::object speed = device.attr("getUsbSpeed")();
    // The module's own UNKNOWN member; an equal copy goes on to the value test.
    if (speed.is(depthaiMember("UsbSpeed.UNKNOWN"))) {
        // The return stands outside this condition, so a silenced unknown speed also skips the
        // comparison, and ensureSufficientUsbSpeed has no effect on it.
        if (!c.silenceUsbWarnings) util::warn("%s", unknownSpeedText().c_str());
        return;
    }
    const int super = depthaiMember("UsbSpeed.SUPER").attr("value").cast<int>();
    // Values equal to or above SUPER pass, so the enum's numbers must rise with speed.
    if (speed.attr("value").cast<int>() >= super) return;
    const std::string text = lowSpeedText(py::str(speed.attr("name")).cast<std::string>());
    // Tested before silenceUsbWarnings, which therefore cannot suppress the failure.
    if (c.ensureSufficientUsbSpeed) reportAndThrow(text);
    if (!c.silenceUsbWarnings) util::warn("%s", text.c_str());
}

} // namespace tervalo::daiPlugin
