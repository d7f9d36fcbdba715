"""The calibration program tervalo_calibrate, run as a user runs it: its
help, a camera-only calibration of a recording folder end to end, and the
refusals that come before any work."""

import json
import os
import subprocess
import sys

import pytest

import tervalo
import tervalo_testing as testing

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(tervalo.__file__)), "tervalo_calibrate")


def run(*words):
    return subprocess.run([PROGRAM, *words], capture_output=True, text=True, timeout=240)


@pytest.fixture(scope="module")
def recording_without_imu(tmp_path_factory):
    """A recorder-made recording with PNG frames and no IMU samples."""
    folder = str(tmp_path_factory.mktemp("command") / "recording")
    truth = testing.writeAprilGridRecording(folder, 2.0, imu=False, pngFrames=True)
    return folder, truth


def test_help():
    for command in ([PROGRAM, "--help"], [sys.executable, "-m", "tervalo.calibrate", "--help"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("usage: tervalo_calibrate")
        for text in ("dataset_path", "--tag_size", "--visual_only", "--output", "--report_path",
                     "data.bin", "calibration.json"):
            assert text in done.stdout


def test_camera_only_run_of_a_recording_folder(recording_without_imu, tmp_path):
    folder, truth = recording_without_imu
    output = str(tmp_path / "calibration.json")
    report = str(tmp_path / "report.json")
    done = run(folder, "--visual_only", "--tag_size", "0.04", "--cam_model", "pinhole",
               "--output", output, "--report_path", report)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Calibration written to: " + output in done.stdout
    assert "pinhole model" not in done.stdout
    with open(output) as f:
        written = json.load(f)
    assert "accelerometer" not in written
    camera = written["cameras"][0]
    assert camera["model"] == "pinhole"
    assert camera["focalLengthX"] == pytest.approx(truth["intrinsics"][0], rel=0.01)
    with open(report) as f:
        assert len(json.load(f)["data"]) >= 20


def test_refusals_before_any_work(recording_without_imu, tmp_path):
    folder, _ = recording_without_imu
    output = str(tmp_path / "calibration.json")
    # A folder without IMU samples, not run visual-only: refused when opened.
    done = run(folder, "--tag_size", "0.04", "--output", output)
    assert done.returncode == 1
    assert "Tervalo ERROR: No IMU data found. Use `--visual_only`." in done.stderr
    assert "Camera calibration phase" not in done.stdout
    assert not os.path.exists(output)

    missing = str(tmp_path / "nothing")
    done = run(missing)
    assert done.returncode == 1
    assert "No such folder: " + missing in done.stderr

    # A folder without any frames names what it looked for.
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "data.jsonl").write_text("")
    done = run(str(empty), "--visual_only")
    assert done.returncode == 1
    assert "looked for data.mkv" in done.stderr and "frames1/00000000.png" in done.stderr
