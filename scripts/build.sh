#!/usr/bin/env bash
# Configures and builds the native tree (and the Windows components where the
# tree has them) into build/. Uses every core.
#
# Run as root in a tree that belongs to a user, the build folder is given
# back to that user at the end, so that a later run as the user can build
# into it again.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
# shellcheck source=scripts/ownership.sh
source scripts/ownership.sh
# shellcheck source=scripts/compiler_cache.sh
source scripts/compiler_cache.sh

take_back_from_root "$BUILD_DIR"
trap 'hand_back_to_tree_owner "$BUILD_DIR"' EXIT
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${CACHE_ARGS[@]}" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
