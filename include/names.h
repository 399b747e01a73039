// The two string routines that decide which names the tool works on and where
// a name is split. Both take zero-terminated 8-bit strings and keep nothing.
#pragma once

// Compares `a` and `b` from their ends, folding only ASCII 'a'..'z' to upper
// case, up to the length of the shorter one. Returns 0 when the shorter is a
// suffix of the longer (an empty string is a suffix of anything); otherwise the
// difference of the first unequal folded bytes, each taken as signed.
int tail_compare(const char* a, const char* b);

// Returns where the first exact occurrence of `needle` in `haystack` begins, or
// nullptr if there is none. An empty needle is found at the start.
const char* find_text(const char* haystack, const char* needle);
