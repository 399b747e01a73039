#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program and runs the end-to-end suite on it
# under Wine. Needs what tools/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows
cmake --build --preset windows -j"$(nproc)"
file build-windows/korvel-fixer.exe

cmake --preset wine
cmake --build --preset wine -j"$(nproc)"
# A fresh prefix of our own, created once before the tests start in parallel.
# A crash must end the program, not start Wine's debugger and wait. Wine reads
# the Linux names in the locale's character set: in UTF-8 they reach the
# program, whose code page is UTF-8 too, byte for byte.
export WINEPREFIX="$PWD/build-wine/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d LC_ALL=C.UTF-8
rm -rf "$WINEPREFIX"
wineboot --init
wineserver --wait
# A persistent server with Wine's own services already up saves every test
# their start-up. Services started by a test would keep its output pipes open,
# and ctest would wait for them for ever.
wineserver --persistent
trap 'wineserver --kill || true' EXIT
wineboot </dev/null >/dev/null 2>&1
wine --version
ctest --preset wine -j"$(nproc)"
# The same suite on an exFAT card through FUSE, where the Windows program's
# calls reach a file system without hard links that ignores case.
bash tools/test-file-systems.sh build-wine exfat
