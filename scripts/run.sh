#!/usr/bin/env bash
# Sets up the machine, builds the application and runs it.
#
#   scripts/run.sh [--xvfb] [corvane options]
#
# With a usable display the main window opens (choose the demo clip or a
# webcam and press START). Without one, a 30-second session runs without a
# window on the bundled demo clip; --xvfb (or CORVANE_XVFB=1) opens the
# window on a private virtual display instead.
#
# Session CSV files land in $CORVANE_SESSION_DIR (default: build/sessions);
# the script says which file a session wrote. Ctrl-C ends a running session
# cleanly; nothing the script started outlives it.
#
# Run it as root or as a user: packages are installed directly as root, or
# through sudo. Run as root in a tree that belongs to a user, what the run
# made in the tree (build folder, session files) is given back to that user.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

USE_XVFB=${CORVANE_XVFB:-0}
if [ "${1:-}" = "--xvfb" ]; then
  USE_XVFB=1
  shift
fi

bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
# shellcheck source=scripts/ownership.sh
source scripts/ownership.sh

APP=""
for candidate in "$BUILD_DIR/app/corvane" "$BUILD_DIR/processes/corvane"; do
  if [ -x "$candidate" ]; then
    APP=$candidate
    break
  fi
done
if [ -z "$APP" ]; then
  echo "corvane: the application is not built in $BUILD_DIR (see the build output above)." >&2
  exit 1
fi
DEMO_CLIP="$BUILD_DIR/app/demo/corvane_demo.mkv"
SESSION_DIR=${CORVANE_SESSION_DIR:-$BUILD_DIR/sessions}
mkdir -p "$SESSION_DIR"
SESSION_DIR=$(cd "$SESSION_DIR" && pwd)

APP_PID=""
XVFB_PID=""
MARKER=""

# Signals for this script go to the application, which ends its session
# cleanly and then exits.
forward() {
  if [ -n "$APP_PID" ]; then kill -"$1" "$APP_PID" 2>/dev/null || true; fi
}
cleanup() {
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    kill -TERM "$APP_PID" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$APP_PID" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  if [ -n "$MARKER" ]; then rm -f "$MARKER"; fi
  hand_back_to_tree_owner "$SESSION_DIR"
}
trap cleanup EXIT
trap 'forward INT' INT
trap 'forward TERM' TERM HUP

display_usable() {
  [ -n "${DISPLAY:-}" ] || return 1
  if command -v xdpyinfo >/dev/null 2>&1; then
    xdpyinfo >/dev/null 2>&1
  fi
}

# A private X display on a free number; sets DISPLAY.
start_xvfb() {
  local number_file
  number_file=$(mktemp)
  setsid Xvfb -displayfd 9 -screen 0 1400x900x24 -nolisten tcp 9>"$number_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    if [ -s "$number_file" ]; then break; fi
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  local number
  number=$(tr -dc '0-9' <"$number_file")
  rm -f "$number_file"
  if [ -z "$number" ]; then
    echo "corvane: the virtual display (Xvfb) did not start." >&2
    exit 1
  fi
  export DISPLAY=":$number"
  echo "corvane: the window opens on the virtual display $DISPLAY."
}

# Runs the application in its own session (so that a Ctrl-C reaches it only
# through this script, never its worker processes directly) and waits for
# it; returns its exit code.
run_app() {
  (cd "$SESSION_DIR" && exec setsid "$@") &
  APP_PID=$!
  local code=0
  while :; do
    code=0
    wait "$APP_PID" || code=$?
    kill -0 "$APP_PID" 2>/dev/null || break
  done
  APP_PID=""
  return "$code"
}

report_sessions() {
  local found=0 csv
  while IFS= read -r csv; do
    echo "corvane: the session CSV is $csv"
    found=1
  done < <(find "$SESSION_DIR" -maxdepth 1 -name 'cvData_*.csv' -newer "$MARKER" | sort)
  if [ "$found" = 0 ]; then echo "corvane: no session CSV was written."; fi
}

MARKER=$(mktemp)
echo "corvane: session CSV files go to $SESSION_DIR"
code=0
if display_usable; then
  run_app "$APP" "$@" || code=$?
elif [ "$USE_XVFB" = 1 ]; then
  start_xvfb
  run_app "$APP" "$@" || code=$?
else
  if [ ! -f "$DEMO_CLIP" ]; then
    echo "corvane: the demo clip $DEMO_CLIP is missing (see the build output above)." >&2
    exit 1
  fi
  echo "corvane: no display; running a 30-second session on the demo clip without a window" \
       "(scripts/run.sh --xvfb opens the window on a virtual display)."
  run_app "$APP" --headless --source "$DEMO_CLIP" --seconds 30 || code=$?
fi
report_sessions
exit "$code"
