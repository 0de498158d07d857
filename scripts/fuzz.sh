#!/usr/bin/env bash
# Runs the libFuzzer targets of the clang build build-clang/ (every library
# with ASan and UBSan, scripts/clang-build.sh) over their checked-in corpus
# and regression cases, then on new inputs for a bounded time, several
# targets at once. Fails on any crash, sanitizer report, leak or broken
# check. New inputs go to build-clang/new-inputs/, crashes to
# build-clang/artifacts/.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# Without seconds (nor QV_FUZZ_SECONDS), the targets share one bound for
# the whole run, QV_FUZZ_BUDGET seconds (240), split among them by the
# rounds of QV_JOBS (all cores) targets run at once. Each target also
# stops after QV_FUZZ_RUNS (2000) new inputs. The targets are built first
# unless QV_CLANG_BUILT=1 says the whole clang tree is built already.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${QV_FUZZ_SECONDS:-}}"
# A fixed seed makes a run repeatable: the inputs tried are the same on
# every machine, only how many of them fit the time differs. QV_FUZZ_SEED=0
# lets libFuzzer choose.
seed="${QV_FUZZ_SEED:-1}"
shift || true
jobs="${QV_JOBS:-$(nproc)}"
build=build-clang

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi

if [ "${QV_CLANG_BUILT:-0}" != 1 ]; then
  programs=()
  for name in "${targets[@]}"; do programs+=("fuzz_$name"); done
  bash scripts/clang-build.sh "${programs[@]}"
fi

if [ -z "$seconds" ]; then
  budget="${QV_FUZZ_BUDGET:-240}"
  rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
  seconds=$(( budget / rounds ))
  [ "$seconds" -ge 1 ] || seconds=1
  echo "fuzz: ${#targets[@]} targets, $jobs at once, ${seconds}s each (${budget}s in all)"
fi
# A target that outlives its time by far (its corpus alone too slow, a
# hang between inputs) fails rather than stretching the run; the slack is
# wide enough for a start on a busy machine.
limit=$(( seconds + 300 ))

mkdir -p "$build/new-inputs" "$build/artifacts" "$build/logs" "$build/tmp" "$build/home"
export TMPDIR="$PWD/$build/tmp"
# librpm opens its database below the home (Debian's rpm keeps it in
# ~/.rpmdb): the targets get a home of their own, never the user's.
export HOME="$PWD/$build/home"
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
  local status=0
  timeout --kill-after=10 "$QV_FUZZ_LIMIT" "$bin" "${dict[@]}" "${seed_arg[@]}" -max_total_time="$seconds" -runs="${QV_FUZZ_RUNS:-2000}" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz $name: ok ($runs runs)"
  else
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      echo "fuzz $name: FAILED, still running after ${QV_FUZZ_LIMIT}s (log $log)"
    else
      echo "fuzz $name: FAILED (log $log)"
    fi
    grep -E -A25 'ERROR: |runtime error|fuzz oracle failed|deadly signal|uncaught exception' "$log" | head -60
    return 1
  fi
}
export -f run_one
export QV_FUZZ_SEED_VALUE="$seed" QV_FUZZ_LIMIT="$limit"

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build"
