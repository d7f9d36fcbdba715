#!/usr/bin/env python3
"""Replays a recording folder and prints one JSON line per output.

Run from the repository root after building:

    PYTHONPATH=build/python python3 examples/replay.py <recording folder>
"""

import argparse
import sys
import threading

import tervalo


def parameter(text):
    name, separator, value = text.partition("=")
    if not separator or not name:
        raise argparse.ArgumentTypeError("expected NAME=VALUE, got %r" % text)
    return name, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="recording folder (data.jsonl, videos, calibration.json)")
    parser.add_argument("--output",
                        help="write the JSON lines to this file instead of standard output")
    parser.add_argument("--speed", type=float, default=-1.0,
                        help="playback speed: 1 paces the data to its recorded times; "
                             "0 or below (the default) runs as fast as possible")
    parser.add_argument("-p", "--parameter", type=parameter, action="append", default=[],
                        metavar="NAME=VALUE", help="a configuration setting; may be repeated")
    parser.add_argument("--ignore-folder-config", action="store_true",
                        help="do not read the recording's vio_config.yaml")
    args = parser.parse_args()

    out = open(args.output, "w", encoding="utf-8") if args.output else sys.stdout
    lock = threading.Lock()  # outputs arrive on the replay's own thread
    count = 0

    def on_output(output):
        nonlocal count
        line = output.asJson()
        with lock:
            out.write(line + "\n")
            count += 1

    replay = tervalo.Replay(args.folder, configuration=dict(args.parameter),
                            ignoreFolderConfiguration=args.ignore_folder_config)
    replay.setPlaybackSpeed(args.speed)
    replay.setOutputCallback(on_output)
    interrupted = False
    summary = None
    try:
        replay.runReplay()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        replay.close()
        summary = replay.getSummary()
        # Destroying the replay stops its session, which may deliver last outputs.
        del replay
        out.flush()
        if out is not sys.stdout:
            out.close()
    print("%s%d outputs." % ("Interrupted. " if interrupted else "", count), file=sys.stderr)
    if interrupted:
        return 130
    # A run that produced nothing is a failure, whatever the reason.
    if count == 0 or summary["failed"]:
        print(summary["problem"] or "the replay delivered no output", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
