// The signature scan against a byte-by-byte reference, over the whole input and
// over a shorter listed size, so that a scan looking past its size shows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "repair.h"

namespace {

const unsigned char signature[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46};

// The first offset at which all ten bytes lie in the data and match; 0 if none,
// and 0 for data that begins FF D8 FF, as a JPEG does, since that is no junk.
std::uint32_t reference(const unsigned char* data, std::uint32_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return 0;
    for (std::uint32_t start = 0; start + sizeof signature <= size; ++start) {
        bool all = true;
        for (std::uint32_t k = 0; k < sizeof signature; ++k) {
            if (data[start + k] != signature[k]) {
                all = false;
                break;
            }
        }
        if (all) return start;
    }
    return 0;
}

// Compares the scan over the first `size` bytes with the reference; the input
// that broke it is in the fuzzer's crash file.
void expect_reference(const unsigned char* data, std::uint32_t size) {
    const std::uint32_t got = repair_offset(data, size);
    const std::uint32_t expected = reference(data, size);
    if (got == expected) return;
    std::fprintf(stderr, "repair_offset over %u bytes gave %u, the first header is at %u\n", size, got, expected);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    const auto length = static_cast<std::uint32_t>(size);
    // A block of exactly the input's size, so that reading past it is caught.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(bytes.get(), data, size);

    expect_reference(bytes.get(), length);
    // A listed size a few bytes short of the data: the bytes beyond it must not count.
    const std::uint32_t shorter = length - (length > 0 ? bytes[0] % 16 % (length + 1) : 0);
    expect_reference(bytes.get(), shorter);
    return 0;
}
