#!/usr/bin/env bash
# Runs the unit tests of the clang build build-clang/ (everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, scripts/clang-build.sh),
# not the end-to-end runs and the sample run, which scripts/test.sh runs in
# the plain build; any report, leaks included, fails the run. The tree is
# built first unless QV_CLANG_BUILT=1 says it is built already.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-clang
if [ "${QV_CLANG_BUILT:-0}" != 1 ]; then
  bash scripts/clang-build.sh
fi

suppressions=""
for f in fuzz/*.supp; do
  [ -e "$f" ] && suppressions="$PWD/$f"
done
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="${suppressions:+suppressions=$suppressions:}print_suppressions=0"
jobs="${QV_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j"${QV_TEST_JOBS:-$((jobs + jobs / 4))}" -LE 'e2e|sample_run'
