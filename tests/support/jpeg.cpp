#include "jpeg.h"

#include <stdexcept>

#include "run.h"
#include "scratch.h"

std::string jfif_signature() {
    return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
}

std::string junk(std::size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    unsigned state = seed * 2654435761U + 1;
    for (char& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<char>((state >> 16) % 255);  // 0x00..0xFE
    }
    return bytes;
}

std::string fake_jfif(std::size_t body) {
    return jfif_signature() + std::string("\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 10) + junk(body, 7) + "\xFF\xD9";
}

namespace {

std::string portable_pixmap(int width, int height, unsigned seed) {
    std::string pixels = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels += static_cast<char>((x * 255) / width);
            pixels += static_cast<char>((y * 255) / height);
            pixels += static_cast<char>((x * y + seed * 37) % 256);
        }
    }
    return pixels;
}

// Runs a converter from `input` bytes to output bytes in a throw-away folder.
std::string convert(const char* program, const std::string& input, const char* flag) {
    scratch_dir work;
    write_file("in", input);
    const run_result run = run_program({program, flag, "-outfile", "out", "in"}, work.path());
    if (run.exit_status != 0) throw std::runtime_error(std::string(program) + " failed");
    return read_file("out");
}

}  // namespace

std::string real_jpeg(int width, int height, unsigned seed) {
    std::string jpeg = convert(CJPEG_PROGRAM, portable_pixmap(width, height, seed), "-optimize");
    if (jpeg.compare(0, 10, jfif_signature()) != 0) {
        throw std::runtime_error("the encoder did not write a JFIF header");
    }
    return jpeg;
}

std::string without_jfif_header(const std::string& jfif) {
    // APP0 is 2 marker bytes plus its 16-byte segment, right after FF D8.
    const std::string exif_app1(
        "\xFF\xE1\x00\x08"
        "Exif\x00\x00",
        10);
    return jfif.substr(0, 2) + exif_app1 + jfif.substr(2 + 2 + 16);
}

std::string jpeg_segment(unsigned char marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    if (length > 0xFFFF) throw std::length_error("a segment holds at most 65533 bytes");
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)} +
           payload;
}

namespace {

std::string big_endian_32(std::size_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// An Exif APP1 payload whose second image directory points at `thumbnail`,
// as a camera stores its preview: TIFF header, an empty first directory, then
// one with the thumbnail's offset (tag 0201) and length (tag 0202).
std::string exif_with_thumbnail(const std::string& thumbnail) {
    std::string tiff("II*\x00\x08\x00\x00\x00", 8);
    tiff += std::string("\x00\x00\x0E\x00\x00\x00", 6);  // no entries; the next directory at 14
    const auto little_32 = [](std::size_t value) {
        return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    };
    constexpr std::size_t thumbnail_at = 14 + 2 + 2 * 12 + 4;
    tiff += std::string("\x02\x00", 2);
    tiff += std::string("\x01\x02\x04\x00\x01\x00\x00\x00", 8) + little_32(thumbnail_at);
    tiff += std::string("\x02\x02\x04\x00\x01\x00\x00\x00", 8) + little_32(thumbnail.size());
    tiff += std::string(4, '\0');  // no further directory
    return std::string("Exif\x00\x00", 6) + tiff + thumbnail;
}

// A Photoshop APP13 payload holding `thumbnail` as its thumbnail resource
// (0409), whose own 28-byte header comes before the JFIF data.
std::string photoshop_with_thumbnail(const std::string& thumbnail) {
    const std::string header = std::string(28, '\0');
    return std::string(
               "Photoshop 3.0\x00"
               "8BIM\x04\x09\x00\x00",
               22) +
           big_endian_32(header.size() + thumbnail.size()) + header + thumbnail;
}

}  // namespace

std::vector<jpeg_start> jpeg_starts(const std::string& jfif, const std::string& thumbnail) {
    const std::string start = jfif.substr(0, 2);
    const std::string after_app0 = jfif.substr(2 + 2 + 16);
    // A table segment comes first in what the encoder writes after its header.
    if (after_app0.compare(0, 2, "\xFF\xDB") != 0) throw std::runtime_error("the encoder wrote no table first");
    const std::size_t table_length = 2 + ((static_cast<unsigned char>(after_app0[2]) << 8) |
                                          static_cast<unsigned char>(after_app0[3]));
    const std::string adobe("Adobe\x00\x64\x00\x00\x00\x00\x01", 12);
    return {
        {"Exif (FF E1) with a JFIF thumbnail", start + jpeg_segment(0xE1, exif_with_thumbnail(thumbnail)) + after_app0},
        {"a JFIF extension segment (FF E0 ... JFXX) with a JFIF thumbnail",
         start + jpeg_segment(0xE0, std::string("JFXX\x00\x10", 6) + thumbnail) + after_app0},
        {"an Adobe segment (FF EE), then a Photoshop thumbnail",
         start + jpeg_segment(0xEE, adobe) + jpeg_segment(0xED, photoshop_with_thumbnail(thumbnail)) + after_app0},
        {"a bare start (FF D8 FF DB), a JFIF image in a comment further on",
         start + after_app0.substr(0, table_length) + jpeg_segment(0xFE, thumbnail) + after_app0.substr(table_length)},
    };
}

std::string decode_jpeg(const std::string& jpeg) {
    return convert(DJPEG_PROGRAM, jpeg, "-pnm");
}
