#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (every library with ASan and
# UBSan) into build-fuzz/ and runs each target over its checked-in corpus
# and regression cases, then on new inputs for a bounded time, several
# targets at once. Fails on any crash, sanitizer report, leak or broken
# check. New inputs go to build-fuzz/new-inputs/, crashes to
# build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${QV_FUZZ_SECONDS:-20}}"
# A fixed seed makes a run repeatable: the inputs tried are the same on
# every machine, only how many of them fit the time differs. QV_FUZZ_SEED=0
# lets libFuzzer choose.
seed="${QV_FUZZ_SEED:-1}"
shift || true
jobs="${QV_JOBS:-$(nproc)}"
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi

mkdir -p "$build/new-inputs" "$build/artifacts" "$build/logs" "$build/tmp"
export TMPDIR="$PWD/$build/tmp"
suppressions=""
for f in fuzz/*.supp; do
  [ -e "$f" ] && suppressions="$PWD/$f"
done
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="${suppressions:+suppressions=$suppressions:}print_suppressions=0"

run_one() {
  local name="$1" seconds="$2" build="$3"
  local bin="$build/fuzz/fuzz_$name" log="$build/logs/$name.log"
  local dirs=("$build/new-inputs/$name")
  mkdir -p "$build/new-inputs/$name"
  [ -d "fuzz/corpus/$name" ] && dirs+=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && dirs+=("fuzz/regressions/$name")
  # fuzz/<name>.asan adds sanitizer options of one target (a known fault
  # being worked on, named in that file).
  if [ -f "fuzz/$name.asan" ]; then
    local extra
    extra="$(grep -v '^#' "fuzz/$name.asan" | tr -d '\n')"
    export ASAN_OPTIONS="$ASAN_OPTIONS:$extra"
  fi
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=("-dict=fuzz/dict/$name.dict")
  local seed_arg=()
  [ "$QV_FUZZ_SEED_VALUE" != 0 ] && seed_arg=(-seed="$QV_FUZZ_SEED_VALUE")
  if "$bin" "${dict[@]}" "${seed_arg[@]}" -max_total_time="$seconds" -runs="${QV_FUZZ_RUNS:-2000}" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1; then
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz $name: ok ($runs runs)"
  else
    echo "fuzz $name: FAILED (log $log)"
    grep -E -A25 'ERROR: |runtime error|fuzz oracle failed|deadly signal|uncaught exception' "$log" | head -60
    return 1
  fi
}
export -f run_one
export QV_FUZZ_SEED_VALUE="$seed"

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build"
