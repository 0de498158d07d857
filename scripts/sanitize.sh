#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) into build-asan/ and runs the unit tests (not the end-to-end runs
# and the sample run, which scripts/test.sh runs in the plain build); any
# report, leaks included, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
# Without the vptr check: a test that uses up every file descriptor makes
# UBSan's own memory probe (a pipe) fail, which it reports as a bad vptr of
# std::cerr. The fuzz build keeps the check.
flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF \
  "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}"

suppressions=""
for f in fuzz/*.supp; do
  [ -e "$f" ] && suppressions="$PWD/$f"
done
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="${suppressions:+suppressions=$suppressions:}print_suppressions=0"
ctest --test-dir "$build" --output-on-failure -j"${QV_JOBS:-$(nproc)}" -LE 'e2e|sample_run'
