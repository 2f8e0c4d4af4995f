#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: packages already present are skipped, and nothing asks
# for root when nothing is missing. Installing needs root: run as root, the
# packages are installed directly; run as a user, through sudo (which may
# ask for the user's password).
set -euo pipefail

# One package list per area in scripts/packages/*.txt (one name a line,
# '#' starts a comment). "NAME unless-command CMD" skips the package where
# the command CMD is already on the PATH from elsewhere (npm comes with some
# Node.js installations, and Debian's npm package conflicts with them).
PACKAGES=()
for list in "$(dirname "$0")"/packages/*.txt; do
  while read -r name condition command _; do
    case "$name" in ''|'#'*) continue ;; esac
    if [ "${condition:-}" = "unless-command" ] && [ -n "${command:-}" ] &&
       command -v "$command" >/dev/null 2>&1; then
      continue
    fi
    PACKAGES+=("$name")
  done < "$list"
done

is_root() { [ "$(id -u)" -eq 0 ]; }
has_sudo() { command -v sudo >/dev/null 2>&1; }

# Runs a command as root: directly when this is root, else through sudo.
as_root() {
  if is_root; then
    "$@"
  else
    sudo "$@"
  fi
}

# One query for every package (one query each took half a minute on a busy
# machine): the names of those installed without error.
declare -A installed=()
while read -r name state; do
  case "$state" in ?i) installed[$name]=1 ;; esac
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! is_root && ! has_sudo; then
    echo "setup: these packages are missing: ${missing[*]}" >&2
    echo "setup: installing them needs root, and sudo is not installed. Run this script as root" \
         "(for example: su -c 'bash scripts/setup.sh'), or have root install sudo and allow you to use it." >&2
    exit 1
  fi
  if is_root; then
    echo "setup: installing ${#missing[@]} package(s)..."
  else
    echo "setup: installing ${#missing[@]} package(s) through sudo (it may ask for your password)..."
  fi
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null ||
     ! as_root env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "setup: installing the packages failed (see above): ${missing[*]}" >&2
    exit 1
  fi
fi

# The mingw compilers must use the posix thread model (std::thread,
# std::mutex). Changed only when another model is chosen.
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
  posix="/usr/bin/${tool}-posix"
  [ -x "$posix" ] || continue
  current=$(update-alternatives --query "$tool" 2>/dev/null | sed -n 's/^Value: //p' || true)
  [ "$current" != "$posix" ] || continue
  if is_root || has_sudo; then
    as_root update-alternatives --set "$tool" "$posix" >/dev/null 2>&1 || true
  fi
done
echo "setup: all packages present."
