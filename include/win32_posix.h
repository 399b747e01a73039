// The part of Win32's file-system vocabulary that the tool uses, on POSIX.
//
// Only what the tool calls is declared, and only the fields it reads. Each call
// gives the guarantee that the tool relies on from the real one; where it
// differs from Win32, the comment says so. All names are 8-bit and relative to
// the process's current directory. Nothing here throws.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;
using BOOL = int;
using HANDLE = void*;
using LPCSTR = const char*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAX_PATH = 260;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Set for a symbolic link. Unlike Win32, a link to a directory does not carry
// FILE_ATTRIBUTE_DIRECTORY, so nothing that tests the directory bit follows it.
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// Set for an entry that is neither a plain file, a directory nor a link: a
// FIFO, a socket or a device, or an entry whose type the listing could not
// learn. Unlike Win32, which never lists such an entry.
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
// NOLINTNEXTLINE(performance-no-int-to-ptr): the value Win32 gives it
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    // The entry's size as lstat() gives it: a link's own size, never its target's.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[MAX_PATH];
};

// Starts listing the current directory and fills `data` with its first entry.
// Unlike Win32, the only pattern taken is "*.*", which matches every entry;
// "." and ".." are delivered as Win32 delivers them. An entry whose name does
// not fit cFileName is passed over. Returns INVALID_HANDLE_VALUE when nothing
// can be listed.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);

// Fills `data` with the next entry. Returns FALSE at the end and on any error.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);

// Ends a listing and releases what it holds.
BOOL FindClose(HANDLE find);

// Makes the directory `name` (or "..") current. Unlike Win32, refuses a
// symbolic link as the last component of `name`, so a directory swapped for a
// link after it was listed is not followed.
BOOL SetCurrentDirectoryA(LPCSTR name);

// Renames the file `existing` to `new_name` in the same file system. Fails if
// `new_name` exists: it never replaces anything, even where the file system
// cannot rename without replacing (there it links the new name, then removes
// the old one). On failure the file still has its old name.
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name);

// Gives the file `existing` the second name `new_link` in the same file system.
// Fails if `new_link` exists, and wherever the file system has no hard links;
// on failure nothing has changed. `security` must be null.
BOOL CreateHardLinkA(LPCSTR new_link, LPCSTR existing, void* security);

// Renames the file `existing` to `new_name`. With MOVEFILE_REPLACE_EXISTING, an
// existing file `new_name` is replaced in one step: at every moment the name
// holds either the old file or the new one. Without it, fails if `new_name`
// exists, as MoveFileA does. Unlike Win32, no other flag is taken. On failure
// nothing has changed.
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);

// Removes the directory entry `name` (never a directory).
BOOL DeleteFileA(LPCSTR name);

// Reads up to `count` bytes from the open file `file` into `buffer`, and sets
// `read` to how many it read: fewer only at the end of the file, or where the
// system gives less at a time. A signal that comes meanwhile does not make it
// fail. `overlapped` must be null.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, void* overlapped);

// Closes an open file. Never tried twice: the file is closed even when this fails.
BOOL CloseHandle(HANDLE file);
