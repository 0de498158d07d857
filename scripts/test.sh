#!/usr/bin/env bash
# Installs what the build needs, configures, builds (GCC, build/) and runs
# every test; then builds the tree once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-clang/, scripts/clang-build.sh), runs the
# fuzz targets on it within one bound for them all (scripts/fuzz.sh) and the
# unit tests once more (scripts/sanitize.sh). The clang build runs beside the
# suite at the lowest priority: the suite's tests leave the cores idle part
# of the time while they wait on their servers and tools, and the build
# takes only that time until the suite ends; its output is printed when it
# ends. A failed phase stops only the phases that need what it makes (a
# failed build the suite, a failed clang build the fuzz runs and the
# sanitizer pass); the others still run, so one run shows every fault. Any
# failure or sanitizer report fails the command, at the end, naming every
# phase that failed. Each phase's wall time is printed as it ends, and all
# of them with the total at the end (a failure too). Both builds go through
# ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QV_JOBS:-$(nproc)}"
# The tests spend part of their time waiting on servers, tools and timers:
# a quarter more of them at once than cores keeps the cores busy.
test_jobs=$((jobs + jobs / 4))
export QV_TEST_JOBS="$test_jobs"

phases=()
failed=()
declare -A outcome=()
started=$(date +%s)
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
summary() {
  local status=$?
  stop_background
  echo
  echo "test.sh: wall time per phase"
  local line
  for line in "${phases[@]}"; do echo "  $line"; done
  printf '  %-18s %s\n' total "$(clock $(($(date +%s) - started)))"
  if [ ${#failed[@]} -gt 0 ]; then
    local list
    list=$(printf ', %s' "${failed[@]}")
    echo "test.sh: FAILED: ${list:2}"
  elif [ "$status" -ne 0 ]; then
    echo "test.sh: FAILED (status $status)"
  fi
}
trap summary EXIT
# parse NAME [NEEDED...] -- COMMAND...: sets the caller's `needs` and
# `command` arrays.
parse() {
  shift
  needs=()
  while [ "$1" != -- ]; do
    needs+=("$1")
    shift
  done
  shift
  command=("$@")
}
# ready NAME [NEEDED...]: whether every phase NAME needs passed; when one
# did not, NAME is recorded as skipped.
ready() {
  local name="$1" need
  shift
  for need in "$@"; do
    if [ "${outcome[$need]:-}" != passed ]; then
      outcome[$name]=skipped
      phases+=("$(printf '%-18s skipped (%s did not pass)' "$name" "$need")")
      echo "== $name skipped: $need did not pass"
      return 1
    fi
  done
}
# record NAME START STATUS: records the phase's wall time since START and
# whether it passed.
record() {
  local name="$1" start="$2" status="$3" line
  line=$(printf '%-18s %s' "$name" "$(clock $(($(date +%s) - start)))")
  if [ "$status" -eq 0 ]; then
    outcome[$name]=passed
  else
    outcome[$name]=failed
    failed+=("$name")
    line="$line (failed, status $status)"
  fi
  phases+=("$line")
  echo "== $line"
}
# phase NAME [NEEDED...] -- COMMAND...: runs the command and records its wall
# time and whether it passed; skips it when a phase it needs did not pass.
phase() {
  local name="$1" start status=0
  local needs command
  parse "$@"
  ready "$name" "${needs[@]}" || return 0
  start=$(date +%s)
  echo "== $name"
  "${command[@]}" || status=$?
  record "$name" "$start" "$status"
}

# background NAME [NEEDED...] -- COMMAND...: starts the command as `phase`
# would, but in the background at the lowest priority, in a process group of
# its own, its output kept in a file; `finish NAME` waits for it, prints its
# output and records its time and outcome as `phase` does.
declare -A bg_pid=() bg_start=() bg_log=()
background() {
  local name="$1"
  local needs command
  parse "$@"
  ready "$name" "${needs[@]}" || return 0
  bg_log[$name]=$(mktemp --suffix=.log "$PWD/.phase-XXXXXX")
  bg_start[$name]=$(date +%s)
  echo "== $name (beside the next phase, at the lowest priority; its output follows when it ends)"
  # A session of its own is also a group of its own for the scheduler's
  # automatic grouping, which shares the CPU between groups as equals
  # whatever their processes' nice value: the group is lowered as well.
  setsid sh -c 'echo 19 2>/dev/null >/proc/self/autogroup; exec nice -n 19 "$@"' sh "${command[@]}" \
    >"${bg_log[$name]}" 2>&1 </dev/null &
  bg_pid[$name]=$!
}
finish() {
  local name="$1" status=0
  [ -n "${bg_pid[$name]:-}" ] || return 0
  wait "${bg_pid[$name]}" || status=$?
  unset "bg_pid[$name]"
  cat "${bg_log[$name]}"
  rm -f "${bg_log[$name]}"
  record "$name" "${bg_start[$name]}" "$status"
}
# A run that ends early takes its background phase along.
stop_background() {
  local name
  for name in "${!bg_pid[@]}"; do
    kill -TERM -- "-${bg_pid[$name]}" 2>/dev/null || true
    wait "${bg_pid[$name]}" 2>/dev/null || true
    rm -f "${bg_log[$name]}"
  done
}

phase dependencies -- bash scripts/install-deps.sh
# shellcheck source=scripts/compiler-cache.sh
. scripts/compiler-cache.sh
phase configure dependencies -- cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
phase build configure -- cmake --build build -j"$jobs"
background "sanitizer build" dependencies -- bash scripts/clang-build.sh
phase suite build -- ctest --test-dir build --output-on-failure -j"$test_jobs"
finish "sanitizer build"
export QV_CLANG_BUILT=1
phase fuzz "sanitizer build" -- bash scripts/fuzz.sh
phase "sanitizer suite" "sanitizer build" -- bash scripts/sanitize.sh
[ ${#failed[@]} -eq 0 ]
