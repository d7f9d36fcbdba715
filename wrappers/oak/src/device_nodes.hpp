#ifndef TERVALO_WRAPPERS_OAK_DEVICE_NODES_HPP
#define TERVALO_WRAPPERS_OAK_DEVICE_NODES_HPP

// Records of the depthai device nodes that the plugin's pipeline creates:
// each holds a valid flag, the node object and the ports and settings
// objects that the plugin uses, read once when the node is created. Copying
// a record shares the Python objects. The records hold Python references:
// create, copy and destroy them with the Python lock held.

#include <map>
#include <string>

#include <pybind11/pybind11.h>

namespace tervalo::daiPlugin {

// A port (an attribute of a node) that `link` connects.
struct NodePort {
    pybind11::object port;
    bool set = false;
};

struct DeviceNode {
    bool valid = false;
    pybind11::object node;
};

struct ImuNode : DeviceNode {
    NodePort out;
    void create(const pybind11::object &pipeline);
};

struct MonoCameraNode : DeviceNode {
    NodePort out, inputControl;
    void create(const pybind11::object &pipeline);
};

struct ColorCameraNode : DeviceNode {
    pybind11::object initialControl;
    NodePort isp, video, preview, inputControl;
    void create(const pybind11::object &pipeline);
};

struct ImageManipNode : DeviceNode {
    pybind11::object initialConfig;
    NodePort inputImage, out;
    void create(const pybind11::object &pipeline);
};

struct StereoDepthNode : DeviceNode {
    pybind11::object initialConfig;
    NodePort left, right, syncedLeft, syncedRight, depth, rectifiedLeft, rectifiedRight;
    void create(const pybind11::object &pipeline);
};

struct FeatureTrackerNode : DeviceNode {
    NodePort inputImage, passthroughInputImage, outputFeatures;
    void create(const pybind11::object &pipeline);
};

// A script node's `inputs` or `outputs` mapping; a port is looked up by name
// on first use and then served from the cache.
struct ScriptPorts {
    pybind11::object mapping;
    std::map<std::string, NodePort> cache;
    const NodePort &operator[](const std::string &name);
};

struct ScriptNode : DeviceNode {
    ScriptPorts inputs, outputs;
    void create(const pybind11::object &pipeline);
};

struct VideoEncoderNode : DeviceNode {
    NodePort input, bitstream;
    void create(const pybind11::object &pipeline);
};

struct XLinkInNode : DeviceNode {
    NodePort out;
    void create(const pybind11::object &pipeline);
};

struct XLinkOutNode : DeviceNode {
    NodePort input;
    void create(const pybind11::object &pipeline);
};

// Links the output port to the input port (`output.link(input)`).
void link(const NodePort &output, const NodePort &input);

} // namespace tervalo::daiPlugin

#endif
