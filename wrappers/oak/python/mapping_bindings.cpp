// The submodule `mapping`: the mapper's outputs as the mapper callback
// receives them.

#include <memory>

#include "tervalo/mapping.hpp"
#include "wrappers/oak/python/bindings.hpp"

namespace tervalo::python {

void bindMapping(py::module_ &mapping) {
    py::class_<tervalo::mapping::MapperOutput, std::shared_ptr<tervalo::mapping::MapperOutput>>(
        mapping, "MapperOutput", "Main mapping output structure");
}

} // namespace tervalo::python
