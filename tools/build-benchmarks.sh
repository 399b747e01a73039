#!/usr/bin/env bash
# Builds the benchmarks in a build folder of their own, so that they keep
# compiling; it never runs them, since timings belong to bench/, not to CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-benchmarks -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKORVEL_BUILD_BENCHMARKS=ON
cmake --build build-benchmarks -j"$(nproc)"
