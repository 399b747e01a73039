#include "names.h"

#include <cstring>

namespace {

// Locale-free, so a name is judged the same way whatever the user's settings.
// The byte is taken as signed whatever the platform's char is, so that bytes of
// 0x80 and above compare the same everywhere.
int fold_ascii(char c) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): signed on purpose, as said above
    const int s = static_cast<int>(static_cast<signed char>(c));
    return (s >= 'a' && s <= 'z') ? s - ('a' - 'A') : s;
}

}  // namespace

int tail_compare(const char* a, const char* b) {
    std::size_t i = std::strlen(a);
    std::size_t j = std::strlen(b);
    while (i > 0 && j > 0) {
        --i;
        --j;
        const int fa = fold_ascii(a[i]);
        const int fb = fold_ascii(b[j]);
        if (fa != fb) return fa - fb;
    }
    return 0;
}

const char* find_text(const char* haystack, const char* needle) {
    return std::strstr(haystack, needle);
}
