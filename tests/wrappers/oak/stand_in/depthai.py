"""A stand-in for the host's `depthai` module, for the DepthAI plugin's tests.

It offers exactly the classes, enumerations, operations and attributes that
the plugin uses. Pipelines record every node, setting and link in `log`, so
that tests can read the device graph back; devices hand out scripted queues
(push messages into `device.queue(name)` before or while a session runs),
report a configurable USB speed and cameras, and serve a fake calibration.
The calls the plugin makes check their argument count and kinds as the real
module's bindings do, so a wrong call fails here as it would on a device.
Not a device driver: nothing here talks to hardware.
"""

import datetime
import enum

import numpy as np


class CameraBoardSocket(enum.Enum):
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4


class _SensorResolution(enum.Enum):
    THE_400_P = 0
    THE_720_P = 1
    THE_800_P = 2
    THE_1080_P = 3
    THE_1200_P = 4
    THE_4_K = 5


class MonoCameraProperties:
    class SensorResolution(enum.Enum):
        THE_400_P = 0
        THE_720_P = 1
        THE_800_P = 2
        THE_1200_P = 4


class ColorCameraProperties:
    SensorResolution = _SensorResolution

    class ColorOrder(enum.Enum):
        BGR = 0
        RGB = 1


class IMUSensor(enum.Enum):
    ACCELEROMETER_RAW = 0x15
    GYROSCOPE_RAW = 0x16


class RawStereoDepthConfig:
    class AlgorithmControl:
        class DepthAlign(enum.Enum):
            RECTIFIED_RIGHT = 0
            RECTIFIED_LEFT = 1
            CENTER = 2


class StereoDepthProperties:
    class MedianFilter(enum.Enum):
        MEDIAN_OFF = 0
        KERNEL_3x3 = 3


class VideoEncoderProperties:
    class Profile(enum.Enum):
        H264_BASELINE = 0
        H264_HIGH = 1
        H264_MAIN = 2


class UsbSpeed(enum.Enum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5


def _seconds(value):
    return datetime.timedelta(seconds=value)


# Messages.

class ImgFrame:
    class Type(enum.Enum):
        RAW8 = 0
        GRAY8 = 1
        NV12 = 2
        RAW16 = 3
        RGB888p = 4
        BGR888p = 5
        NONE = 6
        YUV420p = 7
        BITSTREAM = 8

    def __init__(self, data=b"", type=Type.RAW8, width=0, height=0, timestamp=0.0,
                 exposure=0.0, sequenceNum=0):
        self._data = np.frombuffer(bytes(data), dtype=np.uint8).copy()
        self._type = type
        self._width = width
        self._height = height
        self._timestamp = timestamp
        self._exposure = exposure
        self._sequenceNum = sequenceNum

    def getData(self):
        return self._data

    def getType(self):
        return self._type

    def getWidth(self):
        return self._width

    def getHeight(self):
        return self._height

    def getTimestampDevice(self):
        return _seconds(self._timestamp)

    def getExposureTime(self):
        return _seconds(self._exposure)

    def getSequenceNum(self):
        return self._sequenceNum


class Point2f:
    def __init__(self, x=0.0, y=0.0):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id=0, x=0.0, y=0.0):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures:
    def __init__(self, features=(), timestamp=0.0, sequenceNum=0):
        self.trackedFeatures = list(features)
        self._timestamp = timestamp
        self._sequenceNum = sequenceNum

    def getTimestampDevice(self):
        return _seconds(self._timestamp)

    def getSequenceNum(self):
        return self._sequenceNum


class IMUReport:
    def __init__(self, x=0.0, y=0.0, z=0.0, timestamp=0.0):
        self.x = x
        self.y = y
        self.z = z
        self._timestamp = timestamp

    def getTimestampDevice(self):
        return _seconds(self._timestamp)


class IMUPacket:
    def __init__(self, acceleroMeter=None, gyroscope=None):
        self.acceleroMeter = acceleroMeter or IMUReport()
        self.gyroscope = gyroscope or IMUReport()


class IMUData:
    def __init__(self, packets=()):
        self.packets = list(packets)


class CameraControl:
    def __init__(self):
        self.exposure = None

    def setManualExposure(self, *args):
        _check_call("setManualExposure", (INT, INT), args)
        self.exposure = args


# Pipeline and nodes.

class _Port:
    def __init__(self, pipeline, label):
        self._pipeline = pipeline
        self.label = label


class _Input(_Port):
    pass


class _Output(_Port):
    def link(self, target):
        if not isinstance(target, _Input):
            raise TypeError("link() needs an input port")
        self._pipeline.log.append(("link", self.label, target.label))


# Argument kinds, checked as the real module's bindings check them: an int
# parameter takes an int (or bool) but no float, a float parameter any
# number, a bool parameter a bool or an int, a str parameter a str, an enum
# parameter a member of that enum (or of one of several).
INT, FLOAT, BOOL, STR = "int", "float", "bool", "str"


def _accepts(kind, value):
    if kind == INT:
        return isinstance(value, int)
    if kind == FLOAT:
        return isinstance(value, (int, float))
    if kind == BOOL:
        return isinstance(value, int)
    if kind == STR:
        return isinstance(value, str)
    if isinstance(kind, tuple):
        return any(_accepts(option, value) for option in kind)
    if isinstance(kind, list):
        return isinstance(value, list) and all(_accepts(kind[0], item) for item in value)
    return isinstance(value, kind)


def _check_call(name, kinds, args, optional=0):
    """Raises TypeError, as the real bindings do, for a call whose argument
    count or kinds do not match the signature."""
    if not len(kinds) - optional <= len(args) <= len(kinds) or \
            not all(_accepts(kind, value) for kind, value in zip(kinds, args)):
        raise TypeError("%s(): incompatible function arguments: %r" % (name, args))


def _setting(name, *kinds, optional=0):
    def record(self, *args):
        _check_call(name, kinds, args, optional)
        self._pipeline.log.append(("set", self.label, name, args))
    record.__name__ = name
    return record


class _Settings:
    """An object whose setters are recorded, such as a node's initialConfig."""

    def __init__(self, pipeline, label):
        self._pipeline = pipeline
        self.label = label


class _StereoConfig(_Settings):
    setConfidenceThreshold = _setting("setConfidenceThreshold", INT)
    setMedianFilter = _setting("setMedianFilter", StereoDepthProperties.MedianFilter)


class _ManipConfig(_Settings):
    setFrameType = _setting("setFrameType", ImgFrame.Type)


class _Node:
    _inputs = ()
    _outputs = ()

    def __init__(self, pipeline, label):
        self._pipeline = pipeline
        self.label = label
        for name in self._inputs:
            setattr(self, name, _Input(pipeline, label + "." + name))
        for name in self._outputs:
            setattr(self, name, _Output(pipeline, label + "." + name))


class IMU(_Node):
    _outputs = ("out",)
    enableIMUSensor = _setting("enableIMUSensor", (IMUSensor, [IMUSensor]), INT)
    setBatchReportThreshold = _setting("setBatchReportThreshold", INT)
    setMaxBatchReports = _setting("setMaxBatchReports", INT)


class MonoCamera(_Node):
    _inputs = ("inputControl",)
    _outputs = ("out",)
    setBoardSocket = _setting("setBoardSocket", CameraBoardSocket)
    setResolution = _setting("setResolution", MonoCameraProperties.SensorResolution)


class ColorCamera(_Node):
    _inputs = ("inputControl",)
    _outputs = ("isp", "video", "preview")
    setBoardSocket = _setting("setBoardSocket", CameraBoardSocket)
    setResolution = _setting("setResolution", ColorCameraProperties.SensorResolution)
    setColorOrder = _setting("setColorOrder", ColorCameraProperties.ColorOrder)
    setPreviewSize = _setting("setPreviewSize", INT, INT)
    setVideoSize = _setting("setVideoSize", INT, INT)

    def __init__(self, pipeline, label):
        super().__init__(pipeline, label)
        self.initialControl = CameraControl()


class StereoDepth(_Node):
    _inputs = ("left", "right")
    _outputs = ("syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight")
    setLeftRightCheck = _setting("setLeftRightCheck", BOOL)
    setSubpixel = _setting("setSubpixel", BOOL)
    setRectifyEdgeFillColor = _setting("setRectifyEdgeFillColor", INT)
    setDepthAlign = _setting("setDepthAlign", (RawStereoDepthConfig.AlgorithmControl.DepthAlign,
                                               CameraBoardSocket))
    setExtendedDisparity = _setting("setExtendedDisparity", BOOL)
    setRectification = _setting("setRectification", BOOL)

    def __init__(self, pipeline, label):
        super().__init__(pipeline, label)
        self.initialConfig = _StereoConfig(pipeline, label + ".initialConfig")


class FeatureTracker(_Node):
    _inputs = ("inputImage",)
    _outputs = ("passthroughInputImage", "outputFeatures")
    setHardwareResources = _setting("setHardwareResources", INT, INT)


class ImageManip(_Node):
    _inputs = ("inputImage",)
    _outputs = ("out",)

    def __init__(self, pipeline, label):
        super().__init__(pipeline, label)
        self.initialConfig = _ManipConfig(pipeline, label + ".initialConfig")


class XLinkIn(_Node):
    _outputs = ("out",)
    setStreamName = _setting("setStreamName", STR)


class XLinkOut(_Node):
    _inputs = ("input",)
    setStreamName = _setting("setStreamName", STR)
    setMetadataOnly = _setting("setMetadataOnly", BOOL)


class _ScriptPorts:
    def __init__(self, pipeline, label, kind):
        self._pipeline = pipeline
        self._label = label
        self._kind = kind
        self._ports = {}

    def __getitem__(self, name):
        if name not in self._ports:
            self._ports[name] = self._kind(self._pipeline, self._label + "[" + name + "]")
        return self._ports[name]


class node:
    class Script(_Node):
        setScript = _setting("setScript", STR, STR, optional=1)

        def __init__(self, pipeline, label):
            super().__init__(pipeline, label)
            self.inputs = _ScriptPorts(pipeline, label + ".inputs", _Input)
            self.outputs = _ScriptPorts(pipeline, label + ".outputs", _Output)

    class VideoEncoder(_Node):
        _inputs = ("input",)
        _outputs = ("bitstream",)
        setDefaultProfilePreset = _setting("setDefaultProfilePreset", FLOAT,
                                           VideoEncoderProperties.Profile)


class Pipeline:
    def __init__(self):
        self.log = []
        self.nodes = []

    def _create(self, kind):
        label = kind.__name__ + str(len(self.nodes))
        created = kind(self, label)
        self.nodes.append(created)
        self.log.append(("create", label))
        return created

    def createIMU(self):
        return self._create(IMU)

    def createMonoCamera(self):
        return self._create(MonoCamera)

    def createColorCamera(self):
        return self._create(ColorCamera)

    def createStereoDepth(self):
        return self._create(StereoDepth)

    def createFeatureTracker(self):
        return self._create(FeatureTracker)

    def createImageManip(self):
        return self._create(ImageManip)

    def createXLinkIn(self):
        return self._create(XLinkIn)

    def createXLinkOut(self):
        return self._create(XLinkOut)

    def create(self, nodeType):
        if nodeType not in (node.Script, node.VideoEncoder):
            raise TypeError("unknown node type")
        return self._create(nodeType)

    def streams(self):
        """Stream names set on the link nodes, in creation order."""
        return [entry[3][0] for entry in self.log
                if entry[0] == "set" and entry[2] == "setStreamName"]


# Device, queues and calibration.

class DataQueue:
    def __init__(self, name):
        self.name = name
        self.messages = []
        self.sent = []

    def push(self, *messages):
        self.messages.extend(messages)

    def has(self):
        return bool(self.messages)

    def get(self):
        if not self.messages:
            raise RuntimeError("stand-in queue " + self.name + " is empty")
        return self.messages.pop(0)

    def send(self, message):
        # The plugin reuses one control object: keep what it said at the time.
        self.sent.append(getattr(message, "exposure", message))


class CalibrationHandler:
    """Fake factory calibration.

    Intrinsics scale with the requested size from a 640 x 400 reference;
    extrinsics are given in centimetres as by the device.
    """

    EXTRINSICS = {
        ("CAM_B", "CAM_C"): [[1, 0, 0, -7.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
        ("CAM_A", "CAM_B"): [[0, -1, 0, 3.75], [1, 0, 0, 0.5], [0, 0, 1, 0], [0, 0, 0, 1]],
        ("CAM_A", "CAM_C"): [[0, -1, 0, -3.75], [1, 0, 0, 0.5], [0, 0, 1, 0], [0, 0, 0, 1]],
        ("CAM_D", "CAM_E"): [[-1, 0, 0, 10], [0, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
    }

    def __init__(self, boardName="OAK-D", distortion=None, extrinsics=None,
                 leftRectification=None, rightRectification=None):
        self.boardName = boardName
        self.distortion = distortion or {}
        self.extrinsics = dict(self.EXTRINSICS)
        self.extrinsics.update(extrinsics or {})
        self.leftRectification = leftRectification or [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        self.rightRectification = rightRectification or [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        self.calls = []

    def eepromToJson(self):
        return {"boardName": self.boardName, "version": 7}

    def getCameraIntrinsics(self, socket, width=-1, height=-1):
        _check_call("getCameraIntrinsics", (CameraBoardSocket, INT, INT), (socket, width, height))
        self.calls.append(("getCameraIntrinsics", socket, width, height))
        sx = width / 640
        sy = height / 400
        base = 400 + 8 * socket.value
        return [[base * sx, 0.0, (319.5 + socket.value) * sx],
                [0.0, (base + 2) * sy, (199.25 - socket.value) * sy],
                [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        _check_call("getDistortionCoefficients", (CameraBoardSocket,), (socket,))
        self.calls.append(("getDistortionCoefficients", socket))
        if socket.name in self.distortion:
            return list(self.distortion[socket.name])
        return [0.125 * (socket.value + 1), -0.0625] + [0.0] * 12

    def getCameraExtrinsics(self, source, target):
        _check_call("getCameraExtrinsics", (CameraBoardSocket, CameraBoardSocket), (source, target))
        self.calls.append(("getCameraExtrinsics", source, target))
        key = (source.name, target.name)
        if key not in self.extrinsics:
            raise RuntimeError("no extrinsics from " + source.name + " to " + target.name)
        return [list(row) for row in self.extrinsics[key]]

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self.leftRectification]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self.rightRectification]


class Device:
    def __init__(self, pipeline=None, usbSpeed=UsbSpeed.SUPER, calibration=None,
                 connectedCameras=(CameraBoardSocket.CAM_A, CameraBoardSocket.CAM_B,
                                   CameraBoardSocket.CAM_C)):
        self.pipeline = pipeline
        self.usbSpeed = usbSpeed
        self.calibration = calibration or CalibrationHandler()
        self.connectedCameras = list(connectedCameras)
        self.queues = {}
        self.opened = []

    def queue(self, name):
        if name not in self.queues:
            self.queues[name] = DataQueue(name)
        return self.queues[name]

    def getOutputQueue(self, *args):
        _check_call("getOutputQueue", (STR, INT, BOOL), args, optional=2)
        name, maxSize, blocking = (list(args) + [4, True][len(args) - 1:])[:3]
        self.opened.append(("output", name, maxSize, blocking))
        return self.queue(name)

    def getInputQueue(self, *args):
        _check_call("getInputQueue", (STR, INT, BOOL), args, optional=2)
        name = args[0]
        self.opened.append(("input", name))
        return self.queue(name)

    def readCalibration(self):
        return self.calibration

    def getConnectedCameras(self):
        return list(self.connectedCameras)

    def getUsbSpeed(self):
        return self.usbSpeed
