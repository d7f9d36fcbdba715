#!/usr/bin/env bash
# Builds (installing what is missing) and runs the main job on the bundled
# sample: a short synthetic stereo recording is generated, replayed through
# the odometry, and the trajectory's final position is compared with the
# recording's ground truth.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# Only the three programs the sample needs, not the tests and benchmarks.
"$ROOT/scripts/build.sh" tervalo_version tervalo_sample tervalo_replay_program

SAMPLE_DIR="$BUILD_DIR/sample"
RECORDING="$SAMPLE_DIR/recording"
OUTPUTS="$SAMPLE_DIR/outputs.jsonl"
mkdir -p "$SAMPLE_DIR"

"$BUILD_DIR/examples/tervalo_version"
"$BUILD_DIR/examples/tervalo_sample" generate "$RECORDING"
"$BUILD_DIR/examples/tervalo_replay" "$RECORDING" --output "$OUTPUTS"
echo "Outputs: $OUTPUTS"
"$BUILD_DIR/examples/tervalo_sample" evaluate "$RECORDING" "$OUTPUTS"
