"""tervalo_calibrate: calibrate cameras, or cameras and their IMU, from a
recording folder or a single video, without writing Python.

    tervalo_calibrate RECORDING --tag_size 0.04 --output calibration.json
    /usr/bin/python3 -m tervalo.calibrate RECORDING --visual_only ...
"""

import argparse
import sys

from tervalo_native import calibration

DESCRIPTION = """\
Calibrates the cameras (intrinsics and camera-to-camera extrinsics) of a
recording folder or a video file showing a calibration target, and, unless
--visual_only is given or the input is a single video, the IMU-to-camera
extrinsics and IMU biases from the folder's IMU samples. A recording folder
holds data.jsonl and per camera data.mkv (or .mp4, .mov, .avi, .ts), raw
data.bin with its data.bin.json sidecar, or a PNG folder frames1/,
frames2/, ... (the forms the replay reads)."""

EPILOG = """\
The result is written to --output as calibration.json (printed on standard
output when --output is not given), and the per-detection report to
--report_path. Exit status: 0 after a calibration, 1 when none was made."""


def make_parser():
    parser = argparse.ArgumentParser(
        prog="tervalo_calibrate", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    calibration.define_args(parser)
    return parser


def main(argv=None):
    args = calibration.convert_args(make_parser().parse_args(argv))
    try:
        result = calibration.run(args)
    except RuntimeError as error:
        # The tool's own errors ("Tervalo " + message) are already on standard
        # error as "Tervalo ERROR: ..."; the engine's ("Tervalo error: ...") and
        # others are not.
        text = str(error)
        if text.startswith("Tervalo error: ") or not text.startswith("Tervalo "):
            print("tervalo_calibrate: %s" % text, file=sys.stderr)
        return 1
    return 0 if result else 1


if __name__ == "__main__":
    sys.exit(main())
