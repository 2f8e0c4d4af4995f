#!/usr/bin/env bash
# scripts/setup.sh as root without sudo, as a user with sudo and as a user
# without it (package tools replaced by recording stand-ins on a PATH that
# holds nothing else), and scripts/build.sh as root in a tree that belongs
# to a user and then as that user (run as root only; skipped otherwise).
#
#   setup_build_test.sh SCRIPTS_DIR
set -uo pipefail
SCRIPTS=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
chmod 755 "$WORK"
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_in() {  # what, text, needle
  case "$2" in *"$3"*) ;; *) fail "$1: '$3' not in: $2" ;; esac
}
expect_not_in() {
  case "$2" in *"$3"*) fail "$1: '$3' in: $2" ;; *) ;; esac
}

# ---------------------------------------------------------------- setup.sh

TREE="$WORK/setup"
mkdir -p "$TREE/scripts/packages" "$WORK/tools" "$WORK/sudo"
cp "$SCRIPTS/setup.sh" "$TREE/scripts/"
printf '# a comment\nlibpresent\nlibmissing-dev\n' > "$TREE/scripts/packages/area.txt"
LOG="$WORK/calls.log"

# Only these real programs are reachable; sudo is not among them.
for tool in bash dirname grep sed env cat; do
  ln -s "$(command -v "$tool")" "$WORK/tools/$tool"
done
# id -u answers $FAKE_UID.
cat > "$WORK/tools/id" <<'EOF'
#!/bin/bash
case "$1" in -u) echo "$FAKE_UID" ;; -g) echo "$FAKE_UID" ;; *) echo "id: $*" >&2; exit 1 ;; esac
EOF
# A package is installed unless it is named in $FAKE_MISSING. Like the real
# one, `-W -f=FORMAT NAME...` prints a line for each installed package and
# fails when any is not installed.
cat > "$WORK/tools/dpkg-query" <<'EOF'
#!/bin/bash
format='${Status}'
names=()
for arg in "$@"; do
  case "$arg" in -W) ;; -f=*) format=${arg#-f=} ;; -*) echo "dpkg-query: $arg" >&2; exit 2 ;; *) names+=("$arg") ;; esac
done
status=0
for name in "${names[@]}"; do
  for p in $FAKE_MISSING; do [ "$p" = "$name" ] && { status=1; continue 2; }; done
  line=${format//'${Package}'/$name}
  line=${line//'${db:Status-Abbrev}'/ii }
  line=${line//'${Status}'/install ok installed}
  printf '%b' "$line"
done
exit $status
EOF
cat > "$WORK/tools/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get [uid $FAKE_UID, DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}] $*" >> "$LOG"
EOF
cat > "$WORK/tools/update-alternatives" <<'EOF'
#!/bin/bash
if [ "$1" = --query ]; then echo "Value: /usr/bin/$2-win32"; exit 0; fi
echo "update-alternatives [uid $FAKE_UID] $*" >> "$LOG"
EOF
# sudo runs the command as root.
cat > "$WORK/sudo/sudo" <<'EOF'
#!/bin/bash
echo "sudo $*" >> "$LOG"
FAKE_UID=0 exec "$@"
EOF
chmod +x "$WORK"/tools/* "$WORK/sudo/sudo"

# uid, missing packages, with sudo, expected exit code, expected calls
# (";"-separated, in order), expected text on stderr.
run_setup() {
  local name=$1 uid=$2 missing=$3 sudo=$4 code=$5 calls=$6 err_text=$7
  local path="$WORK/tools" out err rc
  [ "$sudo" = yes ] && path="$WORK/sudo:$path"
  : > "$LOG"
  out=$(env -i PATH="$path" LOG="$LOG" FAKE_UID="$uid" FAKE_MISSING="$missing" \
          "$WORK/tools/bash" "$TREE/scripts/setup.sh" 2>"$WORK/err")
  rc=$?
  err=$(cat "$WORK/err")
  [ "$rc" = "$code" ] || fail "$name: exit $rc, expected $code (stdout: $out; stderr: $err)"
  local got
  got=$(tr '\n' ';' < "$LOG")
  [ "$got" = "$calls" ] || fail "$name: calls
    got:      $got
    expected: $calls"
  if [ -n "$err_text" ]; then expect_in "$name" "$err" "$err_text"; fi
}

INSTALL='-y -qq --no-install-recommends libmissing-dev'
# The mingw thread-model switch that follows, for each posix compiler this
# machine has ("sudo": through sudo).
alternatives() {
  local calls=""
  for tool in g++ gcc; do
    if [ -x "/usr/bin/x86_64-w64-mingw32-$tool-posix" ]; then
      local set="--set x86_64-w64-mingw32-$tool /usr/bin/x86_64-w64-mingw32-$tool-posix"
      [ -n "$1" ] && calls+="sudo update-alternatives $set;"
      calls+="update-alternatives [uid 0] $set;"
    fi
  done
  printf '%s' "$calls"
}

run_setup "root without sudo installs directly" 0 libmissing-dev no 0 \
  "apt-get [uid 0, DEBIAN_FRONTEND=noninteractive] update -qq;apt-get [uid 0, DEBIAN_FRONTEND=noninteractive] install $INSTALL;$(alternatives "")" ""
run_setup "a user installs through sudo" 1000 libmissing-dev yes 0 \
  "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq;apt-get [uid 0, DEBIAN_FRONTEND=noninteractive] update -qq;sudo env DEBIAN_FRONTEND=noninteractive apt-get install $INSTALL;apt-get [uid 0, DEBIAN_FRONTEND=noninteractive] install $INSTALL;$(alternatives sudo)" ""
run_setup "a user without sudo is told what is needed" 1000 libmissing-dev no 1 \
  "" "these packages are missing: libmissing-dev"
expect_in "a user without sudo" "$(cat "$WORK/err")" "installing them needs root, and sudo is not installed. Run this script as root"
run_setup "nothing missing: nothing installed, no sudo asked for" 1000 "" no 0 "" ""

# ---------------------------------------------------------------- build.sh

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  if [ "$failures" -gt 0 ]; then exit 1; fi
  echo "build.sh ownership: needs root and setpriv; skipped"
  exit 77
fi

USER_ID=4242
TREE="$WORK/tree"
mkdir -p "$TREE/scripts"
cp "$SCRIPTS/build.sh" "$SCRIPTS/ownership.sh" "$SCRIPTS/compiler_cache.sh" "$TREE/scripts/"
cat > "$TREE/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(tiny C)
add_executable(tiny tiny.c)
EOF
echo 'int main(void) { return 0; }' > "$TREE/tiny.c"
chown -R "$USER_ID:$USER_ID" "$TREE"
as_user() {  # runs the rest as the tree's owner
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$WORK" \
    setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups "$@"
}
NO_SUDO="$WORK/nosudo"
mkdir -p "$NO_SUDO"
for tool in bash cmake ninja cc gcc ld as find stat id chown nproc dirname; do
  p=$(command -v "$tool") && ln -s "$p" "$NO_SUDO/$tool"
done

# As root: the build folder belongs to the tree's owner afterwards.
out=$(bash "$TREE/scripts/build.sh" 2>&1) || fail "build as root: $out"
[ -x "$TREE/build/tiny" ] || fail "build as root: nothing built"
foreign=$(find "$TREE/build" ! -user "$USER_ID" -print -quit)
[ -z "$foreign" ] || fail "build as root left $foreign to another user"

# As the owner: builds into that folder again.
touch "$TREE/tiny.c"
out=$(as_user bash "$TREE/scripts/build.sh" 2>&1) || fail "build as the owner after root: $out"

# A file root left behind (say, by a test run): without sudo the owner is
# told how to take it back, and nothing is built.
touch "$TREE/build/root-made"
out=$(env -i PATH="$NO_SUDO" HOME="$WORK" \
        "$(command -v setpriv)" --reuid="$USER_ID" --regid="$USER_ID" --clear-groups bash "$TREE/scripts/build.sh" 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "a root-made file without sudo: exit $rc ($out)"
expect_in "a root-made file without sudo" "$out" "holds files of another user"
expect_in "a root-made file without sudo" "$out" "as root, run  chown -R $USER_ID:$USER_ID '$TREE/build'"
expect_not_in "a root-made file without sudo" "$out" "Linking"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
