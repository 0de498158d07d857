#!/usr/bin/env bash
# What a run in a throw-away root (scripts/throwaway-root.sh) left in some
# places: the entries directly below each place that were not there at the
# snapshot and that the run itself wrote. A place is a folder of the run's
# own (a tmpfs), or PLACE=UPPER for an overlay whose upper layer UPPER takes
# the run's writes: an entry there that only the machine below gained while
# the run went on is not the run's.
#
#   left-behind.sh snapshot FILE PLACE[=UPPER]...  the places' entries now
#   left-behind.sh new FILE PLACE[=UPPER]...       the run's new entries since,
#                                                  one path a line, sorted
set -euo pipefail

if [ $# -lt 3 ] || { [ "$1" != snapshot ] && [ "$1" != new ]; }; then
  echo "usage: $0 snapshot|new FILE PLACE[=UPPER]..." >&2
  exit 2
fi
mode=$1 file=$2
shift 2

entries() {
  local spec
  for spec in "$@"; do find "${spec%%=*}" -mindepth 1 -maxdepth 1; done | LC_ALL=C sort
}

# Whether the run wrote the entry PATH of the place SPEC: in the upper layer,
# and not as a whiteout (a character device 0/0 that hides a removed entry).
written() {
  local path=$1 spec=$2
  case "$spec" in
    *=*) ;;
    *) return 0 ;;
  esac
  local place=${spec%%=*} upper=${spec#*=}
  local own="$upper/${path#"$place"/}"
  [ -e "$own" ] || [ -L "$own" ] || return 1
  [ ! -c "$own" ] || [ "$(stat -c %t:%T "$own")" != 0:0 ]
}

if [ "$mode" = snapshot ]; then
  entries "$@" >"$file"
  exit 0
fi
entries "$@" | LC_ALL=C comm -13 "$file" - | while IFS= read -r path; do
  for spec in "$@"; do
    case "$path" in
      "${spec%%=*}"/*)
        if written "$path" "$spec"; then printf '%s\n' "$path"; fi
        break
        ;;
    esac
  done
done
