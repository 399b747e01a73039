#!/usr/bin/env bash
# Builds the tool and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole suite; any finding fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
