"""The tervalo package: names, registration, value types, cameras, outputs,
bitmaps and frames."""

import importlib
import json
import sys

import numpy as np
import pytest

import tervalo
import tervalo_native
import tervalo_testing as testing


def test_names_follow_the_package():
    assert tervalo_native.__name__ == "tervalo_native"
    assert tervalo.Vector3d.__module__ == "tervalo"
    assert tervalo.VioOutput.__module__ == "tervalo"
    assert tervalo.mapping.MapperOutput.__module__ == "tervalo.mapping"
    for name in ("mapping", "depthai", "calibration"):
        assert sys.modules["tervalo." + name] is getattr(tervalo_native, name)
        assert getattr(tervalo, name) is getattr(tervalo_native, name)
    assert importlib.import_module("tervalo.mapping") is tervalo.mapping
    # Containers live on the top level; enumeration values are not exported.
    assert tervalo.StringVector is tervalo_native.StringVector
    assert tervalo.StringStringMap is tervalo_native.StringStringMap
    assert not hasattr(tervalo.depthai, "StringVector")
    assert not hasattr(tervalo_native, "INIT")
    assert not hasattr(tervalo_native, "__version__")


def test_enumerations():
    cases = [
        (tervalo.TrackingStatus, {"INIT": 0, "TRACKING": 1, "LOST_TRACKING": 2}),
        (tervalo.GnssVioOutputStatus, {"VIO": 0, "GNSS": 1, "VPS": 2}),
        (tervalo.ColorFormat, {"NONE": 0, "GRAY": 1, "RGB": 2, "RGBA": 3, "GRAY16": 7}),
    ]
    for enumeration, members in cases:
        assert {k: int(v) for k, v in enumeration.__members__.items()} == members
        for name, value in members.items():
            assert enumeration(value) == getattr(enumeration, name)
    assert tervalo.TrackingStatus(1) == tervalo.TrackingStatus.TRACKING
    assert tervalo.TrackingStatus.INIT != tervalo.GnssVioOutputStatus.VIO
    assert tervalo.TrackingStatus.INIT != 0
    assert tervalo.ColorFormat(5).name == "???"


@pytest.mark.parametrize("name", ["Quaternion", "Pose", "CameraPose", "VioOutput",
                                  "GnssVioOutput", "Bitmap", "Frame"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="tervalo." + name + ": No constructor defined!"):
        getattr(tervalo, name)()


def test_containers():
    v = tervalo.StringVector(["a", "b"])
    assert list(v) == ["a", "b"]
    m = tervalo.StringStringMap({"k": "v"})
    assert dict(m.items()) == {"k": "v"}
    points = tervalo.FeaturePointVector([tervalo.FeaturePoint(), tervalo.FeaturePoint()])
    assert len(points) == 2 and points
    assert not tervalo.FeaturePointVector()


def test_vectors_and_coordinates():
    v = tervalo.Vector3d()
    assert (v.x, v.y, v.z) == (0.0, 0.0, 0.0)
    v = tervalo.Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
    assert tervalo.Vector3d(0.1, 0, 0).x == 0.1
    assert tervalo.Vector3f(0.1, 0, 0).x == float(np.float32(0.1))
    p = tervalo.PixelCoordinates(0.1, 2)
    assert (p.x, p.y) == (float(np.float32(0.1)), 2.0)
    v.y = np.float64(4.5)
    assert v.y == 4.5
    for bad in ("1", None):
        with pytest.raises(TypeError):
            v.x = bad
    assert v.x == 1.0
    w = tervalo.WgsCoordinates()
    assert (w.latitude, w.longitude, w.altitude) == (0.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        tervalo.Vector3d(1, 2)


def test_pose_matrices_and_copies():
    pose = tervalo.Pose.fromMatrix(2.5, np.eye(4))
    assert pose.time == 2.5
    assert (pose.position.x, pose.position.y, pose.position.z) == (0, 0, 0)
    q = pose.orientation
    assert abs(q.w) == 1.0 and (q.x, q.y, q.z) == (0, 0, 0)
    a, b = pose.asMatrix(), pose.asMatrix()
    assert a.dtype == np.float64 and a.shape == (4, 4) and a.flags["C_CONTIGUOUS"]
    assert a.flags["OWNDATA"] and np.array_equal(a, np.eye(4))
    a[0, 3] = 9.0
    assert b[0, 3] == 0.0 and pose.asMatrix()[0, 3] == 0.0

    m = [[0, -1, 0, 1], [1, 0, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]]
    rotated = tervalo.Pose.fromMatrix(1.0, m)
    assert np.allclose(rotated.asMatrix(), m)
    with pytest.raises(TypeError):
        tervalo.Pose.fromMatrix(0.0, [[1, 0, 0], [0, 1, 0], [0, 0, 1]])

    # position and orientation are copies: only whole assignment changes the pose.
    pose.position.x = 5.0
    assert pose.position.x == 0.0
    v = pose.position
    v.x = 5.0
    pose.position = v
    assert pose.position.x == 5.0
    o = rotated.orientation
    pose.orientation = o
    assert pose.orientation.z == o.z
    with pytest.raises(TypeError):
        pose.position = (1, 2, 3)


def test_camera():
    camera = tervalo.Camera([[500, 7, 320], [0, 510, 240], [0, 0, 1]], 640, 480)
    k = camera.getIntrinsicMatrix()
    assert k.dtype == np.float64 and k.shape == (3, 3)
    assert np.array_equal(k, [[500, 0, 320], [0, 510, 240], [0, 0, 1]])
    camera = tervalo.Camera(np.array([[500.0, 0, 320], [0, 510, 240], [0, 0, 1]]), 640, 480)
    projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert projection.shape == (4, 4) and projection.dtype == np.float64
    # The clip distances pass through single precision.
    assert np.array_equal(projection, camera.getProjectionMatrixOpenGL(0.10000000149011612, 100))
    with pytest.raises(TypeError):
        tervalo.Camera([[500, 0, 320], [0, 510, 240], [0, 0, 1]], 640.0, 480)
    with pytest.raises(TypeError):
        tervalo.Camera([[500, 0], [0, 510]], 640, 480)

    ray = camera.pixelToRay(tervalo.PixelCoordinates(370, 240))
    assert isinstance(ray, tervalo.Vector3d)
    assert ray.x / ray.z == pytest.approx(0.1) and ray.y == pytest.approx(0)
    pixel = camera.rayToPixel(tervalo.Vector3d(0.1, 0, 1))
    assert (pixel.x, pixel.y) == (pytest.approx(370), pytest.approx(240))
    outside = camera.rayToPixel(tervalo.Vector3d(10, 0, 1))
    assert outside.x > 640
    assert camera.rayToPixel(tervalo.Vector3d(0, 0, -1)) is None


def test_camera_pose_of_output():
    output = testing.makeOutput(2, False)
    cp = output.getCameraPose(1)
    assert np.array_equal(cp.getCameraToWorldMatrix(), cp.pose.asMatrix())
    assert np.allclose(cp.getWorldToCameraMatrix() @ cp.getCameraToWorldMatrix(), np.eye(4))
    position = cp.getPosition()
    assert (position.x, position.y, position.z) == (
        cp.pose.position.x, cp.pose.position.y, cp.pose.position.z)
    # Camera 1 sits 10 cm along the output's x axis, which the yaw turns to world y.
    assert (position.x, position.y) == (pytest.approx(1.0), pytest.approx(2.1))

    origin, direction = cp.pixelToWorld(tervalo.PixelCoordinates(32, 24))
    assert (origin.x, origin.y, origin.z) == (position.x, position.y, position.z)
    point = tervalo.Vector3d(origin.x + 2 * direction.x, origin.y + 2 * direction.y,
                             origin.z + 2 * direction.z)
    pixel = cp.worldToPixel(point)
    assert (pixel.x, pixel.y) == (pytest.approx(32), pytest.approx(24))

    cp.velocity.x = 100.0
    assert cp.velocity.x != 100.0
    v = tervalo.Vector3d(1, 2, 3)
    cp.velocity = v
    assert cp.velocity.z == 3.0

    # The camera model is shared and outlives the output and the camera pose.
    camera = cp.camera
    del cp, output
    assert camera.getIntrinsicMatrix()[0, 0] == 100.0


def test_camera_pose_without_camera():
    cp = testing.makeCameraPoseWithoutCamera()
    assert cp.camera is None
    assert cp.pixelToWorld(tervalo.PixelCoordinates(1, 1)) is None
    assert cp.worldToPixel(tervalo.Vector3d(0, 0, 10)) is None
    assert cp.getPosition().z == 3.0


def test_vio_output():
    output = testing.makeOutput(2, False)
    assert output.status == tervalo.TrackingStatus.TRACKING
    assert output.tag == 7
    assert output.globalPose is None
    assert output.pose.time == 1.5
    for name, diagonal in (("positionCovariance", 0.01), ("velocityCovariance", 0.001)):
        matrix = getattr(output, name)
        assert matrix.dtype == np.float64 and matrix.shape == (3, 3)
        assert np.allclose(np.diag(matrix), [diagonal, 2 * diagonal, 3 * diagonal])
    assert output.positionCovariance[0, 1] == 0.002

    velocity = output.velocity
    velocity.x = 42.0
    assert output.velocity.x == 0.5
    assert output.angularVelocity.z == 0.1

    first, second = output.poseTrail, output.poseTrail
    assert first is not second and len(first) == 2
    assert [p.time for p in first] == [1.5, 1.4] and first[1].position.x == 0.9
    # Trail poses are views that keep the output alive.
    trail = output.poseTrail
    del output, first, second
    assert trail[1].time == 1.4

    output = testing.makeOutput(2, False)
    for index in (2, -1):
        with pytest.raises(IndexError, match="invalid vector subscript"):
            output.getCameraPose(index)
    with pytest.raises(TypeError):
        output.getCameraPose(0.0)

    data = json.loads(output.asJson())
    assert data["time"] == 1.5 and data["status"] == "TRACKING"
    assert data["position"] == {"x": 1.0, "y": 2.0, "z": 3.0}
    assert "globalPose" not in data


def test_gnss_output():
    output = testing.makeOutput(1, True)
    global_pose = output.globalPose
    assert isinstance(global_pose, tervalo.GnssVioOutput)
    assert global_pose.status == tervalo.GnssVioOutputStatus.GNSS
    assert global_pose.coordinates.latitude == 60.17
    covariance = global_pose.enuPositionCovariance
    assert isinstance(covariance, list) and covariance[0] == [4.0, 0.0, 0.0]
    assert isinstance(global_pose.velocityCovariance, list)
    assert "globalPose" in json.loads(output.asJson())
    del output
    assert global_pose.coordinates.longitude == 24.94


def test_feature_point():
    point = tervalo.FeaturePoint()
    assert point.id == 0
    assert (point.pixelCoordinates.x, point.position.z) == (0.0, 0.0)
    with pytest.raises(AttributeError):
        point.id = 3


def pixels(shape, dtype):
    return (np.arange(np.prod(shape)) % 251).astype(dtype).reshape(shape)


@pytest.mark.parametrize("format,shape,dtype", [
    (tervalo.ColorFormat.GRAY, (3, 5), np.uint8),
    (tervalo.ColorFormat.RGB, (3, 5, 3), np.uint8),
    (tervalo.ColorFormat.RGBA, (3, 5, 4), np.uint8),
    (tervalo.ColorFormat.GRAY16, (3, 5), np.uint16),
])
def test_bitmap_to_array(format, shape, dtype):
    expected = pixels(shape, dtype)
    if dtype == np.uint16:
        expected = expected * 257
    bitmap = testing.makeBitmap(5, 3, int(format), expected.tobytes())
    assert (bitmap.getWidth(), bitmap.getHeight()) == (5, 3)
    assert bitmap.getColorFormat() == format
    array = bitmap.toArray()
    assert array.dtype == dtype and array.shape == shape
    assert np.array_equal(array, expected)
    # A copy: writing into it changes neither the bitmap nor another copy.
    array[...] = 0
    assert np.array_equal(bitmap.toArray(), expected)


def test_bitmap_rows_with_padding():
    bitmap = testing.makePaddedGrayBitmap(7, 4, 5)
    assert np.array_equal(bitmap.toArray(), pixels((4, 7), np.uint8))


def test_bitmap_failures(capfd):
    gray_float = 8
    bitmap = testing.makeBitmap(2, 2, gray_float, bytes(16))
    assert bitmap.getColorFormat().name == "???"
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == "Tervalo Unsupported color format: 8"
    assert "Tervalo ERROR: Unsupported color format: 8\n" in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="Tervalo error: x:"):
        testing.makeEmptyBitmap().toArray()


def test_frame():
    output = testing.makeOutput(2, False)
    image = testing.makeBitmap(2, 1, int(tervalo.ColorFormat.GRAY), bytes([1, 2]))
    frame = testing.makeFrame(1, output, image)
    assert frame.index == 1
    assert np.array_equal(frame.image.toArray(), [[1, 2]])
    assert np.array_equal(frame.cameraPose.getCameraToWorldMatrix(),
                          output.getCameraPose(1).getCameraToWorldMatrix())
    # The camera pose is a view that keeps the frame alive.
    camera_pose = frame.cameraPose
    del frame
    assert camera_pose.camera is not None
    assert testing.makeFrame(0, output, None).image is None
