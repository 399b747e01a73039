// tail_compare against a plain reference, on two strings taken from the input:
// its exact result, and the suffix meaning of a zero result.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "names.h"

namespace {

// The input up to its first zero byte, and what follows that byte up to the next.
void split(const std::uint8_t* data, std::size_t size, std::string& a, std::string& b) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    a = input.substr(0, cut);
    b = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    b = b.substr(0, b.find('\0'));
}

// A copy in a block of exactly its length plus the terminator, so that reading
// one byte too far is caught.
std::unique_ptr<char[]> exact_copy(const std::string& s) {
    std::unique_ptr<char[]> copy(new char[s.size() + 1]);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    return copy;
}

int folded(char c) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): the routine takes bytes as signed
    const int value = static_cast<int>(static_cast<signed char>(c));
    return value >= 'a' && value <= 'z' ? value - 32 : value;
}

// Byte by byte from both ends; the first folded difference decides.
int reference(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t k = 1; k <= common; ++k) {
        const int difference = folded(a[a.size() - k]) - folded(b[b.size() - k]);
        if (difference != 0) return difference;
    }
    return 0;
}

// Whether the shorter string, in upper case, ends the longer one. The fuzzer
// never sets a locale, so toupper() folds exactly 'a'..'z'.
bool is_folded_suffix(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    std::string tail = longer.substr(longer.size() - shorter.size());
    std::string head = shorter;
    for (std::string* s : {&tail, &head}) {
        for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return tail == head;
}

// Prints `s` with every byte outside printable ASCII escaped.
void show(const char* label, const std::string& s) {
    std::fprintf(stderr, "  %s: \"", label);
    for (unsigned char c : s) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    std::fprintf(stderr, "\"\n");
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b, int got) {
    std::fprintf(stderr, "tail_compare: %s (it gave %d)\n", what, got);
    show("a", a);
    show("b", b);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string a;
    std::string b;
    split(data, size, a, b);
    const auto pa = exact_copy(a);
    const auto pb = exact_copy(b);
    const int forward = tail_compare(pa.get(), pb.get());
    const int backward = tail_compare(pb.get(), pa.get());
    if (forward != reference(a, b)) fail("differs from the reference", a, b, forward);
    if (backward != -forward) fail("swapping the strings does not negate the result", a, b, backward);
    if ((forward == 0) != is_folded_suffix(a, b)) fail("zero does not mean a folded suffix", a, b, forward);
    return 0;
}
