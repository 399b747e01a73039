#!/usr/bin/env bash
# Times korvel-fixer on three generated photo trees against the least that its
# job costs on each, measured in the same hyperfine run, and prints a results
# table (Markdown) on standard output.
#
#   bash bench/trees.sh [PROGRAM]
#
# Without PROGRAM it builds build/korvel-fixer (default build type) and times
# that. The trees are made under
# $KORVEL_BENCH_DIR (default /dev/shm/korvel-bench: memory, so that the figures
# are the program's and not the disk's) and removed at the end. They need
# about 7 GB there while they exist. $RUNS sets the timed runs per command.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
    bash tools/setup.sh >&2
    cmake -S . -B build >&2
    cmake --build build -j"$(nproc)" --target korvel-fixer >&2
fi
program=$(realpath "${1:-build/korvel-fixer}")
base=${KORVEL_BENCH_DIR:-/dev/shm/korvel-bench}
runs=${RUNS:-10}
files_per_tree=2000
for tool in cjpeg hyperfine strace /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "needs $tool (bash tools/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "no program at $program; build it first" >&2; exit 1; }

rm -rf "$base"
mkdir -p "$base/pool"
trap '[ -n "${KEEP:-}" ] || rm -rf "$base"' EXIT
log() { echo "== $*" >&2; }

# A pool of real encoder output: noise pictures of growing size, so that the
# files run from about 100 KiB to 1 MiB. Every tree is built from these.
log "encoding the picture pool"
pool=()
for i in $(seq 0 31); do
    width=$((440 + i * 28))
    height=$((width * 3 / 4))
    picture="$base/pool/$i.jpg"
    { printf 'P6\n%d %d\n255\n' "$width" "$height"; head -c $((width * height * 3)) /dev/urandom; } |
        cjpeg -quality 85 >"$picture"
    size=$(stat -c %s "$picture")
    if [ "$size" -lt 102400 ] || [ "$size" -gt 1048576 ]; then
        echo "pool picture $i is $size bytes, outside 100 KiB to 1 MiB" >&2
        exit 1
    fi
    pool+=("$picture")
done

# The path of file number $1 in a tree: 10 folders of 10 folders of 20 photos.
photo_path() {
    printf '%s/set-%02d/roll-%02d/IMG_%04d.jpg' "$2" $(($1 / 200)) $(($1 / 20 % 10)) "$1"
}

# Sound files: the encoder's output as it is, starting with the JFIF header.
# Damaged: 1 to 4 KiB of junk ahead of it. No header: the JFIF segment
# swapped for a minimal Exif one, as a camera writes it.
exif_start=$'\xFF\xD8\xFF\xE1\x00\x08Exif\x00\x00'
for tree in sound damaged no-header; do
    log "making the $tree tree"
    root="$base/pristine/$tree"
    for n in $(seq 0 $((files_per_tree - 1))); do
        path=$(photo_path "$n" "$root")
        mkdir -p "${path%/*}"
        picture=${pool[$((n % ${#pool[@]}))]}
        case $tree in
        sound) cp "$picture" "$path" ;;
        damaged) { head -c $((1024 + RANDOM % 3073)) /dev/urandom; cat "$picture"; } >"$path" ;;
        no-header) { printf '%s' "$exif_start"; tail -c +21 "$picture"; } >"$path" ;;
        esac
    done
done

work="$base/work"
copy="$base/copy"
restore() { echo "rm -rf '$work' '$copy' && cp -a '$base/pristine/$1' '$work'"; }

# Runs the program once on a fresh copy of tree $1 and checks that it did its
# job there: repaired every damaged file and left the others as they were.
check_outcome() {
    eval "$(restore "$1")"
    local dots
    dots=$(cd "$work" && "$program" | tail -n +4 | tr -cd . | wc -c)
    case $1 in
    damaged)
        [ "$dots" -eq "$files_per_tree" ] &&
            [ "$(find "$work" -name '*.jpg_old.jpg' | wc -l)" -eq "$files_per_tree" ] ;;
    *) [ "$dots" -eq 0 ] && diff -r -q "$base/pristine/$1" "$work" >/dev/null ;;
    esac || { echo "the program did not do what it should on the $1 tree" >&2; exit 1; }
}

# The median times (seconds) in a hyperfine JSON export, one a line, in the
# order of the commands.
medians() { sed -n 's/^ *"median": *\([0-9.e+-]*\),*$/\1/p' "$1"; }

# Peak resident memory of the program on a fresh copy of tree $1, in KiB.
peak_memory() {
    eval "$(restore "$1")"
    (cd "$work" && /usr/bin/time -f %M -o "$base/memory" "$program" >/dev/null)
    cat "$base/memory"
}

# What the program reads of the files of tree $1, from a trace of its reads:
# the total, the most from one file, and the number of files.
bytes_read() {
    eval "$(restore "$1")"
    (cd "$work" && strace -f -y -s 0 -e trace=read,pread64,readv,preadv -o "$base/trace" "$program" >/dev/null)
    awk -v root="$work/" '
        match($0, /\(([0-9]+)<[^>]*>/) {
            path = substr($0, RSTART, RLENGTH); sub(/^\([0-9]+</, "", path); sub(/>$/, "", path)
            if (index(path, root) != 1 || path !~ /\.jpg$/) next
            n = split($0, parts, " = "); taken[path] += parts[n] + 0
        }
        END { for (p in taken) { total += taken[p]; files++; if (taken[p] > most) most = taken[p] }
              printf "%d bytes in all from %d files, at most %d from one\n", total, files, most }
    ' "$base/trace"
}

declare -A floor=(
    [sound]="find . -type f -iname '*.jpg' -exec head -c 16 {} +"
    [damaged]="cp -r '$work' '$copy'"
    [no-header]="find . -type f -iname '*.jpg' -exec cat {} + >/dev/null"
)
declare -A shown=(
    [sound]="find . -type f -iname '*.jpg' -exec head -c 16 {} +"
    [damaged]="cp -r TREE COPY"
    [no-header]="find . -type f -iname '*.jpg' -exec cat {} + >/dev/null"
)
declare -A goal=([sound]=2 [damaged]=1.5 [no-header]=1.3)

rows=()
sound_read=$(bytes_read sound)
for tree in sound damaged no-header; do
    check_outcome "$tree"
    log "timing the $tree tree"
    hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$base/$tree.json" \
        --prepare "$(restore "$tree")" --command-name "korvel-fixer" "cd '$work' && '$program'" \
        --prepare "$(restore "$tree")" --command-name "floor" "cd '$work' && ${floor[$tree]}" >&2
    mapfile -t times < <(medians "$base/$tree.json")
    largest=$(find "$base/pristine/$tree" -type f -printf '%s\n' | sort -n | tail -1)
    memory=$(peak_memory "$tree")
    rows+=("$(awk -v tree="$tree" -v fixer="${times[0]}" -v floor_time="${times[1]}" -v goal="${goal[$tree]}" \
        -v floor_command="${shown[$tree]}" -v memory="$memory" -v largest="$largest" 'BEGIN {
        ratio = fixer / floor_time
        limit = largest / 1024 + 8192
        printf "| %s | %.1f ms | `%s` | %.1f ms | %.2f | %s %s | %.1f MiB | %.1f MiB%s |\n",
            tree, fixer * 1000, floor_command, floor_time * 1000, ratio,
            (ratio <= goal ? "at most" : "MISSED: at most"), goal,
            memory / 1024, limit / 1024, (memory <= limit ? "" : " (MISSED)")
    }')")
done

echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1);"
echo "$files_per_tree files a tree, $runs timed runs each (median), in $base ($(df -T "$base" | awk 'NR == 2 { print $2 }'))."
echo
echo "| tree | korvel-fixer | floor | floor time | ratio | goal | peak memory | memory limit |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Read from the sound tree: $sound_read; the tree holds $(du -sb --apparent-size "$base/pristine/sound" | cut -f1) bytes."
