#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) into build-asan/ and runs it; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
# Without the vptr check: a test that uses up every file descriptor makes
# UBSan's own memory probe (a pipe) fail, which it reports as a bad vptr of
# std::cerr. The fuzz build keeps the check.
flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF \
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
ctest --test-dir "$build" --output-on-failure -j"${QV_JOBS:-$(nproc)}"
