"""A calibration run from Python: a rendered AprilGrid video calibrates end
to end, the report has its members, a recorder-made recording with IMU
calibrates camera and IMU, and the written calibration.json drives a
tracking VIO session."""

import argparse
import json
import math
import os
import shutil

import pytest

import tervalo
import tervalo_testing as testing

calibration = tervalo.calibration

WIDTH, HEIGHT = 640, 480


def parse(*words):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    return calibration.convert_args(parser.parse_args(list(words)))


@pytest.fixture(scope="module")
def calibrated(tmp_path_factory):
    folder = tmp_path_factory.mktemp("calibration")
    video = str(folder / "grid.mkv")
    truth = testing.writeAprilGridVideo(video, 24, WIDTH, HEIGHT)
    output = str(folder / "calibration.json")
    report = str(folder / "report.json")
    args = parse(video, "--tag_size", "0.04", "--output", output, "--report_path", report)
    text = calibration.run(args)
    return args, truth, json.loads(text), output, report


def test_run_calibrates_a_video(calibrated, capfd):
    args, truth, result, output, _ = calibrated
    # A single video is visual-only, and the caller sees it.
    assert args.visual_only
    assert list(result) == ["calibration", "report"]
    cameras = result["calibration"]["cameras"]
    assert len(cameras) == 1
    camera = cameras[0]
    assert camera["model"] == "brown-conrady"
    assert len(camera["distortionCoefficients"]) == 8
    assert (camera["imageWidth"], camera["imageHeight"]) == (WIDTH, HEIGHT)
    fx, fy, cx, cy = truth
    assert camera["focalLengthX"] == pytest.approx(fx, rel=0.01)
    assert camera["focalLengthY"] == pytest.approx(fy, rel=0.01)
    assert camera["principalPointX"] == pytest.approx(cx, abs=3)
    assert camera["principalPointY"] == pytest.approx(cy, abs=3)
    assert "accelerometer" not in result["calibration"]
    with open(output) as f:
        assert json.load(f) == result["calibration"]


def test_report_members(calibrated):
    _, _, result, _, report_path = calibrated
    report = result["report"]
    assert set(report) == {"cam_model", "cameras", "data", "dataset_path", "date"}
    assert set(report["cameras"][0]) == {"dfov_deg", "hfov_deg", "vfov_deg"}
    assert 40 < report["cameras"][0]["hfov_deg"] < 90
    assert len(report["data"]) >= 20
    detection = report["data"][0]
    assert set(detection) == {"time", "frame_ind", "camera_ind", "corner_ids", "detected_px",
                              "detected_py", "reprojected_cam_px", "reprojected_cam_py",
                              "error_cam"}
    errors = [e for d in report["data"] for e in d["error_cam"]]
    assert sum(errors) / len(errors) < 0.5
    with open(report_path) as f:
        text = f.read()
    assert text.startswith("{\n    \"") and text.endswith("}\n")
    assert json.loads(text)["data"] == report["data"]


@pytest.fixture(scope="module")
def calibrated_with_imu(tmp_path_factory):
    """A camera-IMU run on a recorder-made recording of a sweep in front of
    an AprilGrid (raw data.bin, 200 Hz IMU)."""
    folder = tmp_path_factory.mktemp("imu")
    recording = str(folder / "recording")
    truth = testing.writeAprilGridRecording(recording, 3.0)
    output = str(folder / "calibration.json")
    args = parse(recording, "--tag_size", "0.04", "--cam_model", "pinhole", "--output", output)
    result = json.loads(calibration.run(args))
    return args, truth, result, recording, output


def rotation_angle_degrees(a, b):
    """The angle of the rotation between the rotation blocks of two 4x4 row lists."""
    trace = sum(a[i][k] * b[i][k] for i in range(3) for k in range(3))
    return math.degrees(math.acos(max(-1.0, min(1.0, (trace - 1.0) / 2.0))))


def test_camera_imu_run_on_a_recording(calibrated_with_imu):
    args, truth, result, _, output = calibrated_with_imu
    assert not args.visual_only
    calibrated = result["calibration"]
    camera = calibrated["cameras"][0]
    assert camera["model"] == "pinhole"
    fx, fy, cx, cy = truth["intrinsics"]
    assert camera["focalLengthX"] == pytest.approx(fx, rel=0.01)
    assert camera["focalLengthY"] == pytest.approx(fy, rel=0.01)
    assert camera["principalPointX"] == pytest.approx(cx, abs=3)
    assert camera["principalPointY"] == pytest.approx(cy, abs=3)
    # The IMU's rotation and position against the camera; the biases of a
    # noise-free IMU stay near zero.
    imu_to_camera = camera["imuToCamera"]
    assert rotation_angle_degrees(imu_to_camera, truth["imuToCamera"]) < 0.2
    for i in range(3):
        assert imu_to_camera[i][3] == pytest.approx(truth["imuToCamera"][i][3], abs=0.005)
    assert all(abs(b) < 0.03 for b in calibrated["accelerometer"]["additiveBias"])
    assert all(abs(b) < 0.001 for b in calibrated["gyroscope"]["additiveBias"])
    # Every detection carries both phases' reprojections.
    detections = result["report"]["data"]
    assert len(detections) >= 30
    assert all("error_cam_imu" in d for d in detections)
    with open(output) as f:
        assert json.load(f) == calibrated


def test_calibration_loads_in_a_vio_session(calibrated_with_imu, tmp_path):
    """The written calibration.json, in place of the recording's own, drives
    a replay of the recording that tracks, with the calibrated camera."""
    _, _, result, recording, output = calibrated_with_imu
    folder = str(tmp_path / "replayed")
    shutil.copytree(recording, folder)
    shutil.copyfile(output, os.path.join(folder, "calibration.json"))
    replay = tervalo.Replay(folder)
    replay.setPlaybackSpeed(-1.0)
    outputs = []
    replay.setOutputCallback(outputs.append)
    replay.runReplay()
    replay.close()
    tracking = [o for o in outputs if o.status == tervalo.TrackingStatus.TRACKING]
    assert len(tracking) >= 10
    calibrated = result["calibration"]["cameras"][0]
    intrinsic = tracking[-1].getCameraPose(0).camera.getIntrinsicMatrix()
    assert intrinsic[0][0] == pytest.approx(calibrated["focalLengthX"])
    # The sweep stays within a few centimetres of where it starts.
    first, last = tracking[0].pose.position, tracking[-1].pose.position
    assert math.dist((first.x, first.y, first.z), (last.x, last.y, last.z)) < 0.2


def test_orderly_stops_and_refusals(tmp_path, capfd):
    missing = str(tmp_path / "nothing")
    assert calibration.run(parse(missing)) == ""
    assert "No such folder: " + missing in capfd.readouterr().err
    # A model calibration.json cannot hold is refused before any work.
    video = str(tmp_path / "grid.mkv")
    testing.writeAprilGridVideo(video, 1, 160, 120)
    with pytest.raises(RuntimeError, match="Camera model conversion not supported: ds"):
        calibration.run(parse(video, "--cam_model", "ds"))
