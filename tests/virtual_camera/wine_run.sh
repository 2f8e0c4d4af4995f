#!/usr/bin/env bash
# Runs the Windows test programs under Wine, headless, in one prefix made once
# per test run under the build folder.
#   wine_run.sh setup PREFIX                  make a fresh prefix
#   wine_run.sh run PREFIX PROGRAM [ARGS...]  run one program in it
#   wine_run.sh cleanup PREFIX                end every Wine process of it
# Every step is bounded by a time-out, and the prefix's wineserver (with every
# Windows process it still holds) is ended after each step, so that nothing is
# left running.
set -uo pipefail

command=${1:?command}
prefix=${2:?prefix}
shift 2

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompts.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Nothing here needs a display: GDI draws into memory bitmaps.
unset DISPLAY WAYLAND_DISPLAY

stop_server() {
    timeout 30 wineserver -k >/dev/null 2>&1
    timeout 30 wineserver -w >/dev/null 2>&1
    return 0
}

case "$command" in
setup)
    stop_server
    rm -rf "$prefix"
    mkdir -p "$prefix"
    if ! timeout -k 10 240 wineboot -i >/dev/null 2>&1; then
        echo "wine_run: could not make the Wine prefix $prefix" >&2
        stop_server
        exit 1
    fi
    stop_server
    echo "wine_run: prefix ready in $prefix"
    ;;
run)
    program=${1:?program}
    shift
    if [ ! -f "$program" ]; then
        echo "wine_run: $program is not built" >&2
        exit 1
    fi
    timeout -k 10 240 wine "$program" "$@" 2>&1 | grep -v -e '^it looks like wine32 is missing' \
        -e '^multiarch needs to be enabled' -e '^execute "dpkg --add-architecture' -e '^apt-get install wine32'
    status=${PIPESTATUS[0]}
    stop_server
    [ "$status" -eq 124 ] && echo "wine_run: $program timed out" >&2
    exit "$status"
    ;;
cleanup)
    stop_server
    ;;
*)
    echo "wine_run: unknown command $command" >&2
    exit 2
    ;;
esac
