#!/usr/bin/env bash
# Regenerates the bundled sample folder: small real JPEGs from the system's
# encoder (Debian: libjpeg-turbo-progs), some with stray bytes put in front.
set -euo pipefail
cd "$(dirname "$0")/.."
out=sample
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 320x240 picture whose colours depend on $1, as a binary PPM.
picture() {
    python3 - "$1" <<'PY'
import math, sys
seed = int(sys.argv[1])
w, h = 320, 240
rows = bytearray()
for y in range(h):
    for x in range(w):
        r = int(127 + 127 * math.sin((x + seed * 40) / 23.0))
        g = int(255 * y / h)
        b = int(127 + 127 * math.cos((x * y) / (900.0 + seed * 300)))
        rows += bytes((r, g, b))
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) + rows)
PY
}

jpeg() { picture "$1" >"$tmp/p.ppm" && cjpeg -quality 85 -optimize "$tmp/p.ppm"; }

# What a broken download leaves ahead of the image: the server's reply header.
http_junk() {
    printf 'HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 21514\r\n\r\n'
}

rm -rf "$out"
mkdir -p "$out/holiday" "$out/holiday/day two" "$out/camera" "$out/.cache" "$out/scans"
{ http_junk; jpeg 1; } >"$out/holiday/beach.jpg"
{ head -c 1000 /dev/zero | tr '\0' 'x'; jpeg 2; } >"$out/holiday/day two/sunset.jpg"
jpeg 3 >"$out/holiday/hotel.jpg"
# A camera-style file: Exif APP1 where JFIF would have its APP0, so it holds no
# JFIF header at all and is left alone.
jpeg 4 | python3 -c '
import sys
d = sys.stdin.buffer.read()
sys.stdout.buffer.write(d[:2] + b"\xff\xe1\x00\x08Exif\x00\x00" + d[20:])' >"$out/camera/IMG_0001.jpg"
{ http_junk; jpeg 5; } >"$out/camera/IMG_0002.jpg"
{ http_junk; jpeg 6; } >"$out/.cache/thumb.jpg"
{ http_junk; jpeg 7; } >"$out/scans/RECEIPT.JPG"
printf 'Photos from the trip.\n' >"$out/notes.txt"
find "$out" -type f | sort
