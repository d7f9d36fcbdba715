"""DepthAI session: a live session on a (stand-in) device whose queues are
scripted, run in recording-only mode so that what reaches the VIO can be
read back from the recording; the USB speed check, the hooks and the
session's lifecycle."""

import json
import os
import threading
import time

import numpy as np
import pytest

import depthai as dai
import tervalo
import tervalo_dai_testing as plugin
import tervalo_testing as testing

Configuration = tervalo.depthai.Configuration
Type = dai.ImgFrame.Type
BANNER = "#" * 76


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


class Rig:
    """A pipeline, its stand-in device and a recording folder."""

    def __init__(self, folder, usbSpeed=dai.UsbSpeed.SUPER, recordingOnly=True, **settings):
        self.folder = str(folder)
        self.graph = dai.Pipeline()
        self.configuration = Configuration(recordingOnly=recordingOnly,
                                           recordingFolder=self.folder, **settings)
        self.pipeline = tervalo.depthai.Pipeline(self.graph, self.configuration)
        # Raw video files: no encoder processes in the tests.
        self.pipeline.tervaloConfigurationYAML += "recordRawVideo: true\n"
        self.device = dai.Device(self.graph, usbSpeed=usbSpeed)
        self.calls = []

    def hook_all(self):
        hooks = self.pipeline.hooks
        for name in ("imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures"):
            setattr(hooks, name, lambda message, name=name: self.calls.append((name, message)))

    def push(self, stream, *messages):
        self.device.queue("tervalo_" + stream).push(*messages)

    def drained(self):
        return all(not q.messages for name, q in self.device.queues.items()
                   if name != "tervalo_control")

    def lines(self):
        with open(os.path.join(self.folder, "data.jsonl")) as file:
            return [json.loads(line) for line in file]

    def frames_lines(self):
        return [line for line in self.lines() if "frames" in line]


def image(width, height, type=Type.GRAY8, time=1.5, exposure=0.004, sequence=0, fill=7):
    size = {Type.RAW16: 2, Type.RGB888p: 3, Type.BGR888p: 3}.get(type, 1) * width * height
    if type == Type.NV12:
        size = width * height * 3 // 2
    return dai.ImgFrame(bytes([fill]) * size, type, width, height, time, exposure, sequence)


def imu_message(count, start=1.0):
    return dai.IMUData([
        dai.IMUPacket(dai.IMUReport(0.5, -0.25, 9.75, start + 0.004 * i),
                      dai.IMUReport(0.125, 0.0625, -0.5, start + 0.004 * i + 0.001))
        for i in range(count)])


def features(time=1.5):
    return dai.TrackedFeatures([dai.TrackedFeature(1, 10.5, 20.25),
                                dai.TrackedFeature(2, 30.0, 40.0)], time)


def test_recording_only_session_feeds_imu_and_frames(tmp_path):
    rig = Rig(tmp_path)
    rig.hook_all()
    imu = imu_message(3)
    depth = image(640, 400, Type.RAW16, time=1.5, exposure=0.004)
    tracked = features(1.503)
    left = image(640, 400, time=1.501)
    right = image(640, 400, time=1.502)
    rig.push("imu", imu)
    rig.push("depth", depth)
    rig.push("trackedFeatures", tracked)
    rig.push("primaryScript", left)
    rig.push("secondaryScript", right)
    with rig.pipeline.startSession(rig.device) as session:
        assert isinstance(session, tervalo.depthai.Session)
        wait_until(rig.drained)
        wait_until(lambda: len(rig.lines()) >= 8)
        assert not session.hasOutput() and session.getOutput() is None
    lines = rig.lines()
    assert lines[0] == {"sdkVersion": "1.53.1", "version": "1.0.0"}
    expected_imu = []
    for i in range(3):
        t = 1.0 + 0.004 * i
        expected_imu.append({"sensor": {"type": "accelerometer", "values": [0.5, -0.25, 9.75]},
                             "time": t})
        expected_imu.append({"sensor": {"type": "gyroscope", "values": [0.125, 0.0625, -0.5]},
                             "time": t + 0.001})
    assert lines[1:7] == expected_imu
    # The depth frame's mid-exposure time; features, depth and both key-frame images.
    assert lines[7] == {"frames": [
        {"aligned": True, "cameraInd": 0, "colorFormat": "gray16", "depthScale": 0.001,
         "features": [{"id": 1, "point": [10.5, 20.25]}, {"id": 2, "point": [30.0, 40.0]}],
         "hasDepth": True, "height": 400, "number": 0, "type": "depth", "width": 640},
        {"cameraInd": 1, "colorFormat": "gray", "height": 400, "number": 0, "width": 640},
        {"cameraInd": 2, "colorFormat": "gray", "height": 400, "number": 0, "width": 640}],
        "number": 0, "time": 1.498}
    assert len(lines) == 8
    # Hooks see the device's own messages, in order.
    assert rig.calls == [("imu", imu), ("depth", depth), ("monoPrimary", left),
                         ("monoSecondary", right), ("trackedFeatures", tracked)]
    # The session's calibration and configuration are recorded beside the data.
    with open(os.path.join(rig.folder, "calibration.json")) as file:
        assert file.read() == plugin.readDeviceCalibration(
            rig.configuration, [[0.0] * 4] * 4, dai.Device())["json"] + "\n"
    with open(os.path.join(rig.folder, "vio_config.yaml")) as file:
        assert file.read() == rig.pipeline.tervaloConfigurationYAML + "\n"
    assert rig.device.opened == [
        ("output", "tervalo_primaryScript", 8, False),
        ("output", "tervalo_secondaryScript", 8, False),
        ("output", "tervalo_depth", 20, False),
        ("output", "tervalo_trackedFeatures", 20, False),
        ("output", "tervalo_imu", 50, False)]


# Each mode: settings, the messages of one group, the hooks called, and the
# recorded cameras (format and size) of the frames line.
MODES = [
    ({"useFeatureTracker": False},
     {"primary": image(640, 400), "secondary": image(640, 400)},
     ["monoPrimary", "monoSecondary"], [("gray", 640, 400), ("gray", 640, 400)]),
    ({"useFeatureTracker": False, "useGrayDepth": True},
     {"primary": image(640, 400, Type.NV12), "depth": image(640, 400, Type.RAW16)},
     ["depth", "monoPrimary"], [("gray", 640, 400), ("gray16", 640, 400)]),
    ({"useStereo": False, "useFeatureTracker": False},
     {"primary": image(640, 400, Type.RAW8)}, ["monoPrimary"], [("gray", 640, 400)]),
    ({"useStereo": False, "useFeatureTracker": False, "useColor": True},
     {"primary": image(640, 360, Type.RGB888p)}, ["color"], [("rgb", 640, 360)]),
    ({"useStereo": False},
     {"primary": image(640, 400), "trackedFeatures": features(),
      "primaryScript": image(640, 400, Type.RGB888p)},
     ["monoPrimary", "trackedFeatures"], [("rgb", 640, 400)]),
    ({"useColor": True},
     {"depth": image(640, 400, Type.RAW16), "trackedFeatures": features(),
      "primaryScript": image(640, 360, Type.RGB888p)},
     ["depth", "color", "trackedFeatures"], [("gray16", 640, 360), ("rgb", 640, 360)]),
    ({"useSlam": False},
     {"depth": image(640, 400, Type.RAW16), "trackedFeatures": features()},
     ["depth", "trackedFeatures"], [("gray16", 640, 400)]),
    # Only the first key-frame image: none is passed (the recording marks it missing).
    ({}, {"depth": image(640, 400, Type.RAW16), "trackedFeatures": features(),
          "primaryScript": image(640, 400)},
     ["depth", "monoPrimary", "trackedFeatures"],
     [("gray16", 640, 400), (None, 640, 400), ("gray", 640, 400)]),
]


@pytest.mark.parametrize("settings, messages, hooks, cameras", MODES)
def test_input_modes(tmp_path, settings, messages, hooks, cameras):
    rig = Rig(tmp_path, **settings)
    rig.hook_all()
    for stream, message in messages.items():
        rig.push(stream, message)
    session = rig.pipeline.startSession(rig.device)
    wait_until(rig.drained)
    wait_until(lambda: len(rig.frames_lines()) == 1)
    session.close()
    frames = rig.frames_lines()[0]["frames"]
    assert [(f.get("colorFormat"), f["width"], f["height"]) for f in frames] == cameras
    if cameras[1:2] == [(None, 640, 400)]:
        assert frames[1]["missingBitmap"]
    assert [name for name, _ in rig.calls] == hooks


def test_encoded_video(tmp_path):
    rig = Rig(tmp_path, useEncodedVideo=True)
    rig.hook_all()
    rig.push("primary", image(640, 400, Type.BITSTREAM, time=2.0, exposure=0.002))
    rig.push("secondary", image(640, 400, Type.BITSTREAM, time=2.0, exposure=0.002))
    rig.push("imu", imu_message(1))
    with rig.pipeline.startSession(rig.device):
        wait_until(rig.drained)
        wait_until(lambda: len(rig.frames_lines()) == 1)
    line = rig.frames_lines()[0]
    assert line["time"] == 1.999
    assert [(f["cameraInd"], f["width"], f["height"]) for f in line["frames"]] == \
        [(0, 640, 400), (1, 640, 400)]
    assert [name for name, _ in rig.calls] == ["imu"]


def test_cameras_disabled(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    rig.pipeline.hooks.imu = None  # counts as not set
    rig.push("imu", imu_message(2))
    with rig.pipeline.startSession(rig.device):
        wait_until(lambda: len(rig.lines()) == 5)
    assert set(rig.device.queues) == {"tervalo_imu"}


def test_session_works_on_copies(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    first, later = [], []
    rig.pipeline.hooks.imu = first.append
    session = rig.pipeline.startSession(rig.device)
    rig.pipeline.hooks.imu = later.append
    rig.pipeline.tervaloConfigurationYAML = "not: [valid"
    rig.push("imu", imu_message(1), imu_message(1, start=2.0))
    wait_until(rig.drained)
    session.close()
    assert len(first) == 2 and later == []


def test_auto_exposure_drives_the_cameras(tmp_path):
    rig = Rig(tmp_path, useStereo=False, useFeatureTracker=False, useVioAutoExposure=True)
    for i in range(30):
        rig.push("primary", image(640, 400, time=1.0 + i / 30, fill=250))
    with rig.pipeline.startSession(rig.device):
        wait_until(rig.drained)
        wait_until(lambda: len(rig.frames_lines()) == 30)
    sent = rig.device.queue("tervalo_control").sent
    assert sent, "no camera control was sent"
    for exposure, gain in sent:
        assert isinstance(exposure, int) and isinstance(gain, int) and exposure > 0
    # Over-exposed frames: the exposure goes down.
    assert sent[-1][0] < sent[0][0] or len(sent) == 1


def test_rgb_camera_pose(tmp_path):
    rig = Rig(tmp_path)
    session = rig.pipeline.startSession(rig.device)
    output = testing.makeOutput(1, False)
    pose = session.getRgbCameraPose(output)
    primary = output.getCameraPose(0)
    calibration = plugin.readDeviceCalibration(rig.configuration, [[0.0] * 4] * 4, dai.Device())
    expected = primary.getCameraToWorldMatrix() @ np.array(calibration["rgbToPrimary"])
    np.testing.assert_allclose(pose.getCameraToWorldMatrix(), expected, atol=1e-12)
    assert pose.pose.time == output.pose.time
    v, w = pose.velocity, primary.velocity
    assert (v.x, v.y, v.z) == (w.x, w.y, w.z)
    np.testing.assert_allclose(pose.camera.getIntrinsicMatrix(), calibration["rgbIntrinsics"])
    session.close()


def test_external_inputs(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    session = rig.pipeline.startSession(rig.device)
    identity = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    coordinates = tervalo.WgsCoordinates()
    coordinates.latitude, coordinates.longitude = 60.25, 24.5
    session.addGnss(3.0, coordinates, identity)
    session.addTrigger(3.5, 5)
    with pytest.raises(TypeError):
        session.addGnss(4.0, coordinates, [[1, 0], [0, 1]])
    with pytest.raises(TypeError):
        session.addAbsolutePose(coordinates, identity, 0.1)
    pose = testing.makeOutput(1, False).pose
    session.addAbsolutePose(pose, identity, 0.25)
    session.close()
    lines = rig.lines()[1:]
    assert [(line["time"], line.get("pose", {}).get("name")) for line in lines] == \
        [(3.0, "gps"), (3.5, None), (1.5, None)]
    assert lines[0]["pose"]["latitude"] == 60.25
    assert lines[1]["trigger"] == {"tag": 5}
    assert lines[2]["externalPose"]["orientationVariance"] == 0.25


# USB speed

LOW = ("LOW USB SPEED!\n\n" + BANNER + "\n"
       "Your USB connection speed 'HIGH' is lower than required.\n"
       "Please check that you have connected the device to an USB 3 port with an\n"
       "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
       "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n"
       + BANNER + "\n")
UNKNOWN = ("UNKNOWN USB SPEED!\n\n" + BANNER + "\n"
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n"
           + BANNER + "\n")


def only_usb_lines(err):
    return err.replace("Tervalo WARN: unrecoginzed OAK board name 'OAK-D'\nyou may need to "
                       "manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)\n",
                       "")


def test_low_usb_speed_fails_before_the_vio_is_built(tmp_path, capfd):
    folder = tmp_path / "recording"
    rig = Rig(folder, usbSpeed=dai.UsbSpeed.HIGH)
    with pytest.raises(RuntimeError) as error:
        rig.pipeline.startSession(rig.device)
    assert str(error.value) == "Tervalo " + LOW
    assert only_usb_lines(capfd.readouterr().err) == "Tervalo ERROR: " + LOW + "\n"
    assert not folder.exists()


@pytest.mark.parametrize("speed, settings, printed", [
    (dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False}, "Tervalo WARN: " + LOW),
    (dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False, "silenceUsbWarnings": True}, ""),
    (dai.UsbSpeed.UNKNOWN, {}, "Tervalo WARN: " + UNKNOWN),
    (dai.UsbSpeed.UNKNOWN, {"silenceUsbWarnings": True}, ""),
    (dai.UsbSpeed.SUPER_PLUS, {}, ""),
])
def test_usb_speed_warnings(tmp_path, capfd, speed, settings, printed):
    rig = Rig(tmp_path, usbSpeed=speed, disableCameras=True, **settings)
    capfd.readouterr()
    rig.pipeline.startSession(rig.device).close()
    # Before and after the VIO is built.
    assert only_usb_lines(capfd.readouterr().err) == printed * 2


# Lifecycle


def test_close_and_calls_after_close(tmp_path, capfd):
    rig = Rig(tmp_path, disableCameras=True)
    session = rig.pipeline.startSession(rig.device)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Tervalo Session::work\\(\\) is DEPRECATED$"):
            session.work()
    session.close()
    session.close()
    with session:
        pass
    coordinates = tervalo.WgsCoordinates()
    for call in (session.hasOutput, session.getOutput, session.waitForOutput,
                 lambda: session.addTrigger(1.0, 2),
                 lambda: session.addGnss(1.0, coordinates, [[1, 0, 0]] * 3),
                 lambda: session.getRgbCameraPose(testing.makeOutput(1, False))):
        with pytest.raises(RuntimeError, match="^Tervalo session is closed$"):
            call()
    assert "Tervalo ERROR: session is closed" in capfd.readouterr().err


def test_with_block_closes_when_it_raises(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    with pytest.raises(KeyError):
        with rig.pipeline.startSession(rig.device) as session:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="session is closed"):
        session.hasOutput()


def start_waiter(session):
    """A thread in session.waitForOutput(); the dict gets its output or error text."""
    result = {}

    def wait():
        try:
            result["output"] = session.waitForOutput()
        except RuntimeError as error:
            result["error"] = str(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    return waiter, result


def test_close_wakes_a_waiting_thread(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    session = rig.pipeline.startSession(rig.device)
    waiter, result = start_waiter(session)
    # The worker and the main thread go on while the waiter waits.
    rig.push("imu", imu_message(1))
    wait_until(rig.drained)
    time.sleep(0.05)
    assert waiter.is_alive()
    session.close()
    waiter.join(timeout=20)
    assert not waiter.is_alive()
    assert result == {"error": "Tervalo terminated during waitForOutput (not safe)"}


@pytest.mark.parametrize("settings, messages, error, message", [
    ({"useStereo": False, "useFeatureTracker": False}, {"primary": image(320, 200)},
     RuntimeError, "Tervalo unexpected dimensions in primary mono image"),
    ({"useFeatureTracker": False}, {"primary": image(640, 400), "secondary": image(640, 200)},
     RuntimeError, "Tervalo unexpected dimensions in secondary stereo image"),
    ({}, {"depth": image(640, 200, Type.RAW16), "trackedFeatures": features()},
     RuntimeError, "Tervalo unexpected dimensions in depth image"),
    ({"useStereo": False, "useFeatureTracker": False}, {"primary": image(640, 400, Type.YUV420p)},
     RuntimeError, "Tervalo Cannot convert image to Tervalo format"),
    ({"useStereo": False, "useFeatureTracker": False},
     {"primary": dai.ImgFrame(b"\0" * 100, Type.GRAY8, 640, 400, 1.0)},
     RuntimeError, "Tervalo too little image data in primary mono image"),
    ({"useStereo": False, "useFeatureTracker": False}, {"primary": "not a message"},
     AttributeError, "getTimestampDevice"),
])
def test_worker_failures_reach_the_next_call(tmp_path, capfd, settings, messages, error,
                                             message):
    rig = Rig(tmp_path, **settings)
    for stream, item in messages.items():
        rig.push(stream, item)
    session = rig.pipeline.startSession(rig.device)
    wait_until(rig.drained)
    with pytest.raises(error, match=message):
        for _ in range(5000):
            session.hasOutput()
            time.sleep(0.002)
    assert "Tervalo ERROR: DepthAI session stopped: " in capfd.readouterr().err
    # Raised once; the session stays usable for closing.
    assert session.hasOutput() is False
    session.close()


def test_raising_hook_stops_the_worker_and_wakes_the_waiter(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)

    def broken(message):
        raise ValueError("hook failed")

    rig.pipeline.hooks.imu = broken
    session = rig.pipeline.startSession(rig.device)
    rig.push("imu", imu_message(1))
    with pytest.raises(ValueError, match="hook failed"):
        session.waitForOutput()
    session.close()


def test_worker_failure_is_raised_by_close(tmp_path):
    rig = Rig(tmp_path, disableCameras=True)
    rig.pipeline.hooks.imu = lambda message: 1 / 0
    session = rig.pipeline.startSession(rig.device)
    rig.push("imu", imu_message(1))
    wait_until(rig.drained)
    time.sleep(0.05)
    with pytest.raises(ZeroDivisionError):
        session.close()
    session.close()


def test_vio_session_builds_with_the_device_calibration(tmp_path):
    # Not recording-only: the odometry is built from the generated text.
    rig = Rig(tmp_path, recordingOnly=False)
    with rig.pipeline.startSession(rig.device) as session:
        assert not session.hasOutput()
    rig = Rig(tmp_path / "bad")
    rig.pipeline.tervaloConfigurationYAML = "noSuchParameter: 1\n"
    with pytest.raises(RuntimeError, match="noSuchParameter"):
        rig.pipeline.startSession(rig.device)


def textured(width, height, time, sequence):
    """A grey frame of smooth blobs that drift with the frame number."""
    y, x = np.mgrid[0:height, 0:width]
    shift = 2 * sequence
    values = 128 + 60 * np.sin((x + shift) / 9.0) * np.cos(y / 7.0) + 40 * np.sin((x + y) / 23.0)
    data = np.clip(values, 0, 255).astype(np.uint8).tobytes()
    return dai.ImgFrame(data, Type.GRAY8, width, height, time, 0.004, sequence)


@pytest.mark.parametrize("yaml", ["", "pollVioOutputs: false\n", "pollVioOutputs: true\n"])
def test_live_session_outputs_arrive_in_order(tmp_path, yaml):
    """A session that runs the VIO (not recording-only) hands out its outputs
    through getOutput and waitForOutput, whatever the caller set for
    polling; closing it wakes a caller still waiting."""
    rig = Rig(tmp_path, recordingOnly=False, useStereo=False, useFeatureTracker=False,
              useSlam=False)
    # Outputs in every status: the point is their delivery, not tracking.
    rig.pipeline.tervaloConfigurationYAML += "outputInAnyStatus: true\n" + yaml
    rig.push("imu", *[imu_message(25, start=1.0 + 0.1 * k) for k in range(20)])
    rig.push("primary", *[textured(640, 400, 1.05 + i / 20, i) for i in range(36)])
    with rig.pipeline.startSession(rig.device) as session:
        wait_until(session.hasOutput)
        outputs = [session.getOutput()]
        while len(outputs) < 10:
            outputs.append(session.waitForOutput())
        times = [output.pose.time for output in outputs]
        assert times == sorted(times) and len(set(times)) == len(times)
        assert 1.0 <= times[0] and times[-1] <= 3.0
        wait_until(rig.drained)
        while session.hasOutput():
            session.getOutput()

        waiter, result = start_waiter(session)
        time.sleep(0.05)
        session.close()
        waiter.join(timeout=20)
        assert not waiter.is_alive()
        assert result.get("error") == "Tervalo terminated during waitForOutput (not safe)" \
            or "output" in result


@pytest.mark.parametrize("call", [
    lambda: dai.Pipeline().createMonoCamera().setResolution(
        dai.ColorCameraProperties.SensorResolution.THE_720_P),
    lambda: dai.Pipeline().createMonoCamera().setBoardSocket("CAM_B"),
    lambda: dai.Pipeline().createColorCamera().setPreviewSize(640.0, 400),
    lambda: dai.Pipeline().createColorCamera().setVideoSize(640),
    lambda: dai.Pipeline().createIMU().enableIMUSensor(dai.IMUSensor.GYROSCOPE_RAW),
    lambda: dai.Pipeline().createIMU().enableIMUSensor(dai.IMUSensor.GYROSCOPE_RAW, 400.5),
    lambda: dai.Pipeline().createXLinkOut().setStreamName(5),
    lambda: dai.Pipeline().createStereoDepth().setRectifyEdgeFillColor(0.5),
    lambda: dai.Pipeline().create(dai.node.VideoEncoder).setDefaultProfilePreset(
        30.0, dai.ImgFrame.Type.GRAY8),
    lambda: dai.CameraControl().setManualExposure(1000.5, 100),
    lambda: dai.Device().getOutputQueue("tervalo_imu", 50.0, False),
    lambda: dai.CalibrationHandler().getCameraIntrinsics(1, 640, 400),
])
def test_stand_in_refuses_calls_the_real_module_refuses(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
