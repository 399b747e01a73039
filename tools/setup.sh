#!/usr/bin/env bash
# Installs, on Debian, what building and testing need, if anything is missing.
# `setup.sh build` installs only what building the program needs.
set -euo pipefail
# Building the program.
packages=(cmake g++ make)
if [ "${1:-all}" != build ]; then
    # The tests: GoogleTest, the JPEG encoder and decoder, and strace to watch
    # the program's calls. The Windows build: the cross compiler, `file` to
    # check what it made, and Wine (its 32-bit part needs the i386
    # architecture) to run it. The benchmarks need Google Benchmark, hyperfine
    # and GNU time, and mkfs.ext4 and rsync for the run on a disk; the fuzz
    # targets need clang and its runtime; the style checks need clang-format
    # and clang-tidy. The packages
    # need Debian's build flags and shared-library lookup (dpkg-dev), lintian,
    # man to render the manual page, unzip to look into the Windows zip and
    # icoutils to read the Windows program's resources; the manual page's test
    # lints it with mandoc and groff. The Windows program's test of names too
    # long for its listing makes an NTFS image (ntfs-3g). The check of the
    # quick start on a bare machine makes one with debootstrap. The end-to-end
    # suite runs on ext4, xfs, btrfs, exFAT (through FUSE) and NTFS (through
    # ntfs-3g) file systems, each made and mounted for it.
    packages+=(libgtest-dev libjpeg-turbo-progs strace
               file g++-mingw-w64-i686 wine wine32:i386 ntfs-3g
               libbenchmark-dev hyperfine time rsync
               clang libclang-rt-14-dev
               clang-format clang-tidy
               dpkg-dev lintian man-db unzip icoutils mandoc groff-base
               debootstrap
               e2fsprogs xfsprogs btrfs-progs exfatprogs exfat-fuse fuse3 mount)
fi
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
fi
# Another apt run (an unattended upgrade, a second terminal) may hold apt's
# locks for a while: wait for them, up to 10 minutes, rather than fail. apt
# waits for the package lock when asked to, but `update` does not wait for the
# lock on the package lists (apt 2.6), so that wait is done here, in the
# same steps of a second.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
update_lists() {
    local waited=0 out
    until out=$("${sudo[@]}" env LC_ALL=C apt-get "${wait_for_lock[@]}" update 2>&1); do
        if ! grep -q '^E: Could not get lock .*lists' <<<"$out" || [ "$waited" -ge 600 ]; then
            echo "$out" >&2
            return 1
        fi
        [ "$waited" -gt 0 ] || echo "Waiting for another apt run to let go of the package lists"
        sleep 1
        waited=$((waited + 1))
    done
    echo "$out"
}
update_lists
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${wait_for_lock[@]}" install -y --no-install-recommends "${missing[@]}"
