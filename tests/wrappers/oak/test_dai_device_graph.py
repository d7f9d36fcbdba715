"""DepthAI device graph: the nodes, settings, links and streams that
tervalo.depthai.Pipeline builds on a (stand-in) depthai pipeline for each
configuration, and the Python face of the pipeline and its hooks."""

import gc

import pytest

import depthai as dai
import tervalo
import tervalo_dai_testing as plugin

Configuration = tervalo.depthai.Configuration
Pipeline = tervalo.depthai.Pipeline

SCRIPT = ("counter = 0\n"
          "while True:\n"
          "    frame = node.io['in'].get()\n"
          "    if counter % 6 == 0: node.io['out'].send(frame)\n"
          "    counter = counter + 1\n")


def build(**settings):
    graph = dai.Pipeline()
    return graph, Pipeline(graph, Configuration(**settings))


def settings_of(graph, label):
    return [(e[2], e[3]) for e in graph.log if e[0] == "set" and e[1] == label]


def links(graph):
    return {(e[1], e[2]) for e in graph.log if e[0] == "link"}


def kinds(graph):
    return [type(n).__name__ for n in graph.nodes]


def stream_node(graph, name):
    for e in graph.log:
        if e[0] == "set" and e[2] == "setStreamName" and e[3] == ("tervalo_" + name,):
            return e[1]
    return None


def test_default_graph():
    graph, pipeline = build()
    socket = dai.CameraBoardSocket
    mono = dai.MonoCameraProperties.SensorResolution
    align = dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign
    assert graph.log == [
        ("create", "IMU0"),
        ("create", "XLinkOut1"),
        ("set", "XLinkOut1", "setStreamName", ("tervalo_imu",)),
        ("set", "IMU0", "enableIMUSensor", (dai.IMUSensor.ACCELEROMETER_RAW, 500)),
        ("set", "IMU0", "enableIMUSensor", (dai.IMUSensor.GYROSCOPE_RAW, 400)),
        ("set", "IMU0", "setBatchReportThreshold", (8,)),
        ("set", "IMU0", "setMaxBatchReports", (15,)),
        ("link", "IMU0.out", "XLinkOut1.input"),
        ("create", "StereoDepth2"),
        ("set", "StereoDepth2", "setLeftRightCheck", (True,)),
        ("set", "StereoDepth2", "setSubpixel", (True,)),
        ("set", "StereoDepth2", "setRectifyEdgeFillColor", (0,)),
        ("set", "StereoDepth2", "setDepthAlign", (align.RECTIFIED_LEFT,)),
        ("set", "StereoDepth2", "setExtendedDisparity", (False,)),
        ("set", "StereoDepth2", "setRectification", (True,)),
        ("create", "MonoCamera3"),
        ("set", "MonoCamera3", "setBoardSocket", (socket.CAM_B,)),
        ("set", "MonoCamera3", "setResolution", (mono.THE_400_P,)),
        ("create", "MonoCamera4"),
        ("set", "MonoCamera4", "setBoardSocket", (socket.CAM_C,)),
        ("set", "MonoCamera4", "setResolution", (mono.THE_400_P,)),
        ("create", "FeatureTracker5"),
        ("set", "FeatureTracker5", "setHardwareResources", (2, 2)),
        ("create", "XLinkOut6"),
        ("set", "XLinkOut6", "setStreamName", ("tervalo_trackedFeatures",)),
        ("link", "FeatureTracker5.outputFeatures", "XLinkOut6.input"),
        ("create", "Script7"),
        ("set", "Script7", "setScript", (SCRIPT,)),
        ("create", "XLinkOut8"),
        ("set", "XLinkOut8", "setStreamName", ("tervalo_primaryScript",)),
        ("link", "Script7.outputs[out]", "XLinkOut8.input"),
        ("create", "Script9"),
        ("set", "Script9", "setScript", (SCRIPT,)),
        ("create", "XLinkOut10"),
        ("set", "XLinkOut10", "setStreamName", ("tervalo_secondaryScript",)),
        ("link", "Script9.outputs[out]", "XLinkOut10.input"),
        ("link", "MonoCamera3.out", "StereoDepth2.left"),
        ("link", "MonoCamera4.out", "StereoDepth2.right"),
        ("link", "StereoDepth2.rectifiedLeft", "FeatureTracker5.inputImage"),
        ("link", "StereoDepth2.rectifiedLeft", "Script7.inputs[in]"),
        ("link", "StereoDepth2.rectifiedRight", "Script9.inputs[in]"),
        ("create", "XLinkOut11"),
        ("set", "XLinkOut11", "setStreamName", ("tervalo_depth",)),
        ("link", "StereoDepth2.depth", "XLinkOut11.input"),
    ]
    nodes = graph.nodes
    assert pipeline.imu is nodes[0] and pipeline.xoutImu is nodes[1]
    assert pipeline.stereo is nodes[2] and pipeline.featureTracker is nodes[5]
    assert pipeline.monoLeft is nodes[3] and pipeline.monoRight is nodes[4]
    assert pipeline.monoPrimary is pipeline.monoLeft
    assert pipeline.monoSecondary is pipeline.monoRight
    assert pipeline.xoutFeatures is nodes[6] and pipeline.xoutDepth is nodes[11]
    for name in ("color", "colorLeft", "colorPrimary", "xoutLeft", "xoutRight"):
        assert getattr(pipeline, name) is None


def test_monocular_graph():
    graph, pipeline = build(useStereo=False)
    assert kinds(graph).count("MonoCamera") == 1 and "StereoDepth" not in kinds(graph)
    camera = pipeline.monoRight
    assert pipeline.monoLeft is None and pipeline.monoPrimary is camera
    assert pipeline.monoSecondary is None
    assert settings_of(graph, camera.label)[0] == ("setBoardSocket", (dai.CameraBoardSocket.CAM_C,))
    assert graph.streams() == ["tervalo_imu", "tervalo_primary", "tervalo_trackedFeatures",
                               "tervalo_primaryScript"]
    primary = stream_node(graph, "primary")
    tracker = pipeline.featureTracker.label
    assert pipeline.xoutRight.label == primary and pipeline.xoutLeft is None
    assert ("setMetadataOnly", (True,)) in settings_of(graph, primary)
    assert links(graph) >= {
        (tracker + ".passthroughInputImage", primary + ".input"),
        (camera.label + ".out", tracker + ".inputImage"),
        (camera.label + ".out", "Script6.inputs[in]"),
    }


def test_streams_by_configuration():
    cases = [
        ({"disableCameras": True}, ["tervalo_imu"]),
        ({"useFeatureTracker": False},
         ["tervalo_imu", "tervalo_primary", "tervalo_secondary"]),
        ({"useFeatureTracker": False, "useGrayDepth": True},
         ["tervalo_imu", "tervalo_primary", "tervalo_depth"]),
        ({"useSlam": False},
         ["tervalo_imu", "tervalo_trackedFeatures", "tervalo_depth"]),
        ({"useVioAutoExposure": True},
         ["tervalo_imu", "tervalo_trackedFeatures", "tervalo_primaryScript",
          "tervalo_secondaryScript", "tervalo_depth", "tervalo_control"]),
        ({"useEncodedVideo": True, "useVioAutoExposure": True},
         ["tervalo_imu", "tervalo_primary", "tervalo_secondary"]),
        ({"useColor": True},
         ["tervalo_imu", "tervalo_trackedFeatures", "tervalo_primaryScript", "tervalo_depth"]),
    ]
    for settings, streams in cases:
        graph, _ = build(**settings)
        assert graph.streams() == streams, settings
    graph, _ = build(disableCameras=True)
    assert kinds(graph) == ["IMU", "XLinkOut"]


def test_stereo_without_depth_feeds_rectified_frames():
    graph, pipeline = build(useFeatureTracker=False)
    stereo = pipeline.stereo.label
    assert settings_of(graph, stereo + ".initialConfig") == [
        ("setConfidenceThreshold", (200,)),
        ("setMedianFilter", (dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF,))]
    assert settings_of(graph, stereo) == [
        ("setRectifyEdgeFillColor", (0,)), ("setLeftRightCheck", (False,)),
        ("setSubpixel", (False,)), ("setExtendedDisparity", (False,)),
        ("setRectification", (True,))]
    assert pipeline.xoutLeft.label == stream_node(graph, "primary")
    assert pipeline.xoutRight.label == stream_node(graph, "secondary")
    assert links(graph) >= {(stereo + ".rectifiedLeft", pipeline.xoutLeft.label + ".input"),
                            (stereo + ".rectifiedRight", pipeline.xoutRight.label + ".input")}
    # Unrectified stereo: the cameras feed the streams directly.
    graph, pipeline = build(useFeatureTracker=False, forceUnrectified=True)
    assert pipeline.stereo is None
    assert links(graph) >= {(pipeline.monoLeft.label + ".out", pipeline.xoutLeft.label + ".input"),
                            (pipeline.monoRight.label + ".out",
                             pipeline.xoutRight.label + ".input")}


def test_encoded_video():
    graph, pipeline = build(useEncodedVideo=True)
    assert kinds(graph) == ["IMU", "XLinkOut", "MonoCamera", "MonoCamera", "XLinkOut",
                            "XLinkOut", "VideoEncoder", "VideoEncoder"]
    left, right = graph.nodes[6].label, graph.nodes[7].label
    preset = (30.0, dai.VideoEncoderProperties.Profile.H264_MAIN)
    assert settings_of(graph, left) == [("setDefaultProfilePreset", preset)]
    primary, secondary = stream_node(graph, "primary"), stream_node(graph, "secondary")
    assert links(graph) == {
        ("IMU0.out", "XLinkOut1.input"),
        (left + ".bitstream", primary + ".input"), ("MonoCamera2.out", left + ".input"),
        (right + ".bitstream", secondary + ".input"), ("MonoCamera3.out", right + ".input")}


def test_color_camera_tracking():
    graph, pipeline = build(useColor=True)
    color = pipeline.color
    resolution = dai.ColorCameraProperties.SensorResolution.THE_1080_P
    assert settings_of(graph, color.label) == [
        ("setBoardSocket", (dai.CameraBoardSocket.CAM_A,)), ("setResolution", (resolution,)),
        ("setColorOrder", (dai.ColorCameraProperties.ColorOrder.RGB,)),
        ("setPreviewSize", (640, 360))]
    manip = next(n for n in graph.nodes if type(n).__name__ == "ImageManip")
    assert settings_of(graph, manip.label + ".initialConfig") == [
        ("setFrameType", (dai.ImgFrame.Type.GRAY8,))]
    stereo = pipeline.stereo.label
    assert ("setDepthAlign", (dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT,)
            ) in settings_of(graph, stereo)
    tracker = pipeline.featureTracker.label
    scripts = [n.label for n in graph.nodes if type(n).__name__ == "Script"]
    assert len(scripts) == 1
    assert links(graph) >= {(color.label + ".preview", manip.label + ".inputImage"),
                            (manip.label + ".out", tracker + ".inputImage"),
                            (color.label + ".preview", scripts[0] + ".inputs[in]")}
    assert "tervalo_secondaryScript" not in graph.streams()
    assert pipeline.xoutLeft is None and pipeline.xoutRight is None


def test_color_stereo_cameras():
    graph, pipeline = build(useColorStereoCameras=True, inputResolution="1200p")
    resolution = dai.ColorCameraProperties.SensorResolution.THE_1200_P
    assert settings_of(graph, pipeline.colorLeft.label) == [
        ("setBoardSocket", (dai.CameraBoardSocket.CAM_B,)), ("setResolution", (resolution,)),
        ("setVideoSize", (1280, 800))]
    assert pipeline.colorPrimary is pipeline.colorLeft
    assert pipeline.colorSecondary is pipeline.colorRight and pipeline.monoLeft is None
    assert (pipeline.colorLeft.label + ".video", pipeline.stereo.label + ".left") in links(graph)


def test_imu_settings_and_warnings(capfd):
    for settings in ({"lowLatency": True}, {"fastImu": True}):
        graph, _ = build(**settings)
        assert settings_of(graph, "IMU0")[2:] == [("setBatchReportThreshold", (0,)),
                                                 ("setMaxBatchReports", (0,))]
    capfd.readouterr()
    graph, _ = build(imuFrequencyHz=100, accFrequencyHz=250)
    assert settings_of(graph, "IMU0")[0] == ("enableIMUSensor",
                                             (dai.IMUSensor.ACCELEROMETER_RAW, 250))
    assert capfd.readouterr().err == (
        "Tervalo WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
        "gyroFrequencyHz instead\n")


def test_auto_exposure_control_stream(capfd):
    graph, pipeline = build(useVioAutoExposure=True)
    control = stream_node(graph, "control")
    assert type(graph.nodes[int(control[len("XLinkIn"):])]).__name__ == "XLinkIn"
    assert [e for e in graph.log if e[0] == "link" and e[1] == control + ".out"] == [
        ("link", control + ".out", pipeline.monoRight.label + ".inputControl"),
        ("link", control + ".out", pipeline.monoLeft.label + ".inputControl")]
    assert capfd.readouterr().err == ""
    build(useVioAutoExposure=True, useSlam=False)
    assert capfd.readouterr().err == ("Tervalo WARN: useVioAutoExposure doesn't work with "
                                      "useFeatureTracker && useSlam=False\n")


def test_mapper_callback_forces_slam():
    graph = dai.Pipeline()
    pipeline = Pipeline(graph, Configuration(useSlam=False), lambda output: None)
    assert "useSlam: True" in pipeline.tervaloConfigurationYAML
    assert "tervalo_primaryScript" in graph.streams()
    graph = dai.Pipeline()
    pipeline = Pipeline(graph, Configuration(useSlam=False), None)
    assert "useSlam" not in pipeline.tervaloConfigurationYAML
    assert "tervalo_primaryScript" not in graph.streams()
    _, pipeline = build(useSlam=False, aprilTagPath="tags.json")
    assert "aprilTagPath: tags.json" in pipeline.tervaloConfigurationYAML


def test_internal_switches_do_not_change_the_graph():
    reference, _ = build()
    graph, _ = build(internalParameters={"isRae": "true", "useRaeBackCameras": "true"})
    assert graph.log == reference.log


@pytest.mark.parametrize("settings, message, nodes", [
    ({"forceUnrectified": True},
     "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
     "supported", []),
    ({"useColor": True, "useFeatureTracker": False},
     "RGBD is currently not supported without feature tracker", ["IMU", "XLinkOut",
                                                                  "StereoDepth"]),
    ({"useColor": True, "useEncodedVideo": True},
     "useColor requires useDepth or !useStereo", ["IMU", "XLinkOut"]),
    ({"inputResolution": "720p"}, "invalid or unsupported mono input resolution 720p",
     ["IMU", "XLinkOut", "StereoDepth"]),
])
def test_unsupported_configurations(settings, message, nodes, capfd):
    graph = dai.Pipeline()
    with pytest.raises(RuntimeError) as error:
        Pipeline(graph, Configuration(**settings))
    assert str(error.value) == "Tervalo " + message
    assert capfd.readouterr().err == "Tervalo ERROR: " + message + "\n"
    assert kinds(graph) == nodes


# Python face of the pipeline


def test_constructors_build_the_same_graph():
    logs = []
    for make in (lambda g: Pipeline(g), lambda g: Pipeline(g, Configuration()),
                 lambda g: Pipeline(g, **{})):
        graph = dai.Pipeline()
        make(graph)
        logs.append(graph.log)
    assert logs[0] == logs[1] == logs[2]
    by_keyword, by_update = dai.Pipeline(), dai.Pipeline()
    Pipeline(by_keyword, useStereo=False)
    c = Configuration()
    c.update(useStereo=False)
    Pipeline(by_update, c)
    assert by_keyword.log == by_update.log != logs[0]
    graph = dai.Pipeline()
    with pytest.raises(AttributeError):
        Pipeline(graph, noSuchSetting=True)
    with pytest.raises(TypeError):
        Pipeline(graph, useStereo="no")
    assert graph.log == []
    with pytest.raises(AttributeError):
        Pipeline(5)
    with pytest.raises(TypeError):
        Pipeline(dai.Pipeline(), Configuration(), 5)


def test_pipeline_keeps_its_own_configuration():
    c = Configuration()
    graph = dai.Pipeline()
    pipeline = Pipeline(graph, c)
    c.useStereo = False
    assert pipeline.tervaloConfigurationYAML.startswith("depthErrorScale")
    pipeline.tervaloConfigurationYAML = "useSlam: False\n"
    assert pipeline.tervaloConfigurationYAML == "useSlam: False\n"


def test_node_properties_and_matrix():
    _, pipeline = build()
    assert pipeline.color is None
    marker = object()
    pipeline.color = marker
    assert pipeline.color is marker
    pipeline.xoutDepth = None
    assert pipeline.xoutDepth is None
    matrix = pipeline.imuToCameraLeft
    assert matrix == [[0.0] * 4] * 4
    matrix[0][0] = 5
    assert pipeline.imuToCameraLeft[0][0] == 0.0
    pipeline.imuToCameraLeft = [[1, 0, 0, 0.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.5]
    with pytest.raises(TypeError):
        pipeline.imuToCameraLeft = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.5]


def test_hooks():
    with pytest.raises(TypeError):
        tervalo.depthai.Hooks()
    _, pipeline = build()
    hooks = pipeline.hooks
    with pytest.raises(TypeError):
        hooks.depth
    seen = []
    hooks.depth = seen.append
    assert pipeline.hooks.depth == seen.append
    pipeline.hooks.imu = None
    assert hooks.imu is None
    del pipeline
    gc.collect()
    hooks.color = print
    assert hooks.color is print and hooks.depth == seen.append
    assert tervalo.depthai.Hooks.imu.__doc__ == "DepthAI IMU data"


def test_decimation_script():
    assert plugin.decimationScript(6) == SCRIPT
    assert plugin.decimationScript(1).splitlines()[3] == \
        "    if counter % 1 == 0: node.io['out'].send(frame)"
