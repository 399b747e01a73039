// find_text against a plain reference, on a haystack and a needle taken from
// the input: the same position, or none, and always a position inside the
// haystack.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "names.h"

namespace {

const std::size_t none = static_cast<std::size_t>(-1);

// A copy in a block of exactly its length plus the terminator, so that reading
// one byte too far is caught.
std::unique_ptr<char[]> exact_copy(const std::string& s) {
    std::unique_ptr<char[]> copy(new char[s.size() + 1]);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    return copy;
}

// Every start position in turn, every needle byte compared exactly.
std::size_t reference(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        std::size_t matched = 0;
        while (matched < needle.size() && haystack[start + matched] == needle[matched]) ++matched;
        if (matched == needle.size()) return start;
    }
    return none;
}

// Prints `s` with every byte outside printable ASCII escaped.
void show(const char* label, const std::string& s) {
    std::fprintf(stderr, "  %s: \"", label);
    for (unsigned char c : s) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    std::fprintf(stderr, "\"\n");
}

[[noreturn]] void fail(const char* what, const std::string& haystack, const std::string& needle) {
    std::fprintf(stderr, "find_text: %s\n", what);
    show("haystack", haystack);
    show("needle", needle);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The haystack runs to the first zero byte, the needle from there to the next.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string haystack = input.substr(0, cut);
    std::string needle = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    needle = needle.substr(0, needle.find('\0'));

    const auto h = exact_copy(haystack);
    const auto n = exact_copy(needle);
    const char* found = find_text(h.get(), n.get());
    const std::size_t expected = reference(haystack, needle);
    if (found == nullptr) {
        if (expected != none) fail("missed an occurrence", haystack, needle);
        return 0;
    }
    if (found < h.get() || found > h.get() + haystack.size()) fail("pointed outside the haystack", haystack, needle);
    if (static_cast<std::size_t>(found - h.get()) != expected) fail("not the first occurrence", haystack, needle);
    return 0;
}
