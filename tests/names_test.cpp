/*
 * Pins down two name routines: tail_compare, which matches two strings backwards from their ends
 * without regard to ASCII case, and find_text, which looks for an exact substring from the front.
 * Tables drive the broad cases, and a row carries its own reason, printed on failure, so a new
 * case is just a new row. The last test sets the two routines against each other on one upper-case
 * name.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "names.h"

namespace {

// The sign of a comparison: callers test only for zero, but the order must
// still follow the folded, signed bytes.
int sign(int value) {
    if (value == 0) return 0;
    return value > 0 ? 1 : -1;
}

// Zero does not mean equal: the comparison ends when the shorter string runs out, so it means that
// one string is a suffix of the other.
TEST(TailCompare, FoldsAsciiCaseAndComparesFromTheEnd) {
    struct row {
        const char* a;
        const char* b;
        // For "photo.jpeg" against ".jpg" the final letters agree, then 'E' (0x45) meets 'P'
        // (0x50), so the sign is -1.
        int expected_sign;
        const char* why;
    } const rows[] = {
        {"photo.jpg", ".jpg", 0, "plain candidate"},
        {"holiday.JPG", ".jpg", 0, "upper-case extension"},
        {"1.jPg", ".jpg", 0, "mixed case"},
        {".jpg", ".jpg", 0, "equal strings"},
        {".JPG", ".jpg", 0, "equal apart from case"},
        {".jpg", "holiday.JPG", 0, "either side may be the longer"},
        {"jpg", ".jpg", 0, "shorter name that is a suffix of the pattern"},
        {"PG", ".jpg", 0, "shorter still"},
        {"g", ".jpg", 0, "one character"},
        {"", ".jpg", 0, "empty name is a suffix of anything"},
        {".jpg", "", 0, "empty pattern is a suffix of anything"},
        {"photo.jpeg", ".jpg", -1, "'E' < 'P' at the first difference from the end"},
        {"photo.jpg.bak", ".jpg", 1, "'K' > 'G'"},
        {"photo.jpz", ".jpg", 1, "'Z' > 'G'"},
        {"x", ".jpg", 1, "'X' > 'G'"},
        {"a.jpg", "a.jpg\xE9", 1, "0xE9 is negative as a signed byte, so 'G' is above it"},
        {"\xE9", "\xC9", 1, "accented letters differ: 0xE9 - 0xC9 as signed bytes"},
        {"\xE9.jpg", "\xC9.jpg", 1, "bytes above 0x7F are never folded, even in a long match"},
        {"[", "{", -1, "only a-z fold: '{' stays 0x7B"},
        {"@.jpg", "`.jpg", -1, "'`' is not a letter and stays 0x60"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(sign(tail_compare(r.a, r.b)), r.expected_sign) << r.a << " vs " << r.b << ": " << r.why;
    }
}

TEST(TailCompare, ResultIsTheDifferenceOfFoldedSignedBytes) {
    EXPECT_EQ(tail_compare("photo.jpeg", ".jpg"), 'E' - 'P');
    // As signed bytes these are -128 and 127, giving -255; unsigned bytes would give +1 and turn
    // the order round.
    EXPECT_EQ(tail_compare("a\x80", "a\x7F"), -128 - 127);
    // Folding goes to upper case before subtracting: 90 - 65 = 25, where the raw 'z' would give
    // 57.
    EXPECT_EQ(tail_compare("z", "A"), 'Z' - 'A');
}

TEST(FindText, FindsTheFirstExactOccurrence) {
    struct row {
        const char* haystack;
        const char* needle;
        int expected_index;  // -1: no occurrence
        const char* why;
    } const rows[] = {
        {"photo.jpg", ".jpg", 5, "plain name"},
        {"a.jpg.jpg", ".jpg", 1, "the first of two wins"},
        {"..jpg", ".jpg", 1, "every start position is tried"},
        {"a.JPG.jpg", ".jpg", 5, "exact: the upper-case one does not count"},
        {"x.jpgz.jpg", ".jpg", 1, "an occurrence need not end the name"},
        {".jpg", ".jpg", 0, "the whole name"},
        {"PHOTO.JPG", ".jpg", -1, "no case folding"},
        {"x.jp", ".jpg", -1, "a partial match at the end does not count"},
        {"x.jpx.jpg", ".jpg", 5, "a partial match earlier is passed over"},
        {"", ".jpg", -1, "empty haystack"},
        {"photo.jpg", "", 0, "empty needle is found at the start"},
        {"", "", 0, "empty needle in empty haystack"},
        {"\xE9.jpg", ".jpg", 1, "bytes above 0x7F are ordinary bytes"},
        {"\xE9", "\xC9", -1, "and they are not folded"},
    };
    for (const row& r : rows) {
        const char* found = find_text(r.haystack, r.needle);
        // Null is tested first because subtracting from it is undefined; the subtraction also
        // needs the result to point into the haystack itself.
        const int index = found == nullptr ? -1 : static_cast<int>(found - r.haystack);
        EXPECT_EQ(index, r.expected_index) << r.haystack << " / " << r.needle << ": " << r.why;
    }
}

// The results read in opposite ways: 0 is a match, a null pointer is a miss. Folding case in
// find_text, or no longer folding it in tail_compare, breaks this test.
TEST(NameRoutines, DisagreeOnCaseAsTheRepairRelies) {
    EXPECT_EQ(tail_compare("PHOTO.JPG", ".jpg"), 0);
    EXPECT_EQ(find_text("PHOTO.JPG", ".jpg"), nullptr);
}

}  // namespace
