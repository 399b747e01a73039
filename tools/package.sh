#!/usr/bin/env bash
# Builds the Debian package and the Windows zip with CPack, checks what is in
# them, and runs the end-to-end suite on the program as the package installs it.
# Needs what tools/setup.sh installs. The packages end up in packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
out=$PWD/packages
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -rf "$out" build-package build-package-tests
mkdir -p "$out"
fail() { echo "package check failed: $*" >&2; exit 1; }

# The Debian package, built with the flags Debian builds its own packages with
# (hardening included); the build type adds none of its own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B build-package -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF
cmake --build build-package -j"$(nproc)"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build-package/CPackConfig.cmake)
[ -n "$version" ] || fail "no version in build-package/CPackConfig.cmake"
(cd build-package && cpack -B "$out")
rm -rf "$out/_CPack_Packages"
deb=$out/korvel-fixer_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"

echo "== lintian $(basename "$deb")"
lintian --fail-on error,warning --info "$deb"

echo "== contents of $(basename "$deb")"
dpkg-deb -c "$deb"
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
expected=$(sort <<'LIST'
./usr/
./usr/bin/
./usr/bin/korvel-fixer
./usr/share/
./usr/share/doc/
./usr/share/doc/korvel-fixer/
./usr/share/doc/korvel-fixer/changelog.gz
./usr/share/doc/korvel-fixer/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/korvel-fixer.1.gz
LIST
)
[ "$listing" = "$expected" ] || fail "unexpected files in the package:
$(diff <(echo "$expected") <(echo "$listing") || true)"
[ "$(dpkg-deb -f "$deb" Package)" = korvel-fixer ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on the C library"

# Unpacked into a scratch root, the program must run and say its version, and
# its manual page must render without a warning.
root=$scratch/root
dpkg -x "$deb" "$root"
mkdir "$scratch/empty"
(cd "$scratch/empty" && "$root/usr/bin/korvel-fixer") >"$scratch/banner"
grep -q "fixer v$version by" "$scratch/banner" || fail "the packaged program's banner lacks v$version"
page=$root/usr/share/man/man1/korvel-fixer.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/page" 2>"$scratch/page-warnings"
[ ! -s "$scratch/page-warnings" ] || fail "the manual page renders with warnings: $(cat "$scratch/page-warnings")"
grep -q "$version" "$scratch/page" || fail "the manual page lacks the version $version"
zcat "$root/usr/share/doc/korvel-fixer/changelog.gz" | head -1 | grep -qF "($version)" ||
    fail "the changelog's latest entry is not $version"

# A plain install puts the program and the uncompressed page under the prefix.
cmake --install build-package --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . -type f | sort)
[ "$installed" = "$(printf './bin/korvel-fixer\n./share/man/man1/korvel-fixer.1')" ] ||
    fail "cmake --install installed: $installed"

# The end-to-end suite, on the program exactly as the package installs it.
cmake -S . -B build-package-tests -DKORVEL_REQUIRE_TESTS=ON -DKORVEL_FIXER_COMMAND="$root/usr/bin/korvel-fixer"
cmake --build build-package-tests -j"$(nproc)" --target korvel_end_to_end_tests
ctest --test-dir build-package-tests -R '^(EndToEnd|BadInput)' -j"$(nproc)" --output-on-failure

# The Windows zip: the program and its README, in one folder.
cmake --preset windows
cmake --build --preset windows -j"$(nproc)"
(cd build-windows && cpack -B "$out")
rm -rf "$out/_CPack_Packages"
zip=$out/korvel-fixer-$version-win32.zip
[ -f "$zip" ] || fail "no $zip"
echo "== contents of $(basename "$zip")"
unzip -l "$zip"
listing=$(unzip -Z1 "$zip" | sort)
[ "$listing" = "$(printf 'korvel-fixer-%s-win32/README.txt\nkorvel-fixer-%s-win32/korvel-fixer.exe' "$version" "$version")" ] ||
    fail "unexpected files in the zip: $listing"
unzip -p "$zip" "korvel-fixer-$version-win32/korvel-fixer.exe" | file - | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "the zip's program is not a 32-bit Windows console program"
# The manifest and the version resource, read back from the zip's program.
unzip -p "$zip" "korvel-fixer-$version-win32/korvel-fixer.exe" >"$scratch/korvel-fixer.exe"
echo "== resources of korvel-fixer.exe"
wrestool -l "$scratch/korvel-fixer.exe"
wrestool -x --raw --type=24 --name=1 "$scratch/korvel-fixer.exe" >"$scratch/manifest"
cat "$scratch/manifest"
for expected in '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
                '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
                '<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>' \
                '<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>' \
                '<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>' \
                '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'; do
    grep -qF "$expected" "$scratch/manifest" || fail "the program's manifest lacks $expected"
done
# Each string of the version resource is its key followed by its value.
wrestool -x --raw --type=16 --name=1 "$scratch/korvel-fixer.exe" | strings -el >"$scratch/version-strings"
cat "$scratch/version-strings"
version_value() { grep -A1 -xF "$1" "$scratch/version-strings" | sed -n 2p; }
for pair in "CompanyName=the KORVEL authors" "ProductName=KORVEL fixer" "FileVersion=$version" \
            "ProductVersion=$version" "OriginalFilename=korvel-fixer.exe"; do
    [ "$(version_value "${pair%%=*}")" = "${pair#*=}" ] || fail "the version resource lacks ${pair%%=*} ${pair#*=}"
done
for key in FileDescription LegalCopyright; do
    [ -n "$(version_value "$key")" ] || fail "the version resource lacks $key"
done
unzip -p "$zip" "korvel-fixer-$version-win32/README.txt" | head -1 | grep -q "KORVEL fixer $version for Windows" ||
    fail "the zip's README does not name version $version"
echo "== packages in $out:"
ls -l "$out"
