#!/usr/bin/env bash
# Builds the fuzz targets and runs each from its seed corpus for a while, as
# many at once as there are CPUs; fails if any target meets a crash, a
# sanitizer finding or a broken promise, each of which ends that target.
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

# Each target for its whole time on a CPU of its own, as many at once as
# there are CPUs: a target's time is wall-clock time.
fuzz_one() {
    local target=$1 corpus=$work/corpus-$1 log=$work/$1.log
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/
    TMPDIR=$scratch/$target build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
        -dict=fuzz/jpeg.dict -artifact_prefix="$failures/$target-" "$corpus" 2>"$log"
}
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    mkdir -p "$scratch/$target"
    (if fuzz_one "$target"; then echo 0; else echo 1; fi >"$work/$target.status") &
done
wait
status=0
for target in "${targets[@]}"; do
    log=$work/$target.log
    if [ "$(cat "$work/$target.status")" != 0 ]; then
        tail -n 40 "$log"
        echo "fuzz_$target: FAILED (the input is kept in $failures/)"
        status=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: $runs executions in ${seconds}s, no failure"
done
exit "$status"
