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

std::string decode_jpeg(const std::string& jpeg) {
    return convert(DJPEG_PROGRAM, jpeg, "-pnm");
}
