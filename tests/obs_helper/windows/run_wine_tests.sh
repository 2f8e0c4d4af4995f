#!/usr/bin/env bash
# Runs the Windows build of the OBS helper under Wine, in a Wine prefix of
# its own, against a local HTTPS release feed.
#
# Usage: run_wine_tests.sh WINDOWS_BIN_DIR SERVER_PROGRAM WORK_DIR
#   WINDOWS_BIN_DIR  holds obs_helper_wine_tests.exe and obs_helper_wine_child.exe
#   SERVER_PROGRAM   the native obs_helper_wine_server
#   WORK_DIR         made anew: prefix, home, certificates, signed programs
set -euo pipefail
# A step that fails ends the run: say which, since many steps print nothing.
trap 'echo "run_wine_tests: line $LINENO failed (exit $?): $BASH_COMMAND" >&2' ERR
bin=$1
server=$2
work=$3

for exe in obs_helper_wine_tests.exe obs_helper_wine_child.exe; do
  if [ ! -f "$bin/$exe" ]; then
    echo "run_wine_tests: $bin/$exe was not built (is obs_helper/windows.cmake included by cmake/windows_components.cmake?)" >&2
    exit 1
  fi
done

rm -rf "$work"
mkdir -p "$work/files" "$work/home" "$work/keys"
files=$work/files
keys=$work/keys

# A code-signing authority and a publisher certificate it issued; the test
# program adds the authority to the prefix's trusted roots.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Corvane Test Code Authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$keys/ca.key" -out "$files/code-ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Corvane Test Publisher" \
  -keyout "$keys/publisher.key" -out "$keys/publisher.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  > "$keys/publisher.ext"
openssl x509 -req -days 30 -in "$keys/publisher.csr" -CA "$files/code-ca.pem" -CAkey "$keys/ca.key" \
  -CAcreateserial -extfile "$keys/publisher.ext" -out "$keys/publisher.pem" 2>/dev/null

cp "$bin/obs_helper_wine_child.exe" "$files/child-unsigned.exe"
osslsigncode sign -certs "$keys/publisher.pem" -key "$keys/publisher.key" -n "Corvane test installer" \
  -h sha256 -in "$files/child-unsigned.exe" -out "$files/child-signed.exe" >/dev/null
# The same signed program with one byte of its code changed.
cp "$files/child-signed.exe" "$files/child-tampered.exe"
printf '\x90' | dd of="$files/child-tampered.exe" bs=1 seek=$((0x1010)) conv=notrunc status=none

export WINEPREFIX=$work/prefix
export HOME=$work/home
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine=$(command -v wine64 || command -v wine)
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
"$wine" wineboot -i >/dev/null 2>&1
wineserver -w

# The release feed; it ends when its standard input closes. Bash unsets
# FEED and FEED_PID once it has reaped the feed, which may happen before the
# lines below look at them: they keep their own copies.
coproc FEED { "$server" "$files"; }
feed_out=${FEED[0]} feed_in=${FEED[1]} feed_pid=$FEED_PID
read -r word base <&"$feed_out"
if [ "$word" != BASE ]; then
  echo "run_wine_tests: the release feed did not start" >&2
  exit 1
fi

status=0
"$wine" "$bin/obs_helper_wine_tests.exe" "$(winepath -w "$files")" "$base" || status=$?
exec {feed_in}>&-
wait "$feed_pid" || true
exit $status
