#!/usr/bin/env bash
# Installs what the build needs, configures, builds (GCC, build/) and runs
# every test; then builds the tree once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-clang/, scripts/clang-build.sh), runs the
# fuzz targets on it within one bound for them all (scripts/fuzz.sh) and the
# unit tests once more (scripts/sanitize.sh). A failed phase stops only the
# phases that need what it makes (a failed build the suite, a failed clang
# build the fuzz runs and the sanitizer pass); the others still run, so one
# run shows every fault. Any failure or sanitizer report fails the command,
# at the end, naming every phase that failed. Each phase's wall time is
# printed as it ends, and all of them with the total at the end (a failure
# too). Both builds go through ccache when it is installed.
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
# phase NAME [NEEDED...] -- COMMAND...: runs the command and records its wall
# time and whether it passed; skips it when a phase it needs did not pass.
phase() {
  local name="$1" start status=0 need
  shift
  local needs=()
  while [ "$1" != -- ]; do
    needs+=("$1")
    shift
  done
  shift
  for need in "${needs[@]}"; do
    if [ "${outcome[$need]:-}" != passed ]; then
      outcome[$name]=skipped
      phases+=("$(printf '%-18s skipped (%s did not pass)' "$name" "$need")")
      echo "== $name skipped: $need did not pass"
      return 0
    fi
  done
  start=$(date +%s)
  echo "== $name"
  "$@" || status=$?
  local line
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

phase dependencies -- bash scripts/install-deps.sh
# shellcheck source=scripts/compiler-cache.sh
. scripts/compiler-cache.sh
phase configure dependencies -- cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
phase build configure -- cmake --build build -j"$jobs"
phase suite build -- ctest --test-dir build --output-on-failure -j"$test_jobs"
phase "sanitizer build" dependencies -- bash scripts/clang-build.sh
export QV_CLANG_BUILT=1
phase fuzz "sanitizer build" -- bash scripts/fuzz.sh
phase "sanitizer suite" "sanitizer build" -- bash scripts/sanitize.sh
[ ${#failed[@]} -eq 0 ]
