#!/usr/bin/env bash
# Shows that a newcomer's first commands work on a bare Debian 12: makes a
# minimal system with debootstrap, from the mirror this machine's apt uses, and
# in it, each in a fresh clone of this repository and a clean environment:
#   - the README's first quick-start command, `bash tools/demo.sh`, which must
#     install what it needs itself and show repaired files;
#   - in a second, equally bare system with nothing but cmake, g++ and make
#     added, `cmake -S . -B build && cmake --build build`, which must build the
#     program and say in one line that the tests are not built.
# Needs root, for debootstrap and chroot. Everything it makes is removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
suite=bookworm
fail() { echo "bare machine: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root for debootstrap and chroot (CI runs as root); not checked"
bash tools/setup.sh
command -v debootstrap >/dev/null || fail "debootstrap is missing (bash tools/setup.sh installs it)"
repo=$(git rev-parse --show-toplevel)

# The first URI from which this machine's apt takes the suite: one-line
# entries in sources.list and *.list, then deb822 stanzas in *.sources.
find_mirror() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$file" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" |
            awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -r "$file" ] || continue
        awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                delete field
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^#/) continue
                    if ($i ~ /^[ \t]/) { field[key] = field[key] " " $i; continue }
                    key = tolower(substr($i, 1, index($i, ":") - 1))
                    field[key] = substr($i, index($i, ":") + 1)
                }
                if (tolower(field["enabled"]) ~ /no/) next
                if ((" " field["types"] " ") !~ /[ \t]deb[ \t]/) next
                if ((" " field["suites"] " ") !~ ("[ \t]" suite "[ \t]")) next
                split(field["uris"], uri, " ")
                print uri[1]
                exit
            }' "$file"
    done | head -n 1
}
mirror=$(find_mirror)
[ -n "$mirror" ] || fail "no apt source for $suite in /etc/apt/sources.list or /etc/apt/sources.list.d/"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korvel-bare.XXXXXX")
# Whatever is mounted below the work folder comes off, deepest first, before
# anything is removed: removing a bound /dev would remove the machine's own.
cleanup() {
    local target
    # Cleaning up goes on past any failure; the script keeps the status it ends with.
    set +e
    findmnt -rn -o TARGET | grep "^$work/" | sort -r | while read -r target; do
        umount "$target" 2>/dev/null || umount -l "$target" || true
    done
    if findmnt -rn -o TARGET | grep -q "^$work/"; then
        echo "bare machine: left $work in place: something below it is still mounted" >&2
    else
        rm -rf --one-file-system "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Runs a command in the system at $1, as root, with a clean environment.
in_root() {
    local root=$1
    shift
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
        chroot "$root" "$@"
}
mount_system() {
    mount -t proc proc "$1/proc"
    # Where / is shared (systemd makes it so), a bind of /dev joins the
    # machine's /dev in its peer group: the devpts mounted below would then
    # cover the machine's own /dev/pts too, for every other program there.
    mount --bind /dev "$1/dev"
    mount --make-private "$1/dev"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts"
}
log() { echo "== $* ($SECONDS s)"; }

log "debootstrap --variant=minbase $suite from $mirror"
if ! debootstrap --variant=minbase "$suite" "$work/demo" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log"
    fail "debootstrap"
fi
# The second system starts as bare as the first.
cp -a "$work/demo" "$work/build"

log "the quick start's first command, on the bare system"
git clone --quiet "$repo" "$work/demo/root/korvel-fixer"
mount_system "$work/demo"
status=0
in_root "$work/demo" bash -c 'cd /root/korvel-fixer && bash tools/demo.sh' 2>&1 | tee "$work/demo.out" || status=$?
[ "$status" -eq 0 ] || fail "bash tools/demo.sh ended with status $status"
# A dot for each repair, and the listing afterwards with a backup beside each.
dots=$(sed -n '/^Fixes bad beginning/,/^== the folder afterwards/p' "$work/demo.out" |
    { grep -o '^\.*' || true; } | tr -d '\n' | wc -c)
backups=$(sed -n '/^== the folder afterwards/,$p' "$work/demo.out" | grep -c '_old\.jpg$' || true)
[ "$dots" -gt 0 ] || fail "the demo printed no dot: nothing was repaired"
[ "$dots" -eq "$backups" ] || fail "the demo printed $dots dots but its listing shows $backups backups"
log "the demo repaired $dots files, each with its backup"

log "cmake, g++ and make alone, on the second bare system"
mount_system "$work/build"
in_root "$work/build" apt-get update -qq
in_root "$work/build" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends cmake g++ make >/dev/null
for absent in libgtest-dev libjpeg-turbo-progs; do
    ! in_root "$work/build" dpkg-query -W -f='${Status}' "$absent" 2>/dev/null | grep -q 'ok installed' ||
        fail "$absent is installed on the compiler-only system"
done
git clone --quiet "$repo" "$work/build/root/korvel-fixer"
in_root "$work/build" bash -c 'cd /root/korvel-fixer && cmake -S . -B build && cmake --build build' \
    >"$work/build.out" 2>&1 || { cat "$work/build.out"; fail "the compiler-only build"; }
cat "$work/build.out"
[ "$(grep -c '^-- Tests not built: ' "$work/build.out")" -eq 1 ] ||
    fail "configuring did not say, in one line, that the tests are not built"
[ -x "$work/build/root/korvel-fixer/build/korvel-fixer" ] || fail "no build/korvel-fixer"
# Where the tests are meant to run, their missing tools must stop the build.
in_root "$work/build" bash -c 'cd /root/korvel-fixer && cmake -S . -B build-tests -DKORVEL_REQUIRE_TESTS=ON' \
    >"$work/required.out" 2>&1 && fail "configuring with KORVEL_REQUIRE_TESTS=ON passed without the test tools"
echo "== configuring with KORVEL_REQUIRE_TESTS=ON fails there, as it must:"
grep -m 1 -A 1 '^CMake Error' "$work/required.out"
in_root "$work/build" bash -c 'mkdir /root/empty && cd /root/empty && /root/korvel-fixer/build/korvel-fixer' |
    grep -q '^KORVEL .* fixer v' || fail "the program built there does not start"
log "build/korvel-fixer built and started on a system with only cmake, g++ and make"
