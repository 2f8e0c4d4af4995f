#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, then the
# host, processes and session tests under the sanitizers (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# As root in a user's tree, what the tests write goes back to that user.
ROOT=$PWD && source scripts/ownership.sh
# No display is needed: Qt uses its offscreen platform unless told otherwise.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# The sanitizer trees start building while the ordinary tests run, at the
# lowest priority: many tests mostly wait on real time, and the compiler
# takes the processor time they leave, yielding wherever a test wants a core.
case "$BUILD_DIR" in /*) build_path=$BUILD_DIR ;; *) build_path=$ROOT/$BUILD_DIR ;; esac
setsid nice -n 19 env BUILD_DIR="$BUILD_DIR" bash scripts/sanitize.sh build >"$build_path/sanitize-build.log" 2>&1 &
sanitize_build=$!
# Ends that build (its own process group) where it stands; what it compiled
# is kept.
stop_sanitize_build() {
  kill -TERM -- "-$sanitize_build" 2>/dev/null || true
  wait "$sanitize_build" 2>/dev/null || true
}
trap 'stop_sanitize_build; hand_back_to_tree_owner "$(realpath -m "$build_path")"' EXIT

# Two tests per core: many tests mostly wait on real time, and those that keep
# a core busy ask for two (PROCESSORS, tests/CMakeLists.txt).
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$((2 * $(nproc)))" --timeout 900)

# Then the host, processes and session tests once more under the sanitizers.
# Their build goes on at this script's priority (on a busy machine the lowest
# would hardly move): raised where this user may (root), else stopped where it
# stands. sanitize.sh then builds what is left, if anything, and runs them.
if renice -n "$(nice)" -g "$sanitize_build" >/dev/null 2>&1; then
  wait "$sanitize_build" || true
else
  stop_sanitize_build
fi
BUILD_DIR="$BUILD_DIR" bash scripts/sanitize.sh
