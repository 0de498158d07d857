#!/usr/bin/env bash
# Installs what the build needs, configures, builds (GCC, build/) and runs
# every test; then builds the tree once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-clang/, scripts/clang-build.sh), runs the
# fuzz targets on it within one bound for them all (scripts/fuzz.sh) and the
# unit tests once more (scripts/sanitize.sh). Any failure or sanitizer report
# fails the command. Each phase's wall time is printed as it ends, and all of
# them with the total at the end (a failure too). Both builds go through
# ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QV_JOBS:-$(nproc)}"

phases=()
started=$(date +%s)
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
summary() {
  local status=$?
  echo
  echo "test.sh: wall time per phase"
  local line
  for line in "${phases[@]}"; do echo "  $line"; done
  printf '  %-18s %s\n' total "$(clock $(($(date +%s) - started)))"
  [ "$status" -eq 0 ] || echo "test.sh: FAILED (status $status)"
}
trap summary EXIT
# phase NAME COMMAND...: runs the command and records its wall time.
phase() {
  local name="$1" start status=0
  shift
  start=$(date +%s)
  echo "== $name"
  "$@" || status=$?
  local line
  line=$(printf '%-18s %s' "$name" "$(clock $(($(date +%s) - start)))")
  [ "$status" -eq 0 ] || line="$line (failed)"
  phases+=("$line")
  echo "== $line"
  return "$status"
}

phase dependencies bash scripts/install-deps.sh
# shellcheck source=scripts/compiler-cache.sh
. scripts/compiler-cache.sh
phase configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
phase build cmake --build build -j"$jobs"
phase suite ctest --test-dir build --output-on-failure -j"$jobs"
phase "sanitizer build" bash scripts/clang-build.sh
export QV_CLANG_BUILT=1
phase fuzz bash scripts/fuzz.sh
phase "sanitizer suite" bash scripts/sanitize.sh
