#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Run as root. Safe to run again: packages already present are skipped.
set -euo pipefail

# One package list per area in scripts/packages/*.txt (one name a line,
# '#' starts a comment).
PACKAGES=()
for list in "$(dirname "$0")"/packages/*.txt; do
  while read -r name _; do
    case "$name" in ''|'#'*) continue ;; esac
    PACKAGES+=("$name")
  done < "$list"
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${#missing[@]} package(s)..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The mingw compilers must use the posix thread model (std::thread, std::mutex).
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
  if [ -x "/usr/bin/${tool}-posix" ] && [ "$(id -u)" -eq 0 ]; then
    update-alternatives --set "$tool" "/usr/bin/${tool}-posix" >/dev/null 2>&1 || true
  fi
done
echo "setup: all packages present."
