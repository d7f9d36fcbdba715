/*
 * Creates depthai nodes on a caller's pipeline object and reads their ports and settings objects
 * into C++ records. Each create method first goes through createWith or createOfType, which store
 * the Python node and set the valid flag, and then looks up the attributes that need that node.
 * link later joins two of the stored ports. Errors raised by the Python calls propagate as C++
 * exceptions.
 */
#include "wrappers/oak/src/device_nodes.hpp"

#include "wrappers/oak/src/depthai_module.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

// Converting the accessor to an object reads the attribute at once, so a missing port fails here
// and not later in link.
NodePort port(const py::object &node, const char *name) { return {node.attr(name), true}; }

// The flag is set after the call, so the record stays invalid when the call raises.
void createWith(DeviceNode &record, const py::object &pipeline, const char *operation) {
    record.node = pipeline.attr(operation)();
    record.valid = true;
}

// Passes the node type to the pipeline's generic `create` instead of calling a creation method of
// its own name.
void createOfType(DeviceNode &record, const py::object &pipeline, const char *nodeType) {
    record.node = pipeline.attr("create")(depthaiMember(nodeType));
    record.valid = true;
}

} // namespace

void ImuNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createIMU");
    out = port(node, "out");
}

void MonoCameraNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createMonoCamera");
    out = port(node, "out");
    inputControl = port(node, "inputControl");
}

void ColorCameraNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createColorCamera");
    initialControl = node.attr("initialControl");
    isp = port(node, "isp");
    video = port(node, "video");
    preview = port(node, "preview");
    inputControl = port(node, "inputControl");
}

void ImageManipNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createImageManip");
    initialConfig = node.attr("initialConfig");
    inputImage = port(node, "inputImage");
    out = port(node, "out");
}

void StereoDepthNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createStereoDepth");
    initialConfig = node.attr("initialConfig");
    left = port(node, "left");
    right = port(node, "right");
    syncedLeft = port(node, "syncedLeft");
    syncedRight = port(node, "syncedRight");
    depth = port(node, "depth");
    rectifiedLeft = port(node, "rectifiedLeft");
    rectifiedRight = port(node, "rectifiedRight");
}

void FeatureTrackerNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createFeatureTracker");
    inputImage = port(node, "inputImage");
    passthroughInputImage = port(node, "passthroughInputImage");
    outputFeatures = port(node, "outputFeatures");
}

// The Python lookup finishes before the entry is stored, so a failed lookup leaves no entry
// behind. std::map does not move its elements, so the returned reference stays valid while other
// names are added; GraphBuilder keeps pointers to such entries.
const NodePort &ScriptPorts::operator[](const std::string &name) {
    auto entry = cache.find(name);
    if (entry == cache.end()) {
        entry = cache.emplace(name, NodePort{mapping.attr("__getitem__")(name), true}).first;
    }
    return entry->second;
}

void ScriptNode::create(const py::object &pipeline) {
    createOfType(*this, pipeline, "node.Script");
    inputs.mapping = node.attr("inputs");
    outputs.mapping = node.attr("outputs");
}

void VideoEncoderNode::create(const py::object &pipeline) {
    createOfType(*this, pipeline, "node.VideoEncoder");
    input = port(node, "input");
    bitstream = port(node, "bitstream");
}

void XLinkInNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createXLinkIn");
    out = port(node, "out");
}

void XLinkOutNode::create(const py::object &pipeline) {
    createWith(*this, pipeline, "createXLinkOut");
    input = port(node, "input");
}

// Does not look at the `set` flags: both ports must come from nodes that were created.
void link(const NodePort &output, const NodePort &input) {
    output.port.attr("link")(input.port);
}

} // namespace tervalo::daiPlugin
