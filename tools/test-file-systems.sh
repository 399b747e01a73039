#!/usr/bin/env bash
# Runs the end-to-end suite (the EndToEnd and BadInput cases), and the
# power-cut, fault-injection, crash and interruption suites where they are
# built, on each kind of file system that photos live on, each made in an
# image file and mounted for the run: ext4, xfs and btrfs through a loop
# device, exFAT through exfat-fuse and NTFS through ntfs-3g, each on a loop
# device too, and tmpfs. On ext2 only the cases that tell how each copy
# reaches the disk run: it has ext4's mark, but not its flushes. Needs root,
# loop devices, /dev/fuse and
# what tools/setup.sh installs. Where a kind cannot be mounted its cases skip,
# each saying why; under CI (CI=true) that fails the run instead.
#
# tools/test-file-systems.sh [BUILD_DIR [KIND...]]
# BUILD_DIR build-wine runs the Windows program's suite under Wine; the
# caller sets up Wine as tools/test-windows.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(ext4 xfs btrfs exfat ntfs tmpfs ext2)
suite="$PWD/$build/tests/korvel_end_to_end_tests"
[ -x "$suite" ] || { echo "no $suite: build first" >&2; exit 1; }
cases='EndToEnd.*:BadInput*'
# Each suite's cases that run here, and the suite: the suite last, since its
# path may hold spaces. The suites that trace the Linux program or preload
# into it are not built for Wine.
suites=("$cases $suite")
traced="$PWD/$build/tests/korvel"
[ ! -x "${traced}_power_cut_tests" ] || suites+=("PowerCut.*:Batches.* ${traced}_power_cut_tests")
[ ! -x "${traced}_fault_injection_tests" ] || suites+=("* ${traced}_fault_injection_tests")
[ ! -x "${traced}_interruption_tests" ] || suites+=("* ${traced}_interruption_tests")

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-file-systems.XXXXXX")
# Whatever was mounted or attached below $work, found afresh, since each kind
# is set up in a job of its own; also after a failure or an interruption.
cleanup() {
    local at image device
    # /proc/mounts writes a space, a tab or a backslash in a path as an octal escape.
    while IFS= read -r at; do
        umount "$at" 2>/dev/null || umount -l "$at" 2>/dev/null || echo "could not unmount $at" >&2
    done < <(awk -v root="$work/" '{
                 at = $2
                 gsub(/\\040/, " ", at); gsub(/\\011/, "\t", at); gsub(/\\134/, "\\", at)
                 if (index(at, root) == 1) print at
             }' /proc/mounts | sort -r)
    for image in "$work"/*.img; do
        [ -e "$image" ] || continue
        for device in $(losetup --noheadings --output NAME --associated "$image" 2>/dev/null); do
            losetup -d "$device" || echo "could not detach $device" >&2
        done
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Why `kind` cannot be mounted here, or nothing when it can be tried.
why_not() {
    local kind=$1 tool
    [ "$(id -u)" -eq 0 ] || { echo "mounting needs root"; return; }
    case $kind in
    ext4) tool=mkfs.ext4 ;; ext2) tool=mkfs.ext2 ;; xfs) tool=mkfs.xfs ;; btrfs) tool=mkfs.btrfs ;;
    exfat) tool=mount.exfat-fuse ;; ntfs) tool=ntfs-3g ;; tmpfs) return ;;
    esac
    command -v "$tool" >/dev/null || { echo "$tool is not installed (tools/setup.sh installs it)"; return; }
    case $kind in
    exfat | ntfs) [ -c /dev/fuse ] || { echo "there is no /dev/fuse"; return; } ;;
    esac
    case $kind in
    ext4 | ext2 | xfs | btrfs | exfat | ntfs) [ -e /dev/loop-control ] || { echo "there are no loop devices"; return; } ;;
    esac
}

# Makes a file system of `kind` in an image and mounts it on `at`. The image
# is sparse and large enough for the suite's 4 GiB files, which exFAT, having
# no sparse files, writes out in full.
mount_kind() {
    local kind=$1 at=$2 image="$work/$1.img" device
    mkdir -p "$at"
    if [ "$kind" = tmpfs ]; then
        mount -t tmpfs -o size=16g korvel-tmpfs "$at"
        return
    fi
    truncate -s 16G "$image"
    case $kind in
    ext4) mkfs.ext4 -q -F "$image" ;;
    ext2) mkfs.ext2 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkfs.ntfs -F -Q "$image" >/dev/null 2>&1 ;;
    esac
    case $kind in
    ext4 | xfs | btrfs) device=$(losetup --find --show "$image") && mount "$device" "$at" ;;
    # Named, so that ext2's own driver takes it where the kernel has one.
    ext2) device=$(losetup --find --show "$image") && mount -t ext2 "$device" "$at" ;;
    # exfat-fuse takes only a block device.
    exfat) device=$(losetup --find --show "$image") && mount.exfat-fuse -o quiet "$device" "$at" ;;
    # Through a block device, as a disk's NTFS partition is mounted (fuseblk):
    # there the kernel waits for each file's release, where on an image
    # file's mount (fuse) a release may come after a later removal, which
    # ntfs-3g then makes a rename to .fuse_hidden for a moment.
    ntfs) device=$(losetup --find --show "$image") && ntfs-3g "$device" "$at" ;;
    esac
}

# Runs the suite on `kind`, or lists its cases as skipped with the reason;
# leaves the counts in $work/KIND.counts.
run_kind() {
    local kind=$1 at="$work/mnt/$1" log="$work/$1.log" reason
    reason=$(why_not "$kind")
    if [ -z "$reason" ] && ! mount_kind "$kind" "$at" >"$work/$kind.mount" 2>&1; then
        reason="mounting failed: $(tr '\n' ' ' <"$work/$kind.mount")"
    fi
    if [ -n "$reason" ] && [ "${CI:-}" = true ]; then
        echo "$kind: in CI every kind must be mounted, but: $reason"
        echo "0 1 0" >"$work/$kind.counts"
        return
    fi
    local entry binary filter passed=0 failed=0 skipped=0
    if [ -n "$reason" ]; then
        local test
        for entry in "${suites[@]}"; do
            read -r filter binary <<<"$entry"
            [ "$kind" != ext2 ] || filter='Durability.*'
            while read -r test; do
                echo "[ SKIPPED  ] $kind: $test: $reason"
                skipped=$((skipped + 1))
            done < <("$binary" --gtest_filter="$filter" --gtest_list_tests |
                     awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
        done
        echo "0 0 $skipped" >"$work/$kind.counts"
        return
    fi
    mkdir -p "$at/tmp"
    local n=0 xml status total failures skips
    for entry in "${suites[@]}"; do
        read -r filter binary <<<"$entry"
        [ "$kind" != ext2 ] || filter='Durability.*'
        n=$((n + 1)) xml="$work/$kind.$n.xml" status=0
        KORVEL_TEST_SCRATCH="$at/tmp" KORVEL_TEST_FILE_SYSTEM=$kind "$binary" --gtest_filter="$filter" \
            --gtest_output="xml:$xml" >"$log" 2>&1 || status=$?
        sed "s/^/$kind: /" "$log"
        # gtest's report counts failures and skips among its tests.
        total=$(grep -o -m1 'tests="[0-9]*"' "$xml" 2>/dev/null | tr -dc 0-9 || true)
        failures=$(grep -o -m1 'failures="[0-9]*"' "$xml" 2>/dev/null | tr -dc 0-9 || true)
        skips=$(grep -c '<skipped' "$xml" 2>/dev/null || true)
        [ -n "$total" ] || { total=0; failures=1; }
        [ "$status" -eq 0 ] || [ "$failures" -gt 0 ] || failures=1
        passed=$((passed + total - failures - skips)) failed=$((failed + failures)) skipped=$((skipped + skips))
    done
    echo "$passed $failed $skipped" >"$work/$kind.counts"
}

echo "== the end-to-end suite of $build, and the power-cut, fault, crash and interruption suites where built, on: ${kinds[*]}"
for kind in "${kinds[@]}"; do
    run_kind "$kind" >"$work/$kind.out" 2>&1 &
done
wait
passed=0 failed=0 skipped=0
for kind in "${kinds[@]}"; do cat "$work/$kind.out"; done
echo
printf '%-8s %7s %7s %8s\n' kind passed failed skipped
for kind in "${kinds[@]}"; do
    read -r p f s <"$work/$kind.counts"
    printf '%-8s %7d %7d %8d\n' "$kind" "$p" "$f" "$s"
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
echo "file-systems: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
