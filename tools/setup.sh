#!/usr/bin/env bash
# Installs, on Debian, what building and testing need, if anything is missing.
set -euo pipefail
# The Windows build: the cross compiler, `file` to check what it made, and
# Wine (its 32-bit part needs the i386 architecture) to run it. strace counts
# what the program reads; the benchmarks need Google Benchmark, hyperfine and
# GNU time; the fuzz targets need clang and its runtime.
packages=(cmake g++ make libgtest-dev libjpeg-turbo-progs
          file g++-mingw-w64-i686 wine wine32:i386
          strace libbenchmark-dev hyperfine time
          clang libclang-rt-14-dev)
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
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
