#!/usr/bin/env bash
# Sets up the machine, builds the application and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x "$BUILD_DIR/app/corvane" ]; then
  exec "$BUILD_DIR/app/corvane" "$@"
fi
echo "corvane: the application is not built yet in this tree; the libraries and tests are (run scripts/test.sh)."
