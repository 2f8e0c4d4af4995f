#!/usr/bin/env bash
# Sets up the machine, builds the application and runs it.
#
#   scripts/run.sh [--xvfb] [corvane options]
#
# With a usable display the main window opens (choose the demo clip or a
# webcam and press START). Without one, a session of $CORVANE_DEMO_SECONDS
# (default 180) seconds runs without a window on the bundled demo clip (a
# 20-second clip, played over and over): long enough for the heart rate, the
# RSA and the RSA baseline (learned from the first minute of RSA). It prints
# a progress line every 10 seconds and the session's summary at the end; the
# application's full output goes to a log file beside the session CSV.
# --xvfb (or CORVANE_XVFB=1) opens the window on a private virtual display
# instead.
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

# Starts the application in its own session (so that a Ctrl-C reaches it
# only through this script, never its worker processes directly).
start_app() {
  (cd "$SESSION_DIR" && exec setsid "$@") &
  APP_PID=$!
}

# Waits for the application started last; returns its exit code.
wait_app() {
  local code=0
  while :; do
    code=0
    wait "$APP_PID" || code=$?
    kill -0 "$APP_PID" 2>/dev/null || break
  done
  APP_PID=""
  return "$code"
}

run_app() {
  start_app "$@"
  wait_app
}

# The newest session CSV this run wrote, if any.
newest_session() {
  find "$SESSION_DIR" -maxdepth 1 -name 'cvData_*.csv' -newer "$MARKER" | sort | tail -n 1
}

# One progress line from the session CSV as it grows: the median heart rate
# of the last 10 seconds, the newest RSA and where the baseline stands.
# Values flagged bad are left out; "not yet" while there are none.
BASELINE_SECONDS=60  # BASELINE_WINDOW_SEC: the baseline is learned from this much RSA
progress_line() {
  local elapsed=$1 csv=$2
  if [ -z "$csv" ] || [ ! -s "$csv" ]; then
    echo "corvane: $elapsed s: starting (no measurements yet)"
    return
  fi
  awk -F, -v elapsed="$elapsed" -v need="$BASELINE_SECONDS" '
    function num(x) { return x ~ /^-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?$/ }
    NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; fields = NF; next }
    NF != fields || !num($col["time"]) { next }
    { t = $col["time"] + 0; last = t
      if (num($col["hr"]) && $col["bad_ibi"] != "True") { n++; ht[n] = t; hv[n] = $col["hr"] + 0 }
      if (num($col["rsa_mag"]) && $col["bad_rsa"] != "True") { rsa = $col["rsa_mag"] + 0; if (first_rsa == "") first_rsa = t }
      if (num($col["rsa_base"])) base = $col["rsa_base"] + 0 }
    END {
      m = 0
      for (i = 1; i <= n; ++i) if (ht[i] > last - 10) recent[++m] = hv[i]
      for (i = 2; i <= m; ++i) { v = recent[i]; for (j = i - 1; j >= 1 && recent[j] > v; --j) recent[j + 1] = recent[j]; recent[j + 1] = v }
      hr = m == 0 ? "heart rate not yet measured" : sprintf("heart rate %.0f bpm", m % 2 ? recent[(m + 1) / 2] : (recent[m / 2] + recent[m / 2 + 1]) / 2)
      r = rsa == "" ? "RSA not yet measured" : sprintf("RSA %.0f ms", rsa)
      if (base != "") b = sprintf("baseline %.0f ms", base)
      else if (first_rsa == "") b = "baseline waits for RSA"
      else { p = int(100 * (last - first_rsa) / need); b = sprintf("baseline collecting (%d%%)", p > 99 ? 99 : p) }
      printf "corvane: %d s: %s, %s, %s\n", elapsed, hr, r, b
    }' "$csv"
}

# The demo session without a window: the application in the background, its
# output in a log file (named after the session CSV once there is one), a
# progress line every 10 seconds, the summary at the end.
run_demo() {
  local seconds=$1 log csv="" named="" started elapsed next=10 code=0
  log="$SESSION_DIR/corvane_demo_$(date +%Y%m%d_%H%M%S).log"
  start_app "$APP" --headless --source "$DEMO_CLIP" --seconds "$seconds" >"$log" 2>&1
  started=$SECONDS
  while kill -0 "$APP_PID" 2>/dev/null; do
    sleep 1 || true
    if [ -z "$named" ]; then
      csv=$(newest_session)
      if [ -n "$csv" ]; then
        named="${csv%.csv}.log"
        mv "$log" "$named" && log=$named
      fi
    fi
    elapsed=$((SECONDS - started))
    if [ "$elapsed" -ge "$next" ] && kill -0 "$APP_PID" 2>/dev/null; then
      progress_line "$next" "$(newest_session)"
      next=$((next + 10))
    fi
  done
  wait_app || code=$?
  if [ "$code" -ne 0 ]; then
    echo "corvane: the session ended with exit code $code; the end of its log:"
    tail -n 20 "$log"
  fi
  local summary
  summary=$(grep -a '^\[Corvane headless\] session: ' "$log" | tail -n 1)
  [ -z "$summary" ] || echo "corvane: session summary: ${summary#\[Corvane headless\] session: }"
  echo "corvane: the full log is $log"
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
  DEMO_SECONDS=${CORVANE_DEMO_SECONDS:-180}
  case "$DEMO_SECONDS" in
    '' | *[!0-9]* | 0)
      echo "corvane: CORVANE_DEMO_SECONDS must be a whole number of seconds above 0, not '$DEMO_SECONDS'." >&2
      exit 2
      ;;
  esac
  echo "corvane: no display; running a $DEMO_SECONDS-second session on the demo clip without a window" \
       "(scripts/run.sh --xvfb opens the window on a virtual display)."
  run_demo "$DEMO_SECONDS" || code=$?
fi
report_sessions
exit "$code"
