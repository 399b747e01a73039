// JPEG bytes for tests: hand-made ones for the byte-level cases, real ones from
// the system's encoder for the cases that must still decode after repair.
#pragma once

#include <string>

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

// The decoder's pixels for `jpeg`; throws if it does not decode.
std::string decode_jpeg(const std::string& jpeg);
