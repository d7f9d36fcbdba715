// The submodule `depthai` and the string containers that its configuration
// uses, which belong to the top-level module.

#include <map>
#include <string>
#include <vector>

#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {

void bindDepthAi(py::module_ &module, py::module_ &depthai) {
    using StringVector = std::vector<std::string>;
    using StringStringMap = std::map<std::string, std::string>;

    py::bind_vector<StringVector>(module, "StringVector");
    py::implicitly_convertible<py::iterable, StringVector>();

    py::bind_map<StringStringMap>(module, "StringStringMap")
        .def(py::init([](const py::dict &items) {
            StringStringMap map;
            for (const auto &item : items) {
                map[item.first.cast<std::string>()] = item.second.cast<std::string>();
            }
            return map;
        }));
    py::implicitly_convertible<py::dict, StringStringMap>();
    (void)depthai;
}

} // namespace tervalo::python
