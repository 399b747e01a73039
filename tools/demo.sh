#!/usr/bin/env bash
# Builds the tool and runs it on a fresh copy of the bundled sample folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh build
cmake -S . -B build >/dev/null
cmake --build build --target korvel-fixer -j"$(nproc)" >/dev/null
program=$PWD/build/korvel-fixer
work=$(mktemp -d)
cp -R sample/. "$work"
echo "== korvel-fixer in $work (a copy of sample/)"
(cd "$work" && "$program")
echo
echo "== the folder afterwards (bytes, name)"
(cd "$work" && find . -type f -printf '%8s  %P\n' | sort -k2)
