"""The calibration submodule's arguments: argparse definitions, conversion
from the parsed namespace and the Args record."""

import argparse
import types

import pytest

import tervalo

calibration = tervalo.calibration


def parse(*words):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    return calibration.convert_args(parser.parse_args(list(words)))


def test_defaults():
    args = parse("recording")
    assert isinstance(args, calibration.Args)
    assert args.dataset_path == "recording"
    assert args.cam_model == "pinhole-radtan8"
    assert args.pattern_type == "aprilgrid-6x6"
    assert args.tag_size == -1.0
    assert args.shift_frame_timestamps_seconds == 0.0
    assert args.output == "" and args.report_path == ""
    assert not args.opt_cam_time_offset and not args.visual_only and not args.use_base_calibration


def test_flags_and_conversions():
    args = parse("data.mp4", "--visual_only", "--cam_model", "kb4,ds", "--tag_size", "0.0175",
                 "--shift_frame_timestamps_seconds", "-0.25", "--report_path", "r.json",
                 "--opt_cam_time_offset", "--pattern_type", "checkerboard-9x6")
    assert args.visual_only and args.opt_cam_time_offset and not args.use_base_calibration
    assert args.cam_model == "kb4,ds"
    assert args.pattern_type == "checkerboard-9x6"
    # Held in single precision.
    assert args.tag_size != 0.0175
    assert args.tag_size == pytest.approx(0.0175, rel=1e-7)
    assert args.shift_frame_timestamps_seconds == -0.25
    assert args.report_path == "r.json"
    # Attributes are read-write.
    args.tag_size = 2
    args.output = "out/calibration.json"
    assert args.tag_size == 2.0 and args.output == "out/calibration.json"


def test_argument_definitions():
    calls = []

    class Recorder:
        def add_argument(self, *flags, **keywords):
            calls.append((flags, keywords))

    calibration.define_args(Recorder())
    assert [c[0] for c in calls] == [
        ("dataset_path",), ("--cam_model",), ("--pattern_type",), ("--tag_size",), ("--output",),
        ("--opt_cam_time_offset",), ("--visual_only",), ("--use_base_calibration",),
        ("--shift_frame_timestamps_seconds",), ("--report_path",)]
    keywords = dict((c[0][0], c[1]) for c in calls)
    assert keywords["dataset_path"] == {"help": "Path to dataset", "default": "", "type": str}
    assert keywords["--tag_size"] == {"help": "Calibration pattern 'tag' size (meters)",
                                      "default": -1.0, "type": float}
    assert keywords["--visual_only"] == {"help": "Do not calibrate IMU-to-camera extrinsics",
                                         "default": False, "action": "store_true"}
    assert keywords["--shift_frame_timestamps_seconds"]["type"] is float
    assert keywords["--cam_model"]["help"].endswith(
        "eucm, ds.Can be a comma-separated list for multi-cam calibration with different models.")
    # The help texts are the attributes' documentation.
    for flag, options in keywords.items():
        assert getattr(calibration.Args, flag.lstrip("-")).__doc__ == options["help"]


def test_errors():
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    with pytest.raises(SystemExit):
        parser.parse_args([])
    with pytest.raises(SystemExit):
        parser.parse_args(["x", "--visual_only", "yes"])
    # A second definition clashes inside argparse.
    twice = argparse.ArgumentParser()
    calibration.define_args(twice)
    with pytest.raises(argparse.ArgumentError):
        calibration.define_args(twice)
    with pytest.raises(TypeError):
        calibration.Args()
    namespace = parser.parse_args(["x"])
    del namespace.report_path
    with pytest.raises(AttributeError):
        calibration.convert_args(namespace)
    bad = types.SimpleNamespace(**vars(parser.parse_args(["x"])))
    bad.tag_size = "big"
    with pytest.raises(RuntimeError):
        calibration.convert_args(bad)
