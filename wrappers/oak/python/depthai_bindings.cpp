// The submodule `depthai`: the DepthAI plugin's configuration, hooks,
// pipeline and session, in registration order.

#include "wrappers/oak/python/depthai_bindings.hpp"

namespace tervalo::python {

void bindDepthAi(py::module_ &module, py::module_ &depthai) {
    bindConfiguration(module, depthai);
    bindHooks(depthai);
    bindPipeline(depthai);
    bindSession(depthai);
}

} // namespace tervalo::python
