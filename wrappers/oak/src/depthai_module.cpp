/*
 * Resolves attribute paths in Python's depthai module and turns Python durations into plain
 * seconds.
 */
#include "wrappers/oak/src/depthai_module.hpp"

#include <algorithm>

namespace tervalo::daiPlugin {

namespace py = pybind11;

py::object depthaiMember(const std::string &dottedPath) {
    py::object member = py::module_::import("depthai");
    std::size_t begin = 0;
    while (begin <= dottedPath.size()) {
        // For "node.Script", end is 4 and then 11, the size that replaces npos; begin becomes 12
        // and the loop ends.
        const std::size_t end = std::min(dottedPath.find('.', begin), dottedPath.size());
        member = member.attr(py::str(dottedPath.substr(begin, end - begin)));
        begin = end + 1;
    }
    return member;
}

double totalSeconds(const py::handle &duration) {
    return duration.attr("total_seconds")().cast<double>();
}

} // namespace tervalo::daiPlugin
