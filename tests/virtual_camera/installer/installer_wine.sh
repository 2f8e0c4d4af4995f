#!/usr/bin/env bash
# "Corvane Virtual Camera.exe" under Wine where a Windows test program cannot
# take it:
#  - on a console (a pseudo-terminal, so Wine gives the program a real
#    console): started on its own it shows both marks' lines and ends with the
#    prompt and a key wait (the key is typed before it starts); started from
#    a command prompt it shares the console and ends without the prompt.
#  - from a folder whose path is longer than the program's path buffer: it
#    refuses, and loads no filter library from the outer folder that the cut
#    path names.
#   installer_wine.sh PREFIX WINDOWS_BIN_DIR WORK_DIR
# Runs after the prefix is made (ctest fixture vcam_wine); leaves the filter
# unregistered and no Wine process running.
set -uo pipefail

prefix=${1:?prefix}
bin=${2:?windows bin folder}
work=${3:?work folder}
installer="Corvane Virtual Camera.exe"

. "$(dirname "$0")/../wine_env.sh"
export LC_ALL=C.UTF-8

check="✓"
cross="✗"
trap 'stop_server; exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

rm -rf "$work"
mkdir -p "$work"
[ -f "$bin/$installer" ] || { echo "installer_wine: $bin/$installer is not built"; exit 1; }

# Runs a command on a fresh pseudo-terminal; its input is a pipe that stays
# open (nothing but the keys in $keys), so a program that waits for a key
# without one given runs into the time-out. Output in $work/console.txt.
on_console() {
    local keys=$1 command=$2
    rm -f "$work/keys"
    mkfifo "$work/keys"
    exec 3<>"$work/keys"
    printf '%s' "$keys" >&3
    timeout -k 10 120 script -q -e -c "$command" /dev/null <"$work/keys" >"$work/console.txt" 2>&1
    local status=$?
    exec 3>&-
    # The terminal's line ends and cursor sequences are not part of the text.
    sed -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/console.txt" >"$work/console.clean"
    return $status
}

has_line() {  # has_line FILE TEXT: TEXT is a whole line of FILE
    grep -qxF -- "$2" "$1"
}

# --- Own console: the marks, the lines after them, the prompt and the key.
on_console "x" "cd '$bin' && exec wine '$installer' install"
status=$?
[ "$status" -eq 0 ] || fail "install on its own console: exit $status"
has_line "$work/console.clean" "$check Installation successful!" || fail "install on its own console: no check mark line"
has_line "$work/console.clean" "You can now use 'Corvane' in video applications like Zoom, Teams, etc." ||
    fail "install on its own console: the line after the mark is missing"
grep -qF "Press any key to exit..." "$work/console.clean" || fail "install on its own console: no prompt"
[ "$failures" -eq 0 ] || cat "$work/console.clean"
stop_server

# --- Started from a command prompt: the console is shared, no prompt, no wait.
printf 'cd /d "%s"\r\n"%s" uninstall\r\n"%s" status\r\n' "Z:${bin//\//\\}" "$installer" "$installer" >"$work/run.cmd"
before=$failures
on_console "" "exec wine cmd /c 'Z:${work//\//\\}\\run.cmd'"
status=$?
[ "$status" -eq 0 ] || fail "from a command prompt: exit $status"
has_line "$work/console.clean" "$check Uninstallation successful!" || fail "from a command prompt: no check mark line"
has_line "$work/console.clean" "$cross Corvane Virtual Camera is not installed" || fail "from a command prompt: no cross mark line"
has_line "$work/console.clean" "Run '\"Corvane Virtual Camera.exe\" install' to install it" ||
    fail "from a command prompt: the line after the mark is missing"
! grep -qF "Press any key" "$work/console.clean" || fail "from a command prompt: the prompt was shown"
[ "$failures" -eq "$before" ] || cat "$work/console.clean"
stop_server

# --- A path longer than the buffer: the cut path names an outer folder that
# holds a filter library of its own.
segment=$(printf 'd%.0s' {1..100})
deep="$work/$segment/$segment/$segment"
mkdir -p "$deep"
cp "$bin/$installer" "$bin/CorvaneFilter.dll" "$deep/"
windows_path="Z:${deep//\//\\}\\$installer"
cut=${windows_path:0:259}
outer_windows=${cut%\\*}
outer=${outer_windows#Z:}
outer=${outer//\\//}
[ "${#windows_path}" -gt 260 ] && [ "${#outer}" -lt "${#deep}" ] && [ -d "$outer" ] ||
    { fail "deep folder set-up ($outer)"; exit 1; }
cp "$bin/CorvaneFilter.dll" "$outer/"

refused="ERROR: Could not read the full path of this program (it may be longer than 259 characters)
Please move it, together with CorvaneFilter.dll, to a folder with a shorter path."
before=$failures
for command in install uninstall status; do
    timeout -k 10 120 wine "$deep/$installer" "$command" >"$work/out.txt" 2>"$work/err.txt" </dev/null
    status=$?
    [ "$status" -eq 1 ] || fail "deep $command: exit $status"
    grep -v -e 'wine32' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get install' "$work/err.txt" >"$work/err.clean"
    [ "$(cat "$work/err.clean")" = "$refused" ] || fail "deep $command: standard error [$(cat "$work/err.clean")]"
done
# Nothing was registered from the outer folder.
timeout -k 10 120 wine "$bin/$installer" status >"$work/out.txt" 2>/dev/null </dev/null
grep -qxF "Registration Status: Not registered" "$work/out.txt" || fail "deep: a filter got registered"
[ "$failures" -eq "$before" ] || cat "$work/out.txt"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "installer on the console and from a deep folder: all passed"
