"""A calibration run from Python: a rendered AprilGrid video calibrates end
to end, the written calibration.json loads in a VIO session, and the report
has its members."""

import argparse
import json
import os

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


def test_calibration_loads_in_a_vio_session(calibrated, tmp_path):
    _, _, _, output, _ = calibrated
    folder = str(tmp_path / "recording")
    testing.writeSizedRecording(folder, 10, WIDTH, HEIGHT)
    with open(output) as f:
        written = f.read()
    with open(os.path.join(folder, "calibration.json"), "w") as f:
        f.write(written)
    replay = tervalo.Replay(folder)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()


def test_orderly_stops_and_refusals(tmp_path, capfd):
    missing = str(tmp_path / "nothing")
    assert calibration.run(parse(missing)) == ""
    assert "No such folder: " + missing in capfd.readouterr().err
    # A model calibration.json cannot hold is refused before any work.
    video = str(tmp_path / "grid.mkv")
    testing.writeAprilGridVideo(video, 1, 160, 120)
    with pytest.raises(RuntimeError, match="Camera model conversion not supported: ds"):
        calibration.run(parse(video, "--cam_model", "ds"))
