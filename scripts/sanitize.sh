#!/usr/bin/env bash
# Runs the tests of the code that shares memory between threads and processes
# (queues, events, shared cells, workers, stages, the orchestrator) once more
# under the sanitizers:
#   - AddressSanitizer + UndefinedBehaviorSanitizer: the host, processes and
#     session tests, in $BUILD_DIR/asan (CMakePresets.json: asan);
#   - ThreadSanitizer: the host tests, in $BUILD_DIR/tsan (preset tsan).
# Only the test programs those tests need are built (no application window,
# forms, benchmarks or Windows components).
#
# Left out: the session_e2e_* tests, which run whole sessions of the
# application in real time, and the video they share (their figures assume
# an uninstrumented build, and they add nothing to what session_tests and
# the processes tests run under the sanitizers: the same orchestrator,
# stages and worker processes);
# face_stage_accuracy_test, the accuracy table of the face stage over long
# videos (the detector under AddressSanitizer takes over seven minutes for
# it; face_stage_test runs the same stage code); and
# debug_view_module_test, which opens OpenCV's Qt 5 windows: those libraries
# (libusb, fontconfig, a plugin unloaded at exit) leave memory behind at exit
# that LeakSanitizer reports, none of it ours.
#
# Tests start worker processes from their own binary: every process inherits
# the options below, and each writes what it finds to a file in
# <build>/sanitizer-reports, so that a finding in a worker fails the run even
# when the test it belongs to does not look at the worker's exit status.
#
# Called by scripts/test.sh, which starts building the sanitizer trees while
# the ordinary tests run (`sanitize.sh build`: configure and build only) and
# then runs this without an argument (what is built already is not built
# again); also runs on its own (after scripts/setup.sh). JOBS sets the
# parallelism (default: every core).
set -euo pipefail
STEP=${1:-all}
case "$STEP" in
  all | build) ;;
  *)
    echo "usage: sanitize.sh [build]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
JOBS=${JOBS:-$(nproc)}
# shellcheck source=scripts/compiler_cache.sh
source scripts/compiler_cache.sh
# Debug information names sources relative to the tree (see CMakeLists.txt),
# so the cache need not tell apart objects compiled in different folders.
export CCACHE_NOHASHDIR=1
# No display is needed: Qt uses its offscreen platform unless told otherwise.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

failed=()

# run_sanitized PRESET LABELS EXCLUDED: configures the preset in
# $BUILD_DIR/PRESET, builds the tests with a label matching LABELS whose
# names do not match EXCLUDED, and runs them (not in step build).
run_sanitized() {
  local preset=$1 labels=$2 excluded=$3
  local dir="$BUILD_DIR/$preset" started=$SECONDS
  echo "sanitize: $preset: configuring and building in $dir"
  cmake --preset "$preset" -B "$dir" "${CACHE_ARGS[@]}" >/dev/null
  local tests=()
  mapfile -t tests < <(cd "$dir" && ctest -N -L "$labels" -E "$excluded" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ ${#tests[@]} -eq 0 ]; then
    echo "sanitize: $preset: no test matches the labels $labels" >&2
    failed+=("$preset")
    return
  fi
  if ! cmake --build "$dir" --parallel "$JOBS" --target "${tests[@]}"; then
    failed+=("$preset")
    return
  fi
  if [ "$STEP" = build ]; then
    echo "sanitize: $preset: ${#tests[@]} test programs built, $((SECONDS - started)) s"
    return
  fi

  local reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    cd "$dir"
    # Allocation stacks from the frame pointers (fast_unwind_on_malloc=1): the
    # full unwinding took two thirds of an instrumented test's time. The tests
    # whose leaks inside third-party libraries must match scripts/lsan.supp
    # ask for full stacks themselves (tests/processes/CMakeLists.txt).
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:fast_unwind_on_malloc=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    # Two tests per core, as in scripts/test.sh (PROCESSORS: tests/CMakeLists.txt).
    ctest --output-on-failure --parallel "$((2 * JOBS))" --timeout 1800 -L "$labels" -E "$excluded"
  ) || status=1

  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitize: $preset: findings (one file per process):" >&2
    for report in "$reports"/*; do
      echo "---- $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  echo "sanitize: $preset: ${#tests[@]} test programs, $((SECONDS - started)) s"
  if [ $status -ne 0 ]; then failed+=("$preset"); fi
}

run_sanitized asan '^(host|processes|session)$' '^(session_e2e_.*|face_stage_accuracy_test|debug_view_module_test)$'
run_sanitized tsan '^host$' '^$'

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize: FAILED: ${failed[*]}" >&2
  exit 1
fi
if [ "$STEP" = build ]; then
  echo "sanitize: built."
else
  echo "sanitize: no findings."
fi
