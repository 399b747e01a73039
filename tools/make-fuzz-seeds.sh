#!/usr/bin/env bash
# Regenerates the fuzz targets' seed corpora in fuzz/corpus/: a few small
# inputs per target, the image ones from the system's encoder (Debian:
# libjpeg-turbo-progs). Inputs are laid out as each target in fuzz/ reads them.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# An 8x8 picture, small enough to keep every seed under a kilobyte.
python3 -c '
import sys
pixels = bytes(v for y in range(8) for x in range(8) for v in (x * 32, y * 32, (x ^ y) * 32))
sys.stdout.buffer.write(b"P6\n8 8\n255\n" + pixels)
' >"$tmp/p.ppm"
cjpeg -quality 50 -optimize "$tmp/p.ppm" >"$tmp/image.jpg"

rm -rf "$out"
mkdir -p "$out"/{tail_compare,find_text,repair_offset,fix_file}
python3 - "$out" "$tmp/image.jpg" <<'PY'
import os, sys
out, image_path = sys.argv[1], sys.argv[2]
image = open(image_path, "rb").read()
sig = b"\xFF\xD8\xFF\xE0\x00\x10JFIF"
http = b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n"
exif = image[:2] + b"\xFF\xE1\x00\x08Exif\x00\x00" + image[20:]

def put(target, name, data):
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)

# Two zero-terminated strings: the name, then what it is compared with.
for name, data in {
    "upper_extension": b"holiday.JPG\0.jpg",
    "shorter_name": b"jpg\0.jpg",
    "empty_name": b"\0.jpg",
    "other_extension": b"photo.jpeg\0.jpg",
    "high_bytes": b"caf\xC9.jp\xE7\0.jpg",
}.items():
    put("tail_compare", name, data)

# A haystack and a needle, each zero-terminated.
for name, data in {
    "twice": b"a.jpg.jpg\0.jpg",
    "dot_first": b"..jpg\0.jpg",
    "partial_at_end": b"x.jp\0.jpg",
    "empty_needle": b"abc\0",
    "empty_haystack": b"\0.jpg",
}.items():
    put("find_text", name, data)

# The data a scan is run over.
for name, data in {
    "sound": image,
    "junk_first": http + image,
    "cut_off": b"junk" + sig[:9],
    "near_miss": b"\xFF\xD8\xFF\xE0\x00\x11JFIF" + sig,
    "no_header": exif,
}.items():
    put("repair_offset", name, data)

# Flags, the name's length, the name, then the file's bytes. The flags: 1 an
# older backup is there, 2 an older copy is there, 4 the file grew after it was
# listed, 8 it shrank, 16 the disk has no room for the whole repaired copy; the
# top three bits say by how many bytes, less one.
def case(flags, name, data):
    return bytes((flags, len(name))) + name + data
for name, data in {
    "damaged": case(0, b"photo.jpg", http + image),
    "sound": case(0, b"photo.jpg", image),
    "no_header": case(0, b"camera.jpg", exif),
    "backup_taken": case(1, b"photo.jpg", http + image),
    "copy_taken": case(2, b"a.jpg.jpg", http + image),
    "grown": case(4 | 0x60, b"photo.jpg", b"x" * 7 + image),
    "disk_full": case(16, b"photo.jpg", http + image),
    "shrunk": case(8, b"photo.jpg", b"x" * 7 + image),
    "upper_extension": case(0, b"PHOTO.JPG", http + image),
    "long_name": case(0, b"n" * 243 + b".jpg", b"xyz" + sig),
}.items():
    put("fix_file", name, data)
PY
find "$out" -type f | sort
