"""DepthAI plugin configuration: the Python Configuration class, the
generated parameter YAML, the derived flags and the resolution tables."""

import numpy as np
import pytest
import yaml

import tervalo
import tervalo_dai_testing as plugin

Configuration = tervalo.depthai.Configuration

DEFAULT_YAML = ("depthErrorScale: 0.1\n"
                "useSlam: True\n"
                "keyframeCandidateInterval: 0\n"
                "alreadyRectified: True\n"
                "parameterSets: [wrapper-base,oak-d,live]\n")


def configuration(**kwargs):
    c = Configuration()
    for name, value in kwargs.items():
        setattr(c, name, value)
    return c


# Python class


def test_defaults_and_as_dict():
    c = Configuration()
    d = c.asDict()
    assert len(d) == 33
    assert list(d)[:4] == ["useStereo", "useSlam", "lowLatency", "useGrayDepth"]
    assert list(d)[-2:] == ["recordingOnly", "disableCameras"]
    assert d["inputResolution"] == "400p" and d["keyframeCandidateEveryNthFrame"] == 6
    assert (d["accFrequencyHz"], d["gyroFrequencyHz"], d["imuQueueSize"]) == (500, 400, 50)
    assert d["useStereo"] and d["useFeatureTracker"] and d["ensureSufficientUsbSpeed"]
    assert not d["useColor"] and d["mapSavePath"] == ""
    assert list(c.parameterSets) == ["wrapper-base", "oak-d", "live"]
    assert len(c.internalParameters) == 0
    assert c.imuToGnss is None
    assert "imuToGnss" not in d and "parameterSets" not in d
    with pytest.raises(AttributeError):
        c.notAField = 1
    assert Configuration.__doc__ == "Plugin and Tervalo VIO SDK configuration variables."
    assert Configuration.useSlam.__doc__ == "Enable the SLAM module"


def test_keyword_construction_and_update():
    c = Configuration(useSlam=False, inputResolution="800p")
    changed = {k for k, v in c.asDict().items() if v != Configuration().asDict()[k]}
    assert changed == {"useSlam", "inputResolution"}
    with pytest.raises(AttributeError):
        Configuration(unknownKey=1)
    c = Configuration()
    with pytest.raises(TypeError):
        c.update(fastVio=True, useStereo="yes")
    assert c.fastVio is True and c.useStereo is True


@pytest.mark.parametrize("field, value, stored", [
    ("useSlam", 0, False),
    ("useSlam", None, False),
    ("useSlam", np.bool_(True), True),
    ("keyframeCandidateEveryNthFrame", -3, -3),
    ("mapSavePath", b"/tmp/m.bin", "/tmp/m.bin"),
])
def test_field_conversions(field, value, stored):
    c = Configuration()
    setattr(c, field, value)
    assert getattr(c, field) == stored


@pytest.mark.parametrize("field, value", [
    ("accFrequencyHz", -1), ("accFrequencyHz", 2.0), ("monoQueueSize", 2 ** 32),
    ("keyframeCandidateEveryNthFrame", 2 ** 31), ("useStereo", "yes"), ("inputResolution", 4),
    ("imuToGnss", None), ("parameterSets", None), ("internalParameters", {1: "a"}),
])
def test_refused_values_keep_the_field(field, value):
    c = Configuration()
    before = getattr(c, field)
    before = list(before) if field == "parameterSets" else before
    with pytest.raises(TypeError):
        setattr(c, field, value)
    after = getattr(c, field)
    assert (list(after) if field == "parameterSets" else after) == before or \
        field == "internalParameters" and len(after) == 0


def test_container_fields_are_views():
    c = Configuration()
    sets = c.parameterSets
    sets.append("x")
    assert list(c.parameterSets) == ["wrapper-base", "oak-d", "live", "x"]
    c.parameterSets = ["a", "b"]
    assert list(c.parameterSets) == ["a", "b"]
    c.parameterSets = "ab"
    assert list(c.parameterSets) == ["a", "b"]
    c.internalParameters = {"k": 1.5, b"flag": True}
    assert dict(c.internalParameters.items()) == {"k": "1.5", "flag": "True"}
    c.internalParameters["other"] = "v"
    assert c.internalParameters["other"] == "v"
    with pytest.raises(RuntimeError):
        tervalo.StringStringMap({3: "a"})
    # The view keeps its record alive.
    view = Configuration().parameterSets
    view.append("y")
    assert list(view)[-1] == "y"


def test_imu_to_gnss_is_copied_in_and_out():
    c = Configuration()
    offset = tervalo.Vector3d(0.1, 0, -0.2)
    c.imuToGnss = offset
    offset.x = 5
    read = c.imuToGnss
    assert (read.x, read.y, read.z) == (0.1, 0.0, -0.2)
    read.y = 7
    assert c.imuToGnss.y == 0.0


# Generated YAML


def test_default_yaml():
    assert plugin.buildVioConfigYaml(Configuration()) == DEFAULT_YAML
    assert tervalo.depthai.Pipeline(__import__("depthai").Pipeline()).tervaloConfigurationYAML \
        == DEFAULT_YAML


@pytest.mark.parametrize("settings, lines", [
    ({"useStereo": False},
     ["useStereo: False", "depthErrorScale: 0.1", "useSlam: True",
      "keyframeCandidateInterval: 0", "parameterSets: [wrapper-base,oak-d,live]"]),
    ({"useFeatureTracker": False, "keyframeCandidateEveryNthFrame": 4},
     ["useSlam: True", "keyframeCandidateInterval: 4", "alreadyRectified: True",
      "parameterSets: [wrapper-base,oak-d,live]"]),
    ({"mapLoadPath": "m.bin", "aprilTagPath": "tags.json"},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "mapLoadPath: m.bin", "alreadyRectified: True",
      "parameterSets: [wrapper-base,oak-d,live,relocalization]"]),
    ({"aprilTagPath": "tags.json"},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "aprilTagPath: tags.json", "alreadyRectified: True",
      "parameterSets: [wrapper-base,oak-d,live,april-tags]"]),
    ({"mapSavePath": "out.ply"},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "mapSavePath: out.ply", "computeStereoPointCloud: True", "stereoPointCloudMaxDepth: 3.0",
      "alreadyRectified: True", "parameterSets: [wrapper-base,oak-d,live]"]),
    ({"mapSavePath": "out.ply", "inputResolution": "800p"},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "mapSavePath: out.ply", "computeStereoPointCloud: True", "stereoPointCloudMaxDepth: 3.0",
      "stereoPointCloudStride: 10", "alreadyRectified: True",
      "parameterSets: [wrapper-base,oak-d,live]"]),
    ({"useSlam": False, "mapSavePath": "a", "mapLoadPath": "b", "aprilTagPath": "c",
      "keyframeCandidateEveryNthFrame": 0},
     ["depthErrorScale: 0.1", "alreadyRectified: True",
      "parameterSets: [wrapper-base,oak-d,live]"]),
    ({"fastVio": True, "lowLatency": True, "mapLoadPath": "m.bin", "useVioAutoExposure": True},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "mapLoadPath: m.bin", "alreadyRectified: True", "aeEnabled: True",
      "parameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]"]),
    ({"parameterSets": [], "useEncodedVideo": True},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "parameterSets: []"]),
    ({"internalParameters": {"isRae": "true", "useRaeBackCameras": "True", "zeta": "1",
                             "alpha": "x"}},
     ["depthErrorScale: 0.1", "useSlam: True", "keyframeCandidateInterval: 0",
      "alreadyRectified: True", "alpha: x", "zeta: 1",
      "parameterSets: [wrapper-base,oak-d,live]"]),
])
def test_yaml_lines(settings, lines):
    assert plugin.buildVioConfigYaml(configuration(**settings)) == "\n".join(lines) + "\n"


def test_yaml_texts_cannot_add_settings():
    c = configuration(
        mapSavePath="/maps/a.bin\nuseSlam: False",
        mapLoadPath="x: y",
        internalParameters={"key\nalreadyRectified": "False", "ok": "1 # comment\nfastVio: 1"},
        parameterSets=["wrapper-base", "a]\nuseStereo: False #"])
    parsed = yaml.safe_load(plugin.buildVioConfigYaml(c))
    assert set(parsed) == {"depthErrorScale", "useSlam", "keyframeCandidateInterval",
                           "mapLoadPath", "mapSavePath", "computeStereoPointCloud",
                           "stereoPointCloudMaxDepth", "alreadyRectified",
                           "key\nalreadyRectified", "ok", "parameterSets"}
    assert parsed["mapSavePath"] == "/maps/a.bin\nuseSlam: False"
    assert parsed["mapLoadPath"] == "x: y"
    assert parsed["ok"] == "1 # comment\nfastVio: 1"
    assert parsed["alreadyRectified"] is True and parsed["useSlam"] is True
    assert parsed["parameterSets"] == ["wrapper-base", "a]\nuseStereo: False #", "relocalization"]


def test_keyframe_interval_must_be_positive_with_slam(dai, capfd):
    message = "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true."
    c = configuration(keyframeCandidateEveryNthFrame=0)
    with pytest.raises(RuntimeError) as error:
        plugin.buildVioConfigYaml(c)
    assert str(error.value) == "Tervalo " + message
    assert capfd.readouterr().err == "Tervalo ERROR: " + message + "\n"
    graph = dai.Pipeline()
    with pytest.raises(RuntimeError, match="keyframeCandidateEveryNthFrame"):
        tervalo.depthai.Pipeline(graph, c)
    assert graph.log == []


# Derived flags and resolutions


def test_derived_flags():
    c = Configuration()
    assert plugin.useDepth(c) and plugin.alreadyRectified(c)
    assert plugin.trackingImageSize(c) == (640, 400)
    assert not plugin.isRae(c) and not plugin.useRaeBackCameras(c)
    for value, expected in (("true", True), ("True", True), ("TRUE", False), ("1", False)):
        c.internalParameters = {"isRae": value, "useRaeBackCameras": value}
        assert plugin.isRae(c) == expected and plugin.useRaeBackCameras(c) == expected
    assert not plugin.useDepth(configuration(useEncodedVideo=True))
    assert not plugin.alreadyRectified(configuration(useEncodedVideo=True))
    assert not plugin.alreadyRectified(configuration(forceUnrectified=True))
    assert plugin.alreadyRectified(configuration(useStereo=False, forceRectified=True))
    assert not plugin.useDepth(configuration(useFeatureTracker=False))
    assert plugin.useDepth(configuration(useFeatureTracker=False, useGrayDepth=True))


@pytest.mark.parametrize("settings, size", [
    ({"inputResolution": "800p"}, (1280, 800)),
    ({"useColorStereoCameras": True, "inputResolution": "1200p"}, (1280, 800)),
    ({"useColorStereoCameras": True, "inputResolution": "1200p", "forceUnrectified": True,
      "useStereo": False}, (1920, 1200)),
    ({"useColorStereoCameras": True, "inputResolution": "4K", "useStereo": False},
     (3840, 2160)),
    # Encoded video does not lift the limit.
    ({"useColorStereoCameras": True, "inputResolution": "1080p", "useEncodedVideo": True},
     (1280, 800)),
    ({"useColorStereoCameras": True, "inputResolution": "720p"}, (1280, 720)),
])
def test_tracking_image_size(settings, size):
    assert plugin.trackingImageSize(configuration(**settings)) == size


def test_resolution_tables(dai, capfd):
    color = dai.ColorCameraProperties.SensorResolution
    mono = dai.MonoCameraProperties.SensorResolution
    for name, expected in {"4K": (3840, 2160, color.THE_4_K),
                           "1080p": (1920, 1080, color.THE_1080_P),
                           "1200p": (1920, 1200, color.THE_1200_P),
                           "720p": (1280, 720, color.THE_720_P),
                           "800p": (1280, 800, color.THE_800_P)}.items():
        assert plugin.colorSensorResolution(name) == expected
    for name, expected in {"400p": (640, 400, mono.THE_400_P),
                           "800p": (1280, 800, mono.THE_800_P),
                           "1200p": (1920, 1200, mono.THE_1200_P)}.items():
        assert plugin.monoSensorResolution(name) == expected
    for height, preview in {400: (640, 360), 800: (1280, 720), 1200: (1920, 1200)}.items():
        assert plugin.colorPreviewResolution(height, "1080p") == \
            ((1920, 1080, color.THE_1080_P),) + preview
    capfd.readouterr()

    for call, message in [
            (lambda: plugin.colorSensorResolution("4k"),
             "invalid or unsupported color input resolution 4k"),
            (lambda: plugin.monoSensorResolution("720p"),
             "invalid or unsupported mono input resolution 720p"),
            (lambda: plugin.trackingImageSize(configuration(inputResolution="480p")),
             "invalid or unsupported mono input resolution 480p")]:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == "Tervalo " + message
        assert capfd.readouterr().err == "Tervalo ERROR: " + message + "\n"
    with pytest.raises(RuntimeError, match="^Tervalo cannot find suitable color resolution$"):
        plugin.colorPreviewResolution(720, "1080p")
    assert capfd.readouterr().err == ("Tervalo WARN: unsuitable mono height 720\n"
                                      "Tervalo ERROR: cannot find suitable color resolution\n")
