// The device graph of a DepthAI pipeline. The order in which nodes are
// created is the order in which they join the caller's pipeline object.

#include "wrappers/oak/src/pipeline.hpp"

#include <utility>

#include "util/error.hpp"
#include "wrappers/oak/src/depthai_module.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include "wrappers/oak/src/resolutions.hpp"
#include "wrappers/oak/src/vio_config_yaml.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

// QueueSyncImpl::open puts the same text before the name when it asks the device for a queue, so
// the two must change together.
const std::string STREAM_PREFIX = "tervalo_";

// Fills the records of one Pipeline while its constructor runs. The build steps pass their results
// on through the records' valid flags and the target pointers at the end of the class, so a step
// may rely only on what earlier steps have set. The pointers refer to ports inside the Pipeline's
// own records, which stay in place during the build.
class GraphBuilder {
public:
    // `c` refers to the Pipeline's own copy of the configuration, in which useSlam may have been
    // forced on, not to the caller's object.
    GraphBuilder(Pipeline &pipeline, py::object pipelineObject)
        : p(pipeline), c(pipeline.configuration), graph(std::move(pipelineObject)) {}

    // Runs the steps in dependency order: the stereo and colour nodes come before the tracking
    // cameras, whose choice depends on them; the streams come before the tracker, which redirects
    // their inputs; and the images are linked once the targets are final.
    void build() {
        const bool depth = useDepth(c);
        rectified = alreadyRectified(c);
        if (depth && !rectified) {
            reportAndThrow("this combination of useStereo, useFeatureTracker, useColor and "
                           "force(Un)Rectified is not supported");
        }
        // Generated before the first node is created, so an error here leaves the caller's
        // pipeline object unchanged.
        p.tervaloConfigurationYAML = buildVioConfigYaml(c);
        buildImu();
        // The graph then holds just the IMU and its stream.
        if (c.disableCameras) return;
        // Depth has passed the check above only together with rectification. Without depth, the
        // stereo node is still created when rectified images are wanted.
        if (rectified || depth) buildStereo(depth);

        const SensorResolution cameraResolution = c.useColorStereoCameras
                                                      ? colorSensorResolution(c.inputResolution)
                                                      : monoSensorResolution(c.inputResolution);
        const ImageSize trackingSize = trackingImageSize(c);
        if (c.useColor) buildColorCamera(depth, trackingSize);
        buildTrackingCameras(cameraResolution, trackingSize);
        buildFrameStreams(depth);
        // Encoding takes the camera outputs directly, so the tracker, the scripts, the stereo
        // wiring and the control stream are all left out in this mode.
        if (c.useEncodedVideo) {
            buildEncoders();
            return;
        }
        buildFeatureTracker();
        buildScripts();
        wireCameras(depth);
        if (c.useVioAutoExposure) buildControlStream();
    }

private:
    void createStream(XLinkOutNode &stream, const std::string &name) {
        stream.create(graph);
        stream.node.attr("setStreamName")(STREAM_PREFIX + name);
    }

    void buildImu() {
        p.imu.create(graph);
        createStream(p.xoutImu, "imu");
        if (c.imuFrequencyHz != 0) {
            util::warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
                       "gyroFrequencyHz instead");
        }
        const py::object &imu = p.imu.node;
        imu.attr("enableIMUSensor")(depthaiMember("IMUSensor.ACCELEROMETER_RAW"),
                                    c.accFrequencyHz);
        imu.attr("enableIMUSensor")(depthaiMember("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
        // Batched reports save bandwidth; low latency wants every sample at once.
        const bool unbatched = c.fastImu || c.lowLatency;
        // Either flag is enough to switch batching off. Both settings change together, from 8 and
        // 15 to 0 and 0.
        imu.attr("setBatchReportThreshold")(unbatched ? 0 : 8);
        imu.attr("setMaxBatchReports")(unbatched ? 0 : 15);
        link(p.imu.out, p.xoutImu.input);
    }

    void buildStereo(bool depth) {
        p.stereo.create(graph);
        const py::object &stereo = p.stereo.node;
        if (depth) {
            stereo.attr("setLeftRightCheck")(true);
            // Subpixel and extended disparity are kept mutually exclusive: extendedDisparity =
            // true gives subpixel off here and extended disparity on below, and false gives the
            // reverse.
            stereo.attr("setSubpixel")(!c.extendedDisparity);
            stereo.attr("setRectifyEdgeFillColor")(0);
            // Aligns the depth image with the rectified image of the primary camera, so the side
            // must follow primaryIsLeft.
            stereo.attr("setDepthAlign")(
                depthaiMember(primaryIsLeft() ? "RawStereoDepthConfig.AlgorithmControl."
                                                "DepthAlign.RECTIFIED_LEFT"
                                              : "RawStereoDepthConfig.AlgorithmControl."
                                                "DepthAlign.RECTIFIED_RIGHT"));
        } else {
            // Without depth only the rectified images of this node are linked, so the left-right
            // check, subpixel mode and median filter that refine disparity are turned off.
            p.stereo.initialConfig.attr("setConfidenceThreshold")(200);
            p.stereo.initialConfig.attr("setMedianFilter")(
                depthaiMember("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            stereo.attr("setRectifyEdgeFillColor")(0);
            stereo.attr("setLeftRightCheck")(false);
            stereo.attr("setSubpixel")(false);
        }
        stereo.attr("setExtendedDisparity")(c.extendedDisparity);
        stereo.attr("setRectification")(true);
    }

    void buildColorCamera(bool depth, const ImageSize &trackingSize) {
        // Together with the next check this leaves two uses of the colour camera: depth with the
        // feature tracker, or a single colour camera without depth and stereo. Both checks run
        // after the IMU nodes, and any stereo node, have joined the caller's pipeline.
        if (depth && !c.useFeatureTracker) {
            reportAndThrow("RGBD is currently not supported without feature tracker");
        }
        if (!depth && c.useStereo) reportAndThrow("useColor requires useDepth or !useStereo");
        const ColorPreviewResolution preview =
            colorPreviewResolution(trackingSize.height, "1080p");
        p.color.create(graph);
        const py::object &color = p.color.node;
        color.attr("setBoardSocket")(depthaiMember("CameraBoardSocket.CAM_A"));
        color.attr("setResolution")(preview.sensor.resolution);
        color.attr("setColorOrder")(depthaiMember("ColorCameraProperties.ColorOrder.RGB"));
        color.attr("setPreviewSize")(preview.previewWidth, preview.previewHeight);
    }

    // Creates just the cameras that something will read. Stereo tracking and the stereo node need
    // both sides; otherwise the primary side is enough, and none is created when the colour camera
    // takes its place. For example, with useStereo off and neither a stereo nor a colour node,
    // `left` is false and `right` is true, so only CAM_C is opened.
    void buildTrackingCameras(const SensorResolution &resolution, const ImageSize &trackingSize) {
        const bool both = p.stereo.valid || c.useStereo;
        const bool left = (!p.color.valid && primaryIsLeft()) || both;
        const bool right = (!p.color.valid && !primaryIsLeft()) || both;
        if (c.useColorStereoCameras) {
            const auto create = [&](ColorCameraNode &camera, const char *socket) {
                camera.create(graph);
                camera.node.attr("setBoardSocket")(depthaiMember(socket));
                camera.node.attr("setResolution")(resolution.resolution);
                camera.node.attr("setVideoSize")(trackingSize.width, trackingSize.height);
            };
            if (left) create(p.colorLeft, "CameraBoardSocket.CAM_B");
            if (right) create(p.colorRight, "CameraBoardSocket.CAM_C");
            // Copied after creation, because the copies take over the node, ports and valid flag
            // as they are now. The side that was not created gives an invalid record.
            p.colorPrimary = primaryIsLeft() ? p.colorLeft : p.colorRight;
            p.colorSecondary = primaryIsLeft() ? p.colorRight : p.colorLeft;
        } else {
            const auto create = [&](MonoCameraNode &camera, const char *socket) {
                camera.create(graph);
                camera.node.attr("setBoardSocket")(depthaiMember(socket));
                camera.node.attr("setResolution")(resolution.resolution);
            };
            if (left) create(p.monoLeft, "CameraBoardSocket.CAM_B");
            if (right) create(p.monoRight, "CameraBoardSocket.CAM_C");
            // As for the colour pair, these copies share the Python nodes of the left and right
            // records, so no second camera joins the graph.
            p.monoPrimary = primaryIsLeft() ? p.monoLeft : p.monoRight;
            p.monoSecondary = primaryIsLeft() ? p.monoRight : p.monoLeft;
        }
    }

    void buildFrameStreams(bool depth) {
        // Behind the feature tracker with depth, frames reach the host only
        // as key-frame candidates.
        if (!(c.useFeatureTracker && depth)) {
            createStream(p.xoutPrimary, "primary");
            // With useGrayDepth the second camera still feeds the stereo node, but its images get
            // no stream of their own.
            if (c.useStereo && !c.useGrayDepth) createStream(p.xoutSecondary, "secondary");
        }
        // With the colour camera as primary, the primary stream belongs to neither side, so the
        // left and right records stay invalid and both targets below become null.
        if (!p.color.valid) {
            p.xoutLeft = primaryIsLeft() ? p.xoutPrimary : p.xoutSecondary;
            p.xoutRight = primaryIsLeft() ? p.xoutSecondary : p.xoutPrimary;
        }
        // With useStereo off the primary is the right camera: xoutRight is then a copy of
        // xoutPrimary, while xoutLeft copies the secondary stream, which was not created, and
        // leftTarget is null.
        leftTarget = p.xoutLeft.valid ? &p.xoutLeft.input : nullptr;
        rightTarget = p.xoutRight.valid ? &p.xoutRight.input : nullptr;
    }

    void buildEncoders() {
        const auto encode = [&](VideoEncoderNode &encoder, const NodePort *target,
                                const NodePort &cameraOutput) {
            // A side without a stream gets no encoder. The test comes first because the camera of
            // that side may not exist, and its output port would then be empty.
            if (!target) return;
            encoder.create(graph);
            encoder.node.attr("setDefaultProfilePreset")(
                30.0, depthaiMember("VideoEncoderProperties.Profile.H264_MAIN"));
            link(encoder.bitstream, *target);
            link(cameraOutput, encoder.input);
        };
        encode(p.encoderLeft, leftTarget, leftOutput());
        encode(p.encoderRight, rightTarget, rightOutput());
    }

    void buildFeatureTracker() {
        if (!c.useFeatureTracker) {
            // Without a tracker the primary image goes straight to its stream, if there is one.
            primaryTarget = p.xoutPrimary.valid ? &p.xoutPrimary.input : nullptr;
            return;
        }
        p.featureTracker.create(graph);
        p.featureTracker.node.attr("setHardwareResources")(2, 2);
        createStream(p.xoutFeatures, "trackedFeatures");
        // The preview is set to RGB order, so the ImageManip node turns it into GRAY8 before it
        // reaches the tracker.
        if (p.color.valid) {
            p.imageManip.create(graph);
            link(p.color.preview, p.imageManip.inputImage);
            p.imageManip.initialConfig.attr("setFrameType")(depthaiMember("ImgFrame.Type.GRAY8"));
            link(p.imageManip.out, p.featureTracker.inputImage);
            // The tracker has been fed by the link above; a target here would make wireCameras
            // feed the unconverted preview as well.
            primaryTarget = nullptr;
        } else {
            // Puts the tracker between the primary camera and its stream. The assignments below
            // change which port each side's pointer names: the primary side now leads to the
            // tracker, and the other side keeps its own stream or null. With useStereo, that is
            // leftTarget to the tracker and rightTarget to the secondary stream.
            const NodePort *secondary = p.xoutSecondary.valid ? &p.xoutSecondary.input : nullptr;
            (primaryIsLeft() ? leftTarget : rightTarget) = &p.featureTracker.inputImage;
            (primaryIsLeft() ? rightTarget : leftTarget) = secondary;
            primaryTarget = &p.featureTracker.inputImage;
        }
        // The host still gets one primary message per tracked frame, but without pixels. Full
        // images come through the scripts when SLAM is on.
        if (p.xoutPrimary.valid) {
            link(p.featureTracker.passthroughInputImage, p.xoutPrimary.input);
            p.xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        link(p.featureTracker.outputFeatures, p.xoutFeatures.input);
    }

    void buildScripts() {
        // Without the tracker the primary stream carries full images, so no separate key-frame
        // candidates are needed.
        if (!(c.useSlam && c.useFeatureTracker)) return;
        const std::string script = decimationScript(c.keyframeCandidateEveryNthFrame);
        const auto create = [&](ScriptNode &node, XLinkOutNode &stream, const char *name) {
            node.create(graph);
            node.node.attr("setScript")(script);
            createStream(stream, name);
            link(node.outputs["out"], stream.input);
        };
        create(p.primaryScript, p.xoutPrimaryScript, "primaryScript");
        // A stereo node made for depth also brings a second camera when useStereo is off, and its
        // images are then offered as candidates too. With the colour camera as primary, only its
        // own image is sent.
        if ((c.useStereo || p.stereo.valid) && !p.color.valid) {
            create(p.secondaryScript, p.xoutSecondaryScript, "secondaryScript");
        }
        // The address of a cache entry in ScriptPorts, which stays valid for the rest of the
        // build.
        primaryScriptInput = p.primaryScript.valid ? &p.primaryScript.inputs["in"] : nullptr;
        const NodePort *secondaryScriptInput =
            p.secondaryScript.valid ? &p.secondaryScript.inputs["in"] : nullptr;
        // With a colour camera the side inputs stay null, and wireCameras feeds the primary script
        // from the colour preview instead.
        if (!p.color.valid) {
            leftScriptInput = primaryIsLeft() ? primaryScriptInput : secondaryScriptInput;
            rightScriptInput = primaryIsLeft() ? secondaryScriptInput : primaryScriptInput;
        }
    }

    // Makes the image links that the earlier steps prepared, in three cases: through the stereo
    // node, straight from two cameras, or from one camera. An output may feed several inputs, such
    // as the tracker and a script, so each target is linked on its own.
    void wireCameras(bool depth) {
        const auto feed = [](const NodePort &source, const NodePort *target) {
            if (target) link(source, *target);
        };
        if (p.stereo.valid) {
            link(leftOutput(), p.stereo.left);
            link(rightOutput(), p.stereo.right);
            // The stereo outputs show the tracking cameras, so the colour preview has to reach the
            // primary script by its own link.
            if (p.color.valid) feed(p.color.preview, primaryScriptInput);
            const NodePort &left = rectified ? p.stereo.rectifiedLeft : p.stereo.syncedLeft;
            const NodePort &right = rectified ? p.stereo.rectifiedRight : p.stereo.syncedRight;
            feed(left, leftTarget);
            feed(right, rightTarget);
            feed(left, leftScriptInput);
            feed(right, rightScriptInput);
            if (depth) {
                createStream(p.xoutDepth, "depth");
                link(p.stereo.depth, p.xoutDepth.input);
            }
        } else if (c.useStereo) {
            feed(leftOutput(), leftTarget);
            feed(rightOutput(), rightTarget);
            feed(leftOutput(), leftScriptInput);
            feed(rightOutput(), rightScriptInput);
        } else {
            // The single-camera case is the one that uses primaryTarget. It is null when
            // buildFeatureTracker has already connected the colour preview.
            const NodePort &source = p.color.valid ? p.color.preview : primaryOutput();
            feed(source, primaryTarget);
            feed(source, primaryScriptInput);
        }
    }

    void buildControlStream() {
        // This only warns; the control stream is still created and linked.
        if (c.useFeatureTracker && !c.useSlam) {
            util::warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        p.xinControl.create(graph);
        p.xinControl.node.attr("setStreamName")(STREAM_PREFIX + "control");
        // Links the one host-to-device stream to every camera that was created, so a control
        // message reaches all of them. The calls below use the left and right records and not the
        // primary and secondary copies, which would link the same cameras twice.
        const auto control = [&](const DeviceNode &camera, const NodePort &input) {
            if (camera.valid) link(p.xinControl.out, input);
        };
        control(p.monoRight, p.monoRight.inputControl);
        control(p.monoLeft, p.monoLeft.inputControl);
        control(p.colorRight, p.colorRight.inputControl);
        control(p.colorLeft, p.colorLeft.inputControl);
        control(p.color, p.color.inputControl);
    }

    // The VIO tracks on the left camera in stereo, else on the right one.
    bool primaryIsLeft() const { return c.useStereo; }

    // Returns an empty port when the left camera was not created, so callers link it only in modes
    // that create that camera.
    const NodePort &leftOutput() const {
        return c.useColorStereoCameras ? p.colorLeft.video : p.monoLeft.out;
    }
    const NodePort &rightOutput() const {
        return c.useColorStereoCameras ? p.colorRight.video : p.monoRight.out;
    }
    const NodePort &primaryOutput() const {
        return c.useColorStereoCameras ? p.colorPrimary.video : p.monoPrimary.out;
    }

    Pipeline &p;
    const Configuration &c;
    py::object graph;  // the caller's depthai pipeline object
    bool rectified = false;
    // Inputs that the camera images feed; null where nothing is fed.
    const NodePort *leftTarget = nullptr;
    const NodePort *rightTarget = nullptr;
    const NodePort *primaryTarget = nullptr;
    const NodePort *primaryScriptInput = nullptr;
    const NodePort *leftScriptInput = nullptr;
    const NodePort *rightScriptInput = nullptr;
};

} // namespace

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &configurationIn,
                   MapperCallback mapperCallbackIn)
    : configuration(configurationIn), mapperCallback(std::move(mapperCallbackIn)) {
    // Mapping and AprilTags need SLAM.
    if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
    // Must come after useSlam has its final value, since buildScripts reads it. The builder is a
    // temporary: its pointers end with it, and the records in this object remain.
    GraphBuilder(*this, std::move(pipeline)).build();
}

// The script takes each frame from its input, also those it drops, so that skipped frames do not
// pile up. With n = 6 it sends frames 0, 6 and 12. n must not be zero, as the counter is taken
// modulo n.
std::string decimationScript(int n) {
    return "counter = 0\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
           std::to_string(n) +
           " == 0: node.io['out'].send(frame)\n"
           "    counter = counter + 1\n";
}

} // namespace tervalo::daiPlugin
