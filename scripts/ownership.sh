# shellcheck shell=bash
# Who owns the build folder (sourced by build.sh, run.sh and test.sh; ROOT
# is the source tree).
#
# A run as root in a tree that belongs to a user must not leave files there
# that the user cannot replace later: as root, the build folder goes back to
# the tree's owner at the end. A user whose build folder still holds files
# of an earlier run as root takes them back through sudo, or is told how.

# As root in a tree that belongs to someone else: gives `dir` and all in it
# to the tree's owner. Folders outside the tree are left alone.
hand_back_to_tree_owner() {
  local dir=$1 owner
  [ "$(id -u)" -eq 0 ] || return 0
  case "$dir" in "$ROOT"/*) ;; *) return 0 ;; esac
  [ -e "$dir" ] || return 0
  owner=$(stat -c '%u:%g' "$ROOT")
  [ "${owner%%:*}" != 0 ] || return 0
  chown -R "$owner" "$dir"
}

# As a user: makes every file in `dir` this user's again, through sudo;
# exits with what to do when that cannot be done.
take_back_from_root() {
  local dir=$1 foreign me
  [ "$(id -u)" -ne 0 ] || return 0
  [ -e "$dir" ] || return 0
  me="$(id -u):$(id -g)"
  foreign=$(find "$dir" ! -user "$(id -u)" -print -quit 2>/dev/null || true)
  [ -n "$foreign" ] || return 0
  echo "build: $dir holds files of another user (an earlier run as root?), such as $foreign"
  if command -v sudo >/dev/null 2>&1; then
    echo "build: making them yours again through sudo (it may ask for your password)..."
    if sudo chown -R "$me" "$dir"; then return 0; fi
  fi
  echo "build: cannot build into $dir: as root, run  chown -R $me '$dir'  (or remove $dir), then try again." >&2
  exit 1
}
