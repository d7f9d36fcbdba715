#!/usr/bin/env bash
# Builds (installing what is missing) and runs the main job on the bundled sample.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh"
"$BUILD_DIR/examples/tervalo_version"
