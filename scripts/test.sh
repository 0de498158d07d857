#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs every test;
# then runs the fuzz targets (scripts/fuzz.sh). scripts/sanitize.sh runs the
# whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; it is not
# part of this command until the leaks it reports in the package and component
# tests are fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/fuzz.sh
