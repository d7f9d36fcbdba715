"""Replays from Python: construction, callbacks on the replay's threads,
Ctrl-C, closing and dropping a running replay, and the example script."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tervalo
import tervalo_testing as testing

FRAMES = 30  # at 10 Hz: 3 seconds of data
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "replay.py"


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("replay") / "recording")
    testing.writeRecording(folder, FRAMES, True)
    return folder


def wait_for(condition, seconds=20.0):
    """Waits until condition() holds (a busy machine may start replays slowly)."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def answering_replay(folder, speed):
    """A replay whose odometry answers every frame with a TRACKING output."""
    replay = testing.makeAnsweringReplay(folder)
    replay.setPlaybackSpeed(speed)
    return replay


def test_construction(recording, capfd):
    replay = tervalo.Replay(recording)
    replay.setPlaybackSpeed(-1.0)
    assert replay.runReplay() is None
    assert replay.runReplay() is None  # at the end already: returns at once
    replay.close()

    tervalo.Replay(recording, lambda mapper_output: None, {"useStereo": True},
                   False, 5, 10.5).close()
    tervalo.Replay(recording, configuration={b"maxTrackedFeatures": 150}).close()
    # The configuration text reaches the parameter reader.
    with pytest.raises(RuntimeError, match="noSuchSetting"):
        tervalo.Replay(recording, configuration={"noSuchSetting": 1})
    with pytest.raises(RuntimeError, match="Tervalo error: no dataFolder"):
        tervalo.Replay("")


@pytest.mark.parametrize("arguments", [
    {"configuration": {1: 2}},
    {"startTime": "5"},
    {"stopTime": [1.0]},
])
def test_construction_conversion_failures(recording, arguments):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        tervalo.Replay(recording, **arguments)


@pytest.mark.parametrize("configuration", [
    {"useStereo": "true\nnoSuchSetting: 1"},
    {"useStereo\r": "true"},
    {"useStereo": "true\x00"},
    {"useStereo": "true\u2028x: 1"},
    {"useStereo": "tr\x85ue"},
])
def test_configuration_refuses_line_breaks(recording, configuration, capfd):
    with pytest.raises(RuntimeError, match="line break or control character"):
        tervalo.Replay(recording, configuration=configuration)
    assert "Tervalo ERROR: " in capfd.readouterr().err


def test_configuration_value_str_failure_propagates(recording):
    class Unprintable:
        def __str__(self):
            raise ZeroDivisionError("no text")

    with pytest.raises(ZeroDivisionError, match="no text"):
        tervalo.Replay(recording, configuration={"useStereo": Unprintable()})


def test_outputs_reach_callbacks(recording):
    outputs, frame_lists = [], []
    replay = answering_replay(recording, -1.0)
    replay.setOutputCallback(outputs.append)
    replay.setExtendedOutputCallback(lambda output, frames: frame_lists.append((output, frames)))
    replay.runReplay()
    replay.close()

    # The outputs kept after the calls stay valid.
    assert [o.tag for o in outputs] == list(range(FRAMES))
    times = [o.pose.time for o in outputs]
    assert times == sorted(times) and times[-1] == pytest.approx(FRAMES / 10)
    assert all(o.status == tervalo.TrackingStatus.TRACKING for o in outputs)
    assert len(frame_lists) == FRAMES
    # Tag 0 has no frames; later outputs have both stereo images.
    assert frame_lists[0][1] == []
    output, frames = frame_lists[-1]
    assert [f.index for f in frames] == [0, 1]
    for frame in frames:
        image = frame.image.toArray()
        assert image.shape == (48, 64) and image.dtype == np.uint8 and image.std() > 0
        assert frame.cameraPose.pose.time == output.pose.time


def test_raising_callback_does_not_end_replay(recording, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report))
    calls = []

    def failing(output):
        calls.append(output.tag)
        raise ValueError("callback failure %d" % output.tag)

    replay = answering_replay(recording, -1.0)
    replay.setOutputCallback(failing)
    replay.setExtendedOutputCallback(None)  # None is skipped
    replay.runReplay()
    replay.close()
    assert calls == list(range(FRAMES))
    assert len(reported) == FRAMES
    assert all(isinstance(r.exc_value, ValueError) for r in reported)
    assert reported[0].exc_traceback is not None


def test_ctrl_c_interrupts_run_replay(recording):
    outputs = []
    replay = answering_replay(recording, 1.0)
    replay.setOutputCallback(outputs.append)
    # Interrupts once the replay delivers, long before its data ends.
    def interrupt():
        wait_for(lambda: outputs)
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            replay.runReplay()
    finally:
        timer.join()
    replay.close()
    assert 0 < len(outputs) < FRAMES


def test_close_from_another_thread_ends_run_replay(recording):
    replay = answering_replay(recording, 1.0)
    replay.setOutputCallback(lambda output: None)
    timer = threading.Timer(0.3, replay.close)
    start = time.monotonic()
    timer.start()
    replay.runReplay()
    timer.join()
    assert time.monotonic() - start < 2.0


def test_background_replay_close_and_drop(recording, capfd):
    outputs = []
    replay = answering_replay(recording, 1.0)
    replay.setOutputCallback(outputs.append)
    replay.startReplay()
    replay.startReplay()
    assert "Tervalo WARN: Replay thread already exists!" in capfd.readouterr().err
    assert wait_for(lambda: outputs)
    replay.close()
    assert 0 < len(outputs) < FRAMES

    # Dropping the last reference to a running replay closes it without a
    # deadlock against callbacks that wait for the Python lock.
    outputs.clear()
    replay = answering_replay(recording, 1.0)
    replay.setOutputCallback(outputs.append)
    replay.startReplay()
    assert wait_for(lambda: outputs)
    start = time.monotonic()
    del replay
    assert time.monotonic() - start < 2.0
    assert outputs


def test_calls_from_callbacks_and_second_drivers(recording):
    # close() from a callback stops the replay without a deadlock; driving it
    # from a callback raises in the callback, and the replay goes on.
    refused, outputs = [], []
    replay = answering_replay(recording, -1.0)

    def on_output(output):
        outputs.append(output.tag)
        if output.tag == 2:
            for drive in (replay.runReplay, replay.startReplay):
                try:
                    drive()
                except RuntimeError as error:
                    refused.append(str(error))
        if output.tag == 5:
            replay.close()

    replay.setOutputCallback(on_output)
    start = time.monotonic()
    replay.runReplay()
    replay.close()
    assert time.monotonic() - start < 10.0
    assert len(refused) == 2 and all("own callbacks" in e for e in refused)
    assert 5 in outputs and len(outputs) < FRAMES
    summary = replay.getSummary()
    assert summary["ended"] and not summary["failed"]
    assert summary["outputs"] == len(outputs)

    # runReplay beside startReplay raises instead of racing the replay thread.
    replay = answering_replay(recording, 1.0)
    replay.setOutputCallback(lambda output: None)
    replay.startReplay()
    with pytest.raises(RuntimeError, match="own thread"):
        replay.runReplay()
    replay.close()


def python_environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def test_exit_with_running_replay(recording):
    # The interpreter closes replays that still run when it exits.
    script = (
        "import time, tervalo_testing\n"
        "replay = tervalo_testing.makeAnsweringReplay(%r)\n"
        "replay.setPlaybackSpeed(1.0)\n"
        "outputs = []\n"
        "replay.setOutputCallback(outputs.append)\n"
        "replay.startReplay()\n"
        "deadline = time.monotonic() + 2.0\n"
        "while not outputs and time.monotonic() < deadline:\n"
        "    time.sleep(0.01)\n"
        "print(len(outputs))\n" % recording)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=python_environment(), timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 0


def test_example_script(recording):
    environment = python_environment()
    result = subprocess.run([sys.executable, str(EXAMPLE), recording, "--speed", "-1",
                             "-p", "useStereo=true"],
                            capture_output=True, text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    for line in lines:
        assert "time" in json.loads(line)
    assert "%d outputs." % len(lines) in result.stderr


def test_example_script_fails_without_outputs(recording, tmp_path):
    # A recording whose IMU lines are gone delivers nothing: exit 1 with the
    # reason, as tervalo_replay does, and getSummary() says the same.
    folder = tmp_path / "no-imu"
    shutil.copytree(recording, folder)
    data = folder / "data.jsonl"
    data.write_text("".join(line for line in data.read_text().splitlines(True)
                            if '"sensor"' not in line))
    result = subprocess.run([sys.executable, str(EXAMPLE), str(folder), "--speed", "-1",
                             "-p", "useStereo=true"],
                            capture_output=True, text=True, env=python_environment(), timeout=60)
    assert result.returncode == 1, result.stderr
    assert "0 outputs." in result.stderr
    assert "no IMU samples reached the session" in result.stderr

    replay = tervalo.Replay(str(folder), configuration={"useStereo": True})
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    summary = replay.getSummary()
    assert summary["ended"] and not summary["failed"]
    assert summary["outputs"] == 0 and summary["imuSamplesFed"] == 0 and summary["framesFed"] > 0
    assert "no IMU samples reached the session" in summary["problem"]
