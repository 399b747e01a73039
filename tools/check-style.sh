#!/usr/bin/env bash
# Checks that every C++ file is formatted as .clang-format says and that
# clang-tidy, with the checks in .clang-tidy, finds nothing in any translation
# unit: the program, the tests, the fuzz targets and the benchmarks, and the
# Windows build's own file. Prints every finding and fails if there is any.
# Installs nothing: tools/setup.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

# Each finding once, without colours: a header's finding turns up in every
# translation unit that includes it. The log keeps the details.
findings() {
    sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u || true
}

echo "== clang-format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.h.in')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "clang-format: the files above differ from .clang-format; 'clang-format -i FILE' fixes them"
    status=1
fi

# One configuration holds every translation unit. The fuzz targets need
# clang++, so all of it is configured for clang++; only configured, never
# built, since clang-tidy needs no more than the compile commands and the
# generated version header.
echo "== clang-tidy (Linux)"
cmake -S . -B build-tidy -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DBUILD_TESTING=ON -DKORVEL_REQUIRE_TESTS=ON -DKORVEL_BUILD_BENCHMARKS=ON -DKORVEL_BUILD_FUZZERS=ON >/dev/null
root=$(pwd -P)
# A database that names none of our files would let clang-tidy pass on nothing.
if ! grep -q "\"file\": \"$root/src/main.cpp\"" build-tidy/compile_commands.json; then
    echo "clang-tidy: build-tidy/compile_commands.json does not list $root/src/main.cpp"
    exit 1
fi
if ! run-clang-tidy -p build-tidy -j"$jobs" -quiet "^$root/(src|tests|fuzz|bench)/" >build-tidy/clang-tidy.log 2>&1; then
    findings build-tidy/clang-tidy.log
    echo "clang-tidy: findings above (full log in build-tidy/clang-tidy.log)"
    status=1
fi

# The Windows file, against the cross build's compile commands. clang does not
# find the MinGW C++ library by itself, so it gets the cross compiler's own
# include folders, in the same order.
echo "== clang-tidy (Windows: src/file_system_win32.cpp)"
cmake -S . -B build-tidy-windows --toolchain cmake/mingw-w64-i686.cmake --no-warn-unused-cli -DBUILD_TESTING=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cross=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-tidy-windows/CMakeCache.txt)
windows_args=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc --extra-arg=-nostdinc++)
while read -r folder; do
    windows_args+=("--extra-arg=-isystem$folder")
done < <("$cross" -E -x c++ - -v </dev/null 2>&1 | sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/p' | sed '1d;$d')
if ! clang-tidy -p build-tidy-windows --quiet "${windows_args[@]}" src/file_system_win32.cpp \
    >build-tidy-windows/clang-tidy.log 2>&1; then
    findings build-tidy-windows/clang-tidy.log
    echo "clang-tidy: findings above in the Windows build (full log in build-tidy-windows/clang-tidy.log)"
    status=1
fi

if [ "$status" -eq 0 ]; then echo "Style checks: no findings"; else echo "Style checks: FAILED, findings above"; fi
exit "$status"
