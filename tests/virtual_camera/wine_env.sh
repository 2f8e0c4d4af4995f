# Shared by the Wine test scripts (source it with WINEPREFIX's folder in
# $prefix): a headless 64-bit Wine in that prefix, a failure counter and the
# end of every Wine process of the prefix.
export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompts.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
stop_server() {
    timeout 30 wineserver -k >/dev/null 2>&1
    timeout 30 wineserver -w >/dev/null 2>&1
    return 0
}
