#!/usr/bin/env bash
# Builds the engine and its tests with a sanitizer in its own folder and runs
# the tests there. Not part of CI: a sanitized build and run take hours.
#
#   scripts/sanitize.sh address [ctest arguments...]   # ASan + UBSan, build-asan/
#   scripts/sanitize.sh thread  [ctest arguments...]   # TSan, build-tsan/
#
# TARGETS (space separated) builds only those targets, e.g.
#   TARGETS="tervalo_odometry_tests" scripts/sanitize.sh address -R 'Ekf'
# JOBS sets the build's parallel jobs (default 2: the machine is shared).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
shift || true
case "$kind" in
  address) option=TERVALO_SANITIZE_ADDRESS; BUILD_DIR="${BUILD_DIR:-$ROOT/build-asan}" ;;
  thread)  option=TERVALO_SANITIZE_THREAD;  BUILD_DIR="${BUILD_DIR:-$ROOT/build-tsan}" ;;
  *) echo "usage: $0 <address|thread> [ctest arguments...]" >&2; exit 2 ;;
esac

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

# -O1 keeps the sanitized tests fast enough while the reports still point at
# the right lines; benchmarks are not built.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -D$option=ON -DTERVALO_BUILD_BENCHMARKS=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3
fi
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" --parallel "${JOBS:-2}" --target $TARGETS
else
  cmake --build "$BUILD_DIR" --parallel "${JOBS:-2}"
fi

# A report fails the test; stacks are printed in full.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}"
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "${CTEST_JOBS:-2}" "$@"
