// JPEG bytes for tests: hand-made ones for the byte-level cases, real ones from
// the system's encoder for the cases that must still decode after repair.
#pragma once

#include <string>
#include <vector>

// FF D8 FF E0 00 10 "JFIF": where a repaired file must begin.
std::string jfif_signature();

// `count` bytes that are not 0xFF, so they can hold no signature.
std::string junk(std::size_t count, unsigned seed = 1);

// A stand-in image: the signature, then `body` bytes holding no second one.
std::string fake_jfif(std::size_t body = 64);

// A real JFIF file from the encoder, `width` by `height`, its pixels set by `seed`.
std::string real_jpeg(int width, int height, unsigned seed);

// `jfif` with its APP0 segment swapped for a minimal Exif APP1 segment: a sound
// JPEG that holds no signature anywhere.
std::string without_jfif_header(const std::string& jfif);

// One segment: FF, `marker`, its length, then `payload`.
std::string jpeg_segment(unsigned char marker, const std::string& payload);

// A real photo that begins as a JPEG in a way other than the JFIF header.
struct jpeg_start {
    const char* why;
    std::string bytes;
};

// `jfif` made to begin in each of the ways that cameras and editors begin a
// photo, each holding the JFIF image `thumbnail` further in, whose header a
// search for the signature would find: an Exif thumbnail, a JFIF extension
// thumbnail, an Adobe segment with a Photoshop thumbnail, and a bare start
// (the tables first) with the thumbnail in a comment.
std::vector<jpeg_start> jpeg_starts(const std::string& jfif, const std::string& thumbnail);

// The decoder's pixels for `jpeg`; throws if it does not decode.
std::string decode_jpeg(const std::string& jpeg);
