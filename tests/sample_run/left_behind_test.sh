#!/usr/bin/env bash
# scripts/left-behind.sh on a real overlay in a private mount namespace: of
# what appears below a place during a run, only what the run wrote counts,
# not what the machine below gains meanwhile.
#
#   left_behind_test.sh SOURCE_DIR
set -euo pipefail

src=$1
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "left_behind_test: skipped: the overlay needs root and a mount namespace" >&2
  exit 77
fi
top=$(mktemp -d "${TMPDIR:-/tmp}/left-behind.XXXXXX")
trap 'rm -rf "$top"' EXIT

# shellcheck disable=SC2016
unshare --mount --propagation private bash -c '
  set -euo pipefail
  src=$1 top=$2
  check="$src/scripts/left-behind.sh"
  mkdir -p "$top/lower/kept" "$top/lower/changed" "$top/lower/removed" "$top/upper" "$top/work" "$top/merged" \
    "$top/own"
  mount -t overlay left-behind -o "lowerdir=$top/lower,upperdir=$top/upper,workdir=$top/work" "$top/merged"
  # Already there before the snapshot, in each place.
  : >"$top/own/before"
  bash "$check" snapshot "$top/before" "$top/merged=$top/upper" "$top/own"
  : >"$top/own/file"
  mkdir "$top/merged/run-folder"            # the run writes
  : >"$top/merged/changed/inside"           # the run changes a folder that was there
  rmdir "$top/merged/removed"               # the run removes one
  mkdir "$top/lower/machine-folder"         # the machine below gains one
  : >"$top/lower/kept/machine-file"
  # The overlay shows the folder the machine below gained.
  [ -d "$top/merged/machine-folder" ] || echo "left_behind_test: the overlay does not show the new folder of the lower layer" >&2
  got=$(bash "$check" new "$top/before" "$top/merged=$top/upper" "$top/own")
  want=$(printf "%s\n" "$top/merged/run-folder" "$top/own/file")
  if [ "$got" != "$want" ]; then
    printf "left_behind_test: FAILED\n  got:\n%s\n  want:\n%s\n" "$got" "$want" >&2
    exit 1
  fi
' left-behind "$src" "$top"
echo "left_behind_test: PASS"
