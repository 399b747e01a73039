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
// Never set here: a file's lack of write permission neither keeps a rename
// from replacing it nor is carried this way (file_mode carries the bits).
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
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

// Unlike Win32, no size: the listing gives each entry's type without a look
// at the entry where the file system can, and the repair measures the files
// that it needs to.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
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
// `new_name` exists: it never replaces anything that existed before the move,
// whatever the file system offers. It takes the first way that the file
// system offers:
//   1. a rename that refuses to replace (renameat2 with RENAME_NOREPLACE);
//      where that is not offered (EINVAL, ENOSYS, EOPNOTSUPP: FUSE file
//      systems such as ntfs-3g and exfat-fuse, most network ones),
//   2. a link under the new name, then removal of the old one; where there
//      are no hard links either (EPERM or EOPNOTSUPP from link(): exFAT,
//      FAT),
//   3. the new name claimed with an empty file of our own, made exclusively
//      (which fails if anything of that name exists), then a rename of the
//      file over it. If that rename fails, the placeholder is removed, but
//      only while it is still the empty file we made. The placeholder is
//      held open until then, and known for ours by its device and inode
//      number: no other file can take the number while it is open, and a
//      FUSE file system keeps it only while the file is held (exfat-fuse
//      numbers a file anew once the kernel has forgotten it).
// Any other error is the move failing. On failure the file still has its old
// name and `new_name` is as it was. Unlike Win32, a program that swaps a file
// of its own in under the claimed name in the instant before the rename can
// have it replaced.
//
// What a crash (or power cut) at each step can leave: way 1 is one step. In
// way 2, after the link and before the removal, the file has both names, the
// same bytes under each. In way 3, after the claim and before the rename,
// `new_name` is an empty file and the file still has its old name; after the
// rename, the move is done. On a FUSE file system the replaced placeholder,
// still open, is kept under a hidden name (".fuse_hidden" and a number) until
// it is closed a moment later; a crash of the system in that moment can leave
// that empty file in the folder. Nothing is ever lost.
BOOL MoveFileA(LPCSTR existing, LPCSTR new_name);

// Gives the file `existing` the second name `new_link` in the same file system.
// Fails if `new_link` exists, and wherever the file system has no hard links
// (exFAT, FAT); on failure nothing has changed. `security` must be null.
BOOL CreateHardLinkA(LPCSTR new_link, LPCSTR existing, void* security);

// Renames the file `existing` to `new_name`. With MOVEFILE_REPLACE_EXISTING, an
// existing file `new_name` is replaced in one step: at every moment the name
// holds either the old file or the new one. Without it, fails if `new_name`
// exists, as MoveFileA does. Unlike Win32, no other flag is taken. On failure
// nothing has changed.
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);

// Removes the directory entry `name` (never a directory).
BOOL DeleteFileA(LPCSTR name);

// Closes an open file. Never tried twice: the file is closed even when this fails.
BOOL CloseHandle(HANDLE file);
