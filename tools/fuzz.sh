#!/usr/bin/env bash
# Builds the fuzz targets and runs each from its seed corpus for a while; stops
# and fails at the first crash, sanitizer finding or broken promise.
#
#   tools/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#
# TARGET is one of tail_compare, find_text, repair_offset, fix_file (default:
# all, 20 seconds each). The committed seeds are never changed: each run works
# on a copy, and whatever input made a target fail is kept in build-fuzz/failures/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tail_compare find_text repair_offset fix_file)

bash tools/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null

work=$(mktemp -d)
# The repair target makes and removes a folder for every input; a memory file
# system keeps that from being the slow part.
scratch=$work/scratch
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=$(mktemp -d /dev/shm/korvel-fuzz.XXXXXX)
trap 'rm -rf "$work" "$scratch"' EXIT
mkdir -p "$scratch"
failures=$PWD/build-fuzz/failures
mkdir -p "$failures"

for target in "${targets[@]}"; do
    corpus=$work/corpus-$target
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/
    log=$work/$target.log
    if ! TMPDIR=$scratch build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
        -dict=fuzz/jpeg.dict -artifact_prefix="$failures/$target-" "$corpus" 2>"$log"; then
        tail -n 40 "$log"
        echo "fuzz_$target: FAILED (the input is kept in $failures/)"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: $runs executions in ${seconds}s, no failure"
done
