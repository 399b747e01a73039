#include "names.h"

#include <cstring>

namespace {

// Locale-free, so a name is judged the same way whatever the user's settings.
signed char fold_ascii(char c) {
    const signed char s = static_cast<signed char>(c);
    return (s >= 'a' && s <= 'z') ? static_cast<signed char>(s - ('a' - 'A')) : s;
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
