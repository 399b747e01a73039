#!/usr/bin/env bash
# Builds the tool and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DKORVEL_REQUIRE_TESTS=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The end-to-end suite again on each kind of file system, each mounted for it.
bash tools/test-file-systems.sh build
# The same end-to-end suite on the 32-bit Windows program, under Wine.
bash tools/test-windows.sh
