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
trap 'hand_back_to_tree_owner "$(cd "$ROOT" && realpath -m "$BUILD_DIR")"' EXIT
# No display is needed: Qt uses its offscreen platform unless told otherwise.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
cd "$BUILD_DIR"
# Two tests per core: many tests mostly wait on real time, and those that keep
# a core busy ask for two (PROCESSORS, tests/CMakeLists.txt).
ctest --output-on-failure --parallel "$((2 * $(nproc)))" --timeout 900
# Then the host, processes and session tests once more under the sanitizers.
cd "$ROOT"
BUILD_DIR="$BUILD_DIR" bash scripts/sanitize.sh
