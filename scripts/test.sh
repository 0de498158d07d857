#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs every test;
# then runs the fuzz targets (scripts/fuzz.sh) and the unit tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh).
# Any failure or sanitizer report fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/fuzz.sh
bash scripts/sanitize.sh
