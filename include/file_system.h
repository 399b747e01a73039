// The file-system calls that the walk and the repair make, and nothing else.
//
// The logic speaks Win32: on Windows these names come from <windows.h>; elsewhere
// win32_posix.h supplies the same calls with the same guarantees. The few calls
// below that Win32 has no single function for are ours, implemented once per
// platform. Every call here reports failure by its result and never throws.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "win32_posix.h"
#endif

#include <cstddef>
#include <cstdio>

// Permission bits carried from a file to its repaired copy. Windows leaves them
// to the folder's inherited rights, so there it carries nothing.
struct file_mode {
    unsigned bits;
};

// Opens `name` for binary reading only if it is a plain file. Never blocks, and
// never reads from a device, FIFO or socket (on Windows, names such as
// "CON.jpg" that open a device are refused). On POSIX a link is never followed;
// Windows opens a file through a link, as it opens any file. On success fills
// `mode` with the permissions that the file's copy should get. Returns nullptr
// on any failure.
std::FILE* open_plain_file(const char* name, file_mode* mode);

// Creates `name` as a new file for binary writing, with permissions `mode`
// (Windows ignores them: there the folder's inherited rights apply).
// Fails if anything of that name exists, a dangling link included: nothing
// existing is ever truncated, replaced or written through. Returns nullptr on
// failure.
std::FILE* create_new_file(const char* name, file_mode mode);

// The longest name that one directory entry may have on this platform, in bytes.
std::size_t longest_entry_name();

// Whether standard output is an interactive terminal.
bool output_is_terminal();
