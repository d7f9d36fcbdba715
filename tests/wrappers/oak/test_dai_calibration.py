"""DepthAI device calibration: the calibration JSON text and the colour
camera data read from the (stand-in) device's factory calibration."""

import json

import numpy as np
import pytest

import depthai as dai
import tervalo
import tervalo_dai_testing as plugin

Configuration = tervalo.depthai.Configuration
UNSET = [[0.0] * 4 for _ in range(4)]
LEFT = [[1, 0, 0], [0, 0.6, -0.8], [0, 0.8, 0.6]]
RIGHT = [[0.6, 0, 0.8], [0, 1, 0], [-0.8, 0, 0.6]]

BW = [[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025], [0, 0, 0, 1]]
SR = [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
DM9095 = [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]
DM = [[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]]

GOLDEN = (
    '{"cameras":[{"focalLengthX":416,"focalLengthY":418,"principalPointX":321.5,'
    '"principalPointY":197.25,"imageWidth":640,"imageHeight":400,"imuToCamera":'
    '[[0,1,0,0.052],[0.6000000238418579,0,0.800000011920929,0.00619720029592514],'
    '[0.800000011920929,0,-0.6000000238418579,0.012429600222468378],[0,0,0,1]],'
    '"model":"pinhole"},{"focalLengthX":416,"focalLengthY":418,"principalPointX":321.5,'
    '"principalPointY":197.25,"imageWidth":640,"imageHeight":400,"imuToCamera":'
    '[[0,0.6000000238418579,-0.800000011920929,-0.01179999951273199],[1,0,0,0.013662],'
    '[0,-0.800000011920929,-0.6000000238418579,0.019899998992681484],[0,0,0,1]],'
    '"model":"pinhole"}],"auxiliary":[{"focalLengthX":1200,"focalLengthY":1085.4000244140625,'
    '"principalPointX":958.5,"principalPointY":537.9749755859375,"imageWidth":1920,'
    '"imageHeight":1080,"rgbToPrimary":[[0,-1,0,0.03749999916180968],'
    '[0.6000000238418579,0,-0.800000011920929,0.0030000000521540615],'
    '[0.800000011920929,0,0.6000000238418579,0.003999999970197676],[0,0,0,1]],'
    '"model":"brown-conrady","distortionCoefficients":[0.125,-0.0625,0,0,0,0,0,0,0,0,0,0,0,0]}]}'
)


def device(boardName="DM9098", **kwargs):
    calibration = dai.CalibrationHandler(
        boardName=boardName, leftRectification=LEFT, rightRectification=RIGHT,
        **{k: v for k, v in kwargs.items() if k in ("distortion", "extrinsics")})
    return dai.Device(calibration=calibration,
                      **{k: v for k, v in kwargs.items() if k == "connectedCameras"})


def read(configuration=None, imuToCameraLeft=UNSET, **kwargs):
    d = device(**kwargs)
    result = plugin.readDeviceCalibration(configuration or Configuration(), imuToCameraLeft, d)
    return result, json.loads(result["json"]), d.calibration


def f32(matrix, scale=1.0):
    """A device matrix as the plugin reads it: single-precision elements,
    the translation scaled by a single-precision factor."""
    m = np.array(matrix, dtype=np.float32).astype(np.float64)
    if m.shape == (3, 3):
        m = np.block([[m, np.zeros((3, 1))], [np.zeros((1, 3)), np.ones((1, 1))]])
    else:
        m[:3, 3] *= float(np.float32(scale))
    return m


def extrinsics(source, target):
    return f32(dai.CalibrationHandler.EXTRINSICS[(source, target)], 0.01)


def test_default_configuration_golden(capfd):
    result, parsed, calibration = read()
    assert result["json"] == GOLDEN
    assert capfd.readouterr().err == ""
    # The matrices, computed independently.
    imu_to_first = np.array(DM, dtype=float)
    first_to_second = extrinsics("CAM_B", "CAM_C")
    cameras = parsed["cameras"]
    np.testing.assert_allclose(cameras[0]["imuToCamera"], f32(LEFT) @ imu_to_first, atol=1e-15)
    np.testing.assert_allclose(cameras[1]["imuToCamera"],
                               f32(RIGHT) @ first_to_second @ imu_to_first, atol=1e-15)
    rgb_to_primary = f32(LEFT) @ extrinsics("CAM_A", "CAM_B")
    np.testing.assert_allclose(result["rgbToPrimary"], rgb_to_primary, atol=1e-15)
    np.testing.assert_allclose(parsed["auxiliary"][0]["rgbToPrimary"], rgb_to_primary,
                               atol=1e-15)
    # Rectified images share the second camera's intrinsics at the tracking size.
    assert calibration.calls.count(("getCameraIntrinsics", dai.CameraBoardSocket.CAM_C,
                                    640, 400)) == 2
    assert result["rgbIntrinsics"] == [[1200.0, 0.0, 958.5],
                                       [0.0, float(np.float32(1085.4)),
                                        float(np.float32(537.975))], [0.0, 0.0, 1.0]]
    assert result["rgbDistortion"] == [0.125, -0.0625] + [0.0] * 12
    assert (result["primarySize"], result["rgbSensorSize"], result["rgbSize"]) == \
        ((640, 400), (1920, 1080), (1920, 1080))
    assert result["depthScale"] == 0.001


def test_numbers_keep_full_precision():
    extrinsic = [[1, 0, 0, -7.123456789], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    _, parsed, _ = read(extrinsics={("CAM_B", "CAM_C"): extrinsic},
                        distortion={"CAM_A": [0.1234567] + [0.0] * 13})
    translation = parsed["cameras"][1]["imuToCamera"][0][3]
    expected = (f32(RIGHT) @ f32(extrinsic, 0.01) @ np.array(DM, dtype=float))[0, 3]
    # Six significant digits would be off by about 1e-7 of the value.
    assert translation == pytest.approx(expected, rel=1e-14, abs=0)
    # Coefficients are single precision: written as the shortest text of that value.
    assert parsed["auxiliary"][0]["distortionCoefficients"][0] == 0.1234567


@pytest.mark.parametrize("board, matrix", [
    ("BW1098", BW), ("BW-DM9095", BW), ("OAK_D_SR", SR), ("xx-OAK-D-SR-PoE", SR),
    ("DM9095", DM9095), ("DM9098", DM), ("OAK-D-S2", DM), ("DMxx", DM),
    ("BC-4", None), ("RAE", None), ("xBC", BW), ("xRAE", BW), ("", BW), ("bw1098", BW),
])
def test_board_names(board, matrix, capfd):
    chosen = plugin.imuToCameraForBoard(board, UNSET)
    assert chosen[3] == [0.0, 0.0, 0.0, 1.0]
    if matrix is not None:
        assert chosen == [[float(v) for v in row] for row in matrix]
    recognised = board not in ("xBC", "xRAE", "", "bw1098")
    warning = ("Tervalo WARN: unrecoginzed OAK board name '" + board + "'\n"
               "you may need to manually set IMU-to-camera extrinsics "
               "(configuration.imuToCameraLeft)\n")
    assert capfd.readouterr().err == ("" if recognised else warning)
    assert plugin.imuToCameraForBoard("BC", UNSET)[0][3] == 0.11777870333665189
    assert plugin.imuToCameraForBoard("RAE2", UNSET)[2][0] == 0.8696087703532873


def test_configured_imu_to_camera_is_used_unchanged(capfd):
    configured = [[1, 0, 0, 0.1], [0, 1, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]]
    assert plugin.imuToCameraForBoard("unknown board", configured) == configured
    nan = [[2.0] * 4 for _ in range(3)] + [[0, 0, 0, float("nan")]]
    assert plugin.imuToCameraForBoard("unknown board", nan)[0] == [2.0] * 4
    _, parsed, _ = read(imuToCameraLeft=configured, boardName="unknown board")
    np.testing.assert_allclose(parsed["cameras"][0]["imuToCamera"],
                               f32(LEFT) @ np.array(configured, dtype=float), atol=1e-15)
    assert capfd.readouterr().err == ""


def test_unrectified_cameras_have_their_own_intrinsics_and_distortion():
    result, parsed, calibration = read(Configuration(forceUnrectified=True))
    first, second = parsed["cameras"]
    assert first["model"] == second["model"] == "brown-conrady"
    assert first["focalLengthX"] == 408 and second["focalLengthX"] == 416
    assert first["distortionCoefficients"] == [0.25, -0.0625] + [0] * 12
    assert second["distortionCoefficients"] == [0.375, -0.0625] + [0] * 12
    np.testing.assert_allclose(first["imuToCamera"], DM, atol=1e-15)
    np.testing.assert_allclose(result["rgbToPrimary"], extrinsics("CAM_A", "CAM_B"), atol=1e-15)


def test_monocular_lists_the_second_socket_first():
    result, parsed, calibration = read(Configuration(useStereo=False))
    first, second = parsed["cameras"]
    # Unrectified: the primary camera (CAM_C) with its own intrinsics.
    assert first["focalLengthX"] == 416 and second["focalLengthX"] == 408
    np.testing.assert_allclose(first["imuToCamera"], extrinsics("CAM_B", "CAM_C") @ DM,
                               atol=1e-15)
    assert ("getCameraExtrinsics", dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_C) \
        in calibration.calls
    np.testing.assert_allclose(result["rgbToPrimary"], extrinsics("CAM_A", "CAM_C"), atol=1e-15)


def test_color_camera_first():
    result, parsed, calibration = read(Configuration(useColor=True, useStereo=False))
    assert set(parsed) == {"cameras"}
    color, primary = parsed["cameras"]
    assert (color["imageWidth"], color["imageHeight"]) == (640, 360)
    assert color["model"] == "brown-conrady" and len(color["distortionCoefficients"]) == 14
    assert color["focalLengthX"] == 400
    p = extrinsics("CAM_A", "CAM_C")
    inverse = np.eye(4)
    inverse[:3, :3] = p[:3, :3].T
    inverse[:3, 3] = -p[:3, :3].T @ p[:3, 3]
    primary_matrix = extrinsics("CAM_B", "CAM_C") @ DM
    np.testing.assert_allclose(color["imuToCamera"], inverse @ primary_matrix, atol=1e-15)
    np.testing.assert_allclose(primary["imuToCamera"], primary_matrix, atol=1e-15)
    assert result["rgbToPrimary"] == np.eye(4).tolist()
    assert result["rgbSize"] == (640, 360) and result["rgbSensorSize"] == (1920, 1080)


def test_distortion_coefficient_counts(capfd):
    _, parsed, _ = read(distortion={"CAM_A": [0.5] * 5})
    assert parsed["auxiliary"][0]["distortionCoefficients"] == [0.5] * 5 + [0] * 9
    assert capfd.readouterr().err == \
        "Tervalo WARN: Expected 14 distortion coefficients, but got 5. Appending 0s...\n"
    _, parsed, _ = read(Configuration(forceUnrectified=True),
                        distortion={"CAM_B": [0.5] * 16, "CAM_C": [0.25] * 5})
    assert parsed["cameras"][0]["distortionCoefficients"] == [0.5] * 14
    assert capfd.readouterr().err == (
        "Tervalo WARN: Expected 14 distortion coefficients, but got 16. Tracking quality is "
        "impaired!\n"
        "Tervalo WARN: Expected 14 distortion coefficients, but got 5. Appending 0s...\n")


def test_imu_to_gnss_ends_the_text():
    c = Configuration()
    c.imuToGnss = tervalo.Vector3d(0.1, 0, -0.2)
    result, parsed, _ = read(c)
    assert result["json"].endswith('"imuToGnss":[0.1,0,-0.2]}')


def test_device_without_color_camera(capfd):
    result, parsed, calibration = read(
        connectedCameras=(dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C))
    assert capfd.readouterr().err == (
        "Tervalo WARN: Setting color->primary calibration to identity matrix!\n"
        "Tervalo WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n")
    auxiliary = parsed["auxiliary"][0]
    assert (auxiliary["focalLengthX"], auxiliary["principalPointX"]) == (1, 0)
    assert auxiliary["distortionCoefficients"] == [0] * 14
    np.testing.assert_allclose(auxiliary["rgbToPrimary"], f32(LEFT), atol=1e-15)
    assert result["rgbIntrinsics"] == np.eye(3).tolist() and result["rgbDistortion"] == []
    assert not any(call[0] == "getDistortionCoefficients" for call in calibration.calls)


def test_rae_sockets(capfd):
    c = Configuration()
    c.internalParameters = {"isRae": "true", "useRaeBackCameras": "true"}
    result, parsed, calibration = read(c)
    assert ("getCameraExtrinsics", dai.CameraBoardSocket.CAM_D, dai.CameraBoardSocket.CAM_E) \
        in calibration.calls
    assert ("getCameraIntrinsics", dai.CameraBoardSocket.CAM_E, 640, 400) in calibration.calls
    # A RAE has no usable colour camera; its colour sensor runs at 720p.
    assert result["rgbSensorSize"] == (1280, 720)
    assert "Setting color->primary calibration to identity matrix!" in capfd.readouterr().err


def test_device_errors_propagate():
    handler = dai.CalibrationHandler()
    del handler.extrinsics[("CAM_B", "CAM_C")]
    with pytest.raises(RuntimeError, match="no extrinsics from CAM_B to CAM_C"):
        plugin.readDeviceCalibration(Configuration(), UNSET, dai.Device(calibration=handler))
    handler = dai.CalibrationHandler(extrinsics={("CAM_B", "CAM_C"): [["x"] * 4] * 4})
    with pytest.raises(RuntimeError):
        plugin.readDeviceCalibration(Configuration(), UNSET, dai.Device(calibration=handler))
