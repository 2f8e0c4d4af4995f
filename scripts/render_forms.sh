#!/usr/bin/env bash
# Paints every form under a virtual X display into PNG files, for a visual
# check of the windows:
#
#   bash scripts/render_forms.sh [out_dir]      (default: $BUILD_DIR/form_renders)
#
# Builds render_form in $BUILD_DIR (default build/) when needed. The main
# window is painted for a clinician (with Manage Clients) and for a client.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${1:-$BUILD_DIR/form_renders}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" --target render_form >/dev/null
RENDER="$BUILD_DIR/tests/gui/render_form"
mkdir -p "$OUT_DIR"

# A private X server on the first free display number, which Xvfb writes
# into $ready once it accepts clients.
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$ready" 2>/dev/null &
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 1 100); do
  [ -s "$ready" ] && break
  sleep 0.1
done
DISPLAY_NUMBER=$(head -n 1 "$ready")
if [ -z "$DISPLAY_NUMBER" ]; then
  echo "render_forms: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb

status=0
for form in $("$RENDER" --list); do
  "$RENDER" "$form" "$OUT_DIR/$form.png" || status=1
done
# The main window once more as a client sees it (no Manage Clients entry).
if "$RENDER" --list | grep -qx main; then
  "$RENDER" main "$OUT_DIR/main-client.png" client || status=1
fi
# The second card of the sign-in and reset windows, and a filled client table.
for extra in "login login-b b" "reset reset-b b" "clients clients-rows 4"; do
  set -- $extra
  if "$RENDER" --list | grep -qx "$1"; then
    "$RENDER" "$1" "$OUT_DIR/$2.png" "$3" || status=1
  fi
done
exit $status
