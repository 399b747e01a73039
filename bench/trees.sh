#!/usr/bin/env bash
# Times korvel-fixer on three generated photo trees against the least that its
# job costs on each, measured in the same hyperfine run, and prints a results
# table (Markdown) on standard output.
#
#   bash bench/trees.sh [--disk | --own-disk] [PROGRAM]
#
# Without PROGRAM it builds build/korvel-fixer (default build type) and times
# that. The trees are made under $KORVEL_BENCH_DIR (default
# /dev/shm/korvel-bench: memory, so that the figures are the program's and not
# the disk's) and removed at the end. They need about 7 GB there while they
# exist. $RUNS sets the timed runs per command.
#
# --disk (as root) times the same trees on an ext4 file system on a disk
# instead, with the page cache dropped before every run. It makes an ext4
# image of $KORVEL_BENCH_DISK_SIZE (default 8G) at $KORVEL_BENCH_IMAGE
# (default /var/tmp/korvel-bench.ext4, on a disk that can allocate it),
# mounts it on $KORVEL_BENCH_MOUNT (default /mnt/korvel-bench) through a loop
# device that bypasses the image file's page cache, and removes all of it at
# the end. The trees' pristine copies stay in memory, in $KORVEL_BENCH_DIR.
#
# --own-disk (as root) is --disk without the image: the runs happen in
# $KORVEL_BENCH_OWN_DIR (default /var/tmp/korvel-bench-own), on whatever file
# system holds it, the machine's own disk as a rule.
set -euo pipefail
cd "$(dirname "$0")/.."

disk=
own_disk=
if [ "${1:-}" = --disk ]; then
    disk=1
    shift
elif [ "${1:-}" = --own-disk ]; then
    disk=1
    own_disk=1
    shift
fi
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
if [ -n "$disk" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "--disk needs root: it mounts a file system and drops the page cache" >&2; exit 1; }
    for tool in mkfs.ext4 losetup rsync; do
        command -v "$tool" >/dev/null || { echo "--disk needs $tool" >&2; exit 1; }
    done
fi

rm -rf "$base"
mkdir -p "$base/pool"
command -v c++ >/dev/null || { echo "needs c++ (bash tools/setup.sh installs it)" >&2; exit 1; }
walk_floor="$base/walk_floor"
c++ -O2 -o "$walk_floor" bench/walk_floor.cpp
if [ -n "$disk" ]; then
    folder_copy="$base/folder_copy"
    c++ -O2 -o "$folder_copy" bench/folder_copy.cpp
fi
image=${KORVEL_BENCH_IMAGE:-/var/tmp/korvel-bench.ext4}
mount_point=${KORVEL_BENCH_MOUNT:-/mnt/korvel-bench}
loop_device=
made_own_dir=
clean_up() {
    if [ -n "$own_disk" ]; then
        [ -z "$made_own_dir" ] || rm -rf "$runs_in"
    elif [ -n "$disk" ]; then
        mountpoint -q "$mount_point" && umount "$mount_point"
        [ -z "$loop_device" ] || losetup -d "$loop_device"
        rm -f "$image"
        rmdir "$mount_point" 2>/dev/null || true
    fi
    [ -n "${KEEP:-}" ] || rm -rf "$base"
}
trap clean_up EXIT
log() { echo "== $*" >&2; }

# Where the timed runs happen: the memory folder itself, a folder on the
# machine's own disk, or the ext4 image.
runs_in=$base
if [ -n "$own_disk" ]; then
    runs_in=${KORVEL_BENCH_OWN_DIR:-/var/tmp/korvel-bench-own}
    [ ! -e "$runs_in" ] || { echo "$runs_in exists already; remove it or set KORVEL_BENCH_OWN_DIR" >&2; exit 1; }
    mkdir -p "$runs_in"
    made_own_dir=1
elif [ -n "$disk" ]; then
    log "making an ext4 file system in $image, mounted on $mount_point"
    [ ! -e "$image" ] || { echo "$image exists already; remove it or set KORVEL_BENCH_IMAGE" >&2; exit 1; }
    mkdir -p "$(dirname "$image")" "$mount_point"
    # Allocated up front (and not discarded again by mkfs), so that the disk
    # under the image does not allocate its blocks during the timed runs.
    fallocate -l "${KORVEL_BENCH_DISK_SIZE:-8G}" "$image"
    mkfs.ext4 -q -F -E nodiscard "$image"
    loop_device=$(losetup --find --show --direct-io=on "$image")
    mount "$loop_device" "$mount_point"
    runs_in=$mount_point
fi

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

work="$runs_in/work"
copy="$runs_in/copy"
mkdir -p "$work"
# Puts tree $1 back in the work folder as it was made, in place: the timed
# commands run in that folder, which must stay the same folder.
restore() { echo "find '$work' -mindepth 1 -delete && rm -rf '$copy' && cp -a '$base/pristine/$1/.' '$work/'"; }
# What must happen before each timed run on tree $1. The damaged tree is
# put back, since both commands change it or add to it; the others are left
# as they are, which check_outcome shows. On the disk, everything written is
# then made to reach it, and the page cache is emptied.
prepare() {
    local steps=true
    [ "$1" != damaged ] || steps=$(restore "$1")
    [ -z "$disk" ] || steps="$steps && sync && echo 3 > /proc/sys/vm/drop_caches"
    echo "bash -c \"$steps\""
}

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
# the total, the most from one file, and the number of files. Each thread is
# traced to a file of its own, so that no call is split over two lines.
bytes_read() {
    eval "$(restore "$1")"
    rm -f "$base"/trace.*
    (cd "$work" && strace -ff -y -s 0 -e trace=read,pread64,readv,preadv,preadv2 -o "$base/trace" "$program" >/dev/null)
    awk -v root="$work/" '
        match($0, /\(([0-9]+)<[^>]*>/) {
            path = substr($0, RSTART, RLENGTH); sub(/^\([0-9]+</, "", path); sub(/>$/, "", path)
            if (index(path, root) != 1 || path !~ /\.jpg$/) next
            n = split($0, parts, " = "); taken[path] += parts[n] + 0
        }
        END { for (p in taken) { total += taken[p]; files++; if (taken[p] > most) most = taken[p] }
              printf "%d bytes in all from %d files, at most %d from one\n", total, files, most }
    ' "$base"/trace.*
}

# The floors, run with no shell between hyperfine and them (-N), in the work
# folder; on the disk a copy is done only once it is there (sync -f: the file
# system it is on, not the whole machine's).
declare -A floor=(
    [sound]="find . -type f -iname '*.jpg' -exec head -c 16 {} +"
    [damaged]="cp -r $work $copy"
    [no-header]="find . -type f -iname '*.jpg' -exec cat {} +"
)
declare -A shown=(
    [sound]="find . -type f -iname '*.jpg' -exec head -c 16 {} +"
    [damaged]="cp -r TREE COPY"
    [no-header]="find . -type f -iname '*.jpg' -exec cat {} + >/dev/null"
)
declare -A goal=([sound]=1.5 [damaged]=1.3 [no-header]=1.0)
# Our own walker that takes one file after another (bench/walk_floor.cpp),
# with the goal against it: the tool reads ahead, so on a disk it should be
# well under it.
declare -A walk_floor_command=([sound]="$walk_floor" [no-header]="$walk_floor --whole")
declare -A walk_floor_goal=([sound]=1.2 [no-header]=)
if [ -n "$disk" ]; then
    floor[damaged]="sh -c 'cp -r $work $copy && sync -f $copy'"
    shown[damaged]="cp -r TREE COPY && sync"
    goal=([sound]=1.2 [damaged]=1.15 [no-header]=)
    walk_floor_goal=([sound]=0.5 [no-header]=0.65)
fi

# System calls per file of tree $1: the program's and the floor's, counted by
# strace -c -f over a whole run, start-up and folders included.
calls_per_file() {
    local command
    for command in "$program" "${floor[$1]}" "${walk_floor_command[$1]}"; do
        eval "$(restore "$1")"
        (cd "$work" && eval "strace -c -f -o '$base/calls' $command" >/dev/null)
        awk -v files="$files_per_tree" '$NF == "total" { printf "%.1f\n", $4 / files }' "$base/calls"
    done
}

# One table row: tree $1, the program's median $2 and the floor's $3 (seconds),
# the floor as shown $4, its goal $5, and peak memory $6 against the largest file $7.
row() {
    awk -v tree="$1" -v fixer="$2" -v floor_time="$3" -v floor_command="$4" -v goal="$5" -v memory="$6" \
        -v largest="$7" 'BEGIN {
        ratio = fixer / floor_time
        limit = largest / 1024 + 8192
        printf "| %s | %.1f ms | `%s` | %.1f ms | %.2f | %s | %.1f MiB | %.1f MiB%s |\n",
            tree, fixer * 1000, floor_command, floor_time * 1000, ratio,
            (goal == "" ? "none set" : (ratio <= goal ? "at most " : "MISSED: at most ") goal),
            memory / 1024, limit / 1024, (memory <= limit ? "" : " (MISSED)")
    }'
}

load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
rows=()
sound_read=$(bytes_read sound)
mapfile -t sound_calls < <(calls_per_file sound)
for tree in sound damaged no-header; do
    check_outcome "$tree"
    log "timing the $tree tree"
    commands=(--prepare "$(prepare "$tree")" --command-name "korvel-fixer" "$program"
              --prepare "$(prepare "$tree")" --command-name "floor" "${floor[$tree]}")
    # On the disk, the tool waits for each repaired copy to reach it before
    # putting it in place; a copy that does the same is its floor too.
    # And since a batch never spans two folders, so does a copy that waits
    # for each folder's copies before it begins the next.
    if [ -n "$disk" ] && [ "$tree" = damaged ]; then
        commands+=(--prepare "$(prepare "$tree")" --command-name "each copy flushed" "rsync -r --fsync $work/ $copy/"
                   --prepare "$(prepare "$tree")" --command-name "each folder flushed" "$folder_copy $work $copy")
    fi
    if [ "$tree" != damaged ]; then
        commands+=(--prepare "$(prepare "$tree")" --command-name "one file after another"
                   "${walk_floor_command[$tree]}")
    fi
    (cd "$work" && hyperfine -N --style basic --warmup 2 --runs "$runs" --export-json "$base/$tree.json" \
        "${commands[@]}" >&2)
    mapfile -t times < <(medians "$base/$tree.json")
    largest=$(find "$base/pristine/$tree" -type f -printf '%s\n' | sort -n | tail -1)
    memory=$(peak_memory "$tree")
    rows+=("$(row "$tree" "${times[0]}" "${times[1]}" "${shown[$tree]}" "${goal[$tree]}" "$memory" "$largest")")
    if [ "$tree" != damaged ]; then
        shown_walk_floor=${walk_floor_command[$tree]/#$walk_floor/walk_floor}
        rows+=("$(row "$tree" "${times[0]}" "${times[2]}" "$shown_walk_floor" "${walk_floor_goal[$tree]}" "$memory" \
            "$largest")")
    elif [ ${#times[@]} -gt 2 ]; then
        rows+=("$(row "$tree" "${times[0]}" "${times[2]}" "rsync -r --fsync TREE/ COPY/" "" "$memory" "$largest")")
        rows+=("$(row "$tree" "${times[0]}" "${times[3]}" "folder_copy TREE COPY" "" "$memory" "$largest")")
    fi
done

where="in $runs_in ($(df -T "$runs_in" | awk 'NR == 2 { print $2 }'))"
if [ -n "$own_disk" ]; then
    where="$where, on $(df -T "$runs_in" | awk 'NR == 2 { print $1 }'), the page cache dropped before every run"
elif [ -n "$disk" ]; then
    where="$where, on a loop device over $image ($(df -T "$(dirname "$image")" | awk 'NR == 2 { print $2 " on " $1 }')), the page cache dropped before every run"
fi
echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1); load average before: $load_before."
echo "$files_per_tree files a tree, $runs timed runs each (median), $where."
echo
echo "| tree | korvel-fixer | floor | floor time | ratio | goal | peak memory | memory limit |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)."
echo
echo "Read from the sound tree: $sound_read; the tree holds $(du -sb --apparent-size "$base/pristine/sound" | cut -f1) bytes."
echo "System calls per sound file (strace -c -f, start-up and folders included): korvel-fixer ${sound_calls[0]}, floor ${sound_calls[1]}, walk_floor ${sound_calls[2]}."
