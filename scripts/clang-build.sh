#!/usr/bin/env bash
# Configures and builds the clang tree build-clang/: every library and unit
# test with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer targets of fuzz/ (only they carry the fuzzer's instrumentation);
# not the installer program and the end-to-end runs, which only the plain
# build's passes start.
# One build serves both the fuzz runs (scripts/fuzz.sh) and the sanitizer
# pass of the unit tests (scripts/sanitize.sh).
#
#   scripts/clang-build.sh [target...]     (no target: everything)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-clang
# shellcheck source=scripts/compiler-cache.sh
. scripts/compiler-cache.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
target_args=()
for t in "$@"; do target_args+=(--target "$t"); done
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}" "${target_args[@]}"
