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
#include <cstdint>
#include <cstdio>

// What a file's repaired copy takes from it: on POSIX its permission bits,
// owner and group; on Windows, which leaves rights to the folder's
// inheritance, its read-only and hidden attributes, in `bits`. Also which
// file the copy was made from, so that the moves can tell it from one put
// under its name since, or changed since: on POSIX its device and inode
// numbers and its modification time in nanoseconds; on Windows, which does
// not look at them, all 0.
struct file_mode {
    unsigned bits;
    std::uint32_t owner;
    std::uint32_t group;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t modified;
};

// Opens `name` for reading with read_at() and CloseHandle(), unless it is
// surely not a plain file; INVALID_HANDLE_VALUE on any failure. `listed` is
// the entry's attributes as its listing gave them. Never blocks, and never
// opens a device, FIFO or socket listed as such (on Windows, names such as
// "CON.jpg" that open a device are refused, as are names that do not reach
// only themselves, see name_reaches_only_itself()). On POSIX a link is never
// followed, and no entry that the listing showed to be anything but a plain
// file is opened unless a fresh look finds one there now, so a device that
// acts when opened is not opened; one listed as a plain file is opened at
// once, without a look of its own, in a way that cannot block, follow a link
// or take a terminal. Unlike the Windows side, what has been swapped in for
// it since (a FIFO, a device, a directory) may then be open: read_at() takes
// nothing from a FIFO, socket or terminal, though a device with offsets (a
// disk's) gives its bytes, and measure_plain_file() refuses all of them.
// Windows opens a file through a link, as it opens any file, and cannot tell
// a device from its listing.
HANDLE open_plain_file(const char* name, DWORD listed);

// Reads up to `count` bytes of the open file `file` from `offset` on into
// `buffer`, and sets `got` to how many it read: 0 at or past the end, fewer
// where the file ends first or the system gives less at a time. Fails on a
// FIFO, socket or terminal without taking anything from it, since those have
// no offsets. A signal that comes meanwhile does not make it fail.
bool read_at(HANDLE file, std::uint64_t offset, void* buffer, DWORD count, DWORD* got);

// Opens the file `name` as open_plain_file() does, for a look ahead of the
// walk: on Windows others may go on writing, renaming and deleting it while
// it is open (a handle that a repair reads whole is opened by
// open_plain_file() again). On POSIX, where an open file never stops another
// program, the system is then told to read no more of it than is asked
// (POSIX_FADV_RANDOM), since a look reads only the start; a read asked for
// by bring_into_memory() still comes whole.
HANDLE open_to_look(const char* name, DWORD listed);

// Reads as read_at() does, but only what the system holds in memory already:
// false, having read nothing, when the read would wait for the disk, and
// also where that cannot be told (a file system that does not say, such as
// FUSE or NFS, and Windows, where this makes no call) or the read failed.
bool read_at_from_memory(HANDLE file, std::uint64_t offset, void* buffer, DWORD count, DWORD* got);

// Has the system begin bringing the bytes of the open file `file`, from
// `offset` up to `length` bytes, into its cache, so that a later read_at()
// of them need not wait for the disk. On POSIX it only asks (posix_fadvise
// with POSIX_FADV_WILLNEED), and returns at once; Windows has no such hint
// for a file opened for plain reads, so there the bytes are read through
// and dropped, which takes as long as the read. Any failure is passed over.
void bring_into_memory(HANDLE file, std::uint64_t offset, std::uint64_t length);

// Tells whether the open file `file`, opened by open_plain_file() for the
// entry listed with attributes `listed`, is a plain file now; if so, sets
// `size` to its size and fills `mode` with the permissions that its copy
// should get, less what keep_rights_of_owning_group() takes away. False for
// anything else and on failure. Asked only once the file's first block shows
// that it may need more than that block, since it costs a call (fstat on
// POSIX; GetFileSizeEx on Windows, where `mode` comes from `listed`).
bool measure_plain_file(HANDLE file, DWORD listed, std::uint64_t* size, file_mode* mode);

// Takes from `mode`, filled by measure_plain_file() for the open file `file`,
// the group rights that the file's owning group itself does not have: on
// POSIX a file with an access ACL shows the ACL's mask as its group bits,
// and its copy gets no ACL. Asked only for a file that will be copied, since
// it costs a call. On Windows it does nothing.
void keep_rights_of_owning_group(HANDLE file, file_mode* mode);

// Whether `name` still holds the file that `source` describes, as it was when
// its `size` bytes were read: not grown (by a download still writing it),
// changed or put there by another program since. On POSIX the same size and
// modification time (not the inode number, which exfat-fuse may change for a
// closed file); on Windows the same size, so that a file changed in place to
// the same size is not told there. False when it cannot be looked at.
bool unchanged_since_read(const char* name, const file_mode& source, std::uint32_t size);

// Creates `name` as a new file for binary writing, with permissions `mode`
// (Windows ignores them: there the folder's inherited rights apply). On POSIX
// it is made readable by its maker alone, then given the owner and group of
// `mode` where the process may do that (as root), and only then the bits of
// `mode` less the creation mask, so that it is never readable by anyone the
// file was not; where the owner cannot be set, it stays the maker's, and
// where the group cannot be set either, the maker's group gets only what
// the file gives everyone else.
// Fails if anything of that name exists, a dangling link included: nothing
// existing is ever truncated, replaced or written through. Returns nullptr on
// failure.
std::FILE* create_new_file(const char* name, file_mode mode);

// Gives the closed file `name` what `mode` carries that a file cannot be made
// with while it is still to be written or removed: on Windows the read-only
// and hidden attributes (a read-only copy could not be removed after a failed
// write). On POSIX the bits were given at creation, and this does nothing.
// A failure is passed over: the copy is then as any new file.
void give_attributes(const char* name, file_mode mode);

// Whether a move or removal that has just failed, for the `attempt`th time
// counted from 0, may succeed if made again, having waited a moment first. On
// Windows, where a virus scanner, an indexer or a viewer's preview holds a new
// or changed file open for moments, that is a failure with
// ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION, waited for with growing
// pauses of some 300 ms in all; a file held longer is not waited for. POSIX
// file systems hold nothing up, so there it is never worth it.
bool worth_another_try(unsigned attempt);

// Whether the file `name`, which the program no longer holds open, can be
// renamed or replaced now, asked before anything is made for its repair. On
// Windows a file that another program holds open without sharing its
// deletion (a viewer, say) cannot be: this opens it as a rename does, with
// DELETE access, sharing everything, and the link itself where `name` is one,
// and closes it at once; any failure is false, one that worth_another_try()
// finds worth it made again first. Read-only files open so too. The answer
// holds for that moment only: a program may open the file right after. POSIX
// holds no file from being renamed, so there it is true without a call.
bool can_be_moved(const char* name);

// Gives the new file `copy`, made from the file that `source` describes, the
// name `name` in place of the file there, which `backup` was just made a
// second name of: in one step, so that at every moment `name` holds that file
// or the copy. True if the copy has the name; `backup` then still names the
// replaced file, and `copy` nothing. On failure `copy` and `name` are as they
// were.
// Only the file that the copy was made from, which `backup` names too, is
// ever replaced where the file system offers an exchange of two names
// (renameat2 with RENAME_EXCHANGE: ext4, xfs, btrfs, tmpfs): the two are
// exchanged, and the file that the copy's name then holds is checked to be
// that one (same device and inode) before the copy's name is removed from
// it; a file that another program put under `name` meanwhile, before the
// backup was made or after, gets its name back, and the call fails. Should that
// removal fail, or a crash come before it, the damaged file keeps the copy's
// name as a third one. Where no exchange is offered (EINVAL, ENOSYS,
// EOPNOTSUPP: FUSE file systems such as ntfs-3g, most network ones), and on
// Windows (MoveFileExA with MOVEFILE_REPLACE_EXISTING), the copy is renamed
// over the name, and a file put there since the damaged file was read is
// replaced (one put there before the link was made keeps the backup name).
bool replace_linked_file(const char* copy, const char* name, const char* backup, const file_mode& source);

// Takes away the name `extra`, made a second name of the file `name` held,
// but only while `name` still names that same file; true once `extra` is
// gone. Where another program has put a file of its own under `name`, or
// removed it, `extra` is left as the only name of the bytes it holds, and
// the call fails. Windows cannot tell this without opening both, which a
// viewer holding the file may refuse: there it is DeleteFileA(extra), and
// MoveFileExA leaves no moment in which `name` could have been taken.
bool remove_second_name(const char* extra, const char* name);

// Writes what `file` still buffers to the file, then waits until the file's
// bytes are on stable storage, so that they survive a crash or a power cut
// that comes after. False if any of it failed; the file stays open either way.
bool flush_to_disk(std::FILE* file);

// Writes what `file` still buffers to the file and has the system begin
// writing the file's bytes to the disk, without waiting for them: only
// flush_to_disk() makes sure they are there. False if the buffered bytes
// could not be written; a failure to begin is left for the flush to find. On
// Windows only the buffered bytes are written: it has no way to begin alone.
bool start_write_back(std::FILE* file);

// Has everything written to the file system that holds `file` reach the
// disk, and waits for it (syncfs on Linux). Waits for what other programs
// have written there too. True only where that one wait put on stable
// storage the bytes of every file written there before it, and told any
// write of them that failed: ext4, xfs and btrfs, whose syncfs commits their
// journal and then flushes the disk's own cache, and reports a failed write
// (Linux 5.8 and later). ext2 shares ext4's mark, but where its own driver
// serves it a syncfs flushes no cache: there, as where the mount cannot be
// told, each file keeps its own flush. Each such file then needs only
// confirm_written_back(), not a flush_to_disk() of its own, which on those
// file systems flushes the disk's cache once more for every file. False
// where the wait failed, and everywhere else: through FUSE syncfs reaches
// only the file system's program, and only a file's own flush asks that for
// the disk; FAT and others flush no cache at a syncfs; on Windows it does
// nothing, since flushing a whole volume needs administrator rights there.
bool write_file_system_back(std::FILE* file);

// For a file all of whose bytes were written before a
// write_file_system_back() that returned true: waits for any write of them
// still going, and tells whether any write of the file failed since it was
// opened, without a flush of the disk's cache of its own. False on any
// failure, after which what the file holds on disk is unknown. On Windows,
// where write_file_system_back() is never true, flush_to_disk().
bool confirm_written_back(std::FILE* file);

// How many files the program may hold open at once beyond the few it keeps
// for itself, so that a batch of copies held open for one wait never leaves
// it short of a descriptor for its next read: on POSIX half of what the
// process's limit on open files (ulimit -n) leaves beyond those open when
// first asked (what the program was started with, counted in /proc/self/fd
// where that can be read), at least 1; on Windows, whose C runtime gives 512
// streams, 256.
std::uint32_t files_to_hold_open();

// Whether the file system of the current directory keeps its files in
// memory (tmpfs, ramfs), so that no read of them waits for a disk; false
// when the look fails. On Windows always false: a RAM disk there is a driver
// of its own, which no call tells from a disk.
bool current_directory_in_memory();

// A thread of the program's own beside the one that runs the walk.
struct started_thread {
    void* handle;  // the platform's own, for join_thread()
};

// Starts `work(argument)` on a new thread, with a stack of 256 KiB, and sets
// `thread`; false when the system gives no thread (a limit on threads or
// processes, or on memory), and then nothing was started. On POSIX the
// thread takes no signal, from its first instruction on, so that those that
// ask the program to stop reach the walk's thread and its calls alone; on
// Windows a console's Ctrl-C comes on a thread of the system's own anyway.
bool start_thread(void (*work)(void*), void* argument, started_thread* thread);

// Waits until `thread` has returned from its work, and releases it.
void join_thread(started_thread thread);

// Holds off the signals that ask the program to stop (on POSIX SIGINT, SIGTERM
// and SIGHUP, on Windows Ctrl-C and Ctrl-Break) for the rest of the run, so
// that they can only take effect between two files; one that the program was
// started with ignored stays ignored. A call that such a signal comes during
// goes on as if it had not come. Also makes a write to a closed pipe, and on
// POSIX one past the process's file-size limit (SIGXFSZ, then EFBIG), fail
// instead of ending the program; Windows has no such limit. Called once,
// before any file is touched.
void defer_interruptions();

// If a signal held off by defer_interruptions() has arrived, flushes standard
// output and lets the signal take its usual effect, which ends the program as
// if it had never been held off. Otherwise returns at once: it never waits.
void deliver_deferred_interruption();

// Which directory the walk stood in: its identity, the same for every way
// into it (a link, a junction, a bind mount) and different for every other
// directory present at the same time. On POSIX the device and inode numbers;
// on Windows the volume's serial number and the folder's file index, as
// GetFileInformationByHandle gives them for the folder opened with
// FILE_FLAG_BACKUP_SEMANTICS (on ReFS, whose file IDs have 128 bits, only
// their low 64).
struct directory_mark {
    std::uint64_t device;
    std::uint64_t inode;
};

// Fills `mark` for the current directory. False if that cannot be told.
bool mark_current_directory(directory_mark* mark);

// Makes the parent of the current directory current, but only if it is the
// directory that `mark` was taken in. On POSIX a directory can be moved while
// the walk is inside it, and ".." then leads to its new parent; there the
// current directory is left as it was and false returned, as on any failure.
// On Windows a process's current folder cannot be moved, so this is
// SetCurrentDirectoryA("..") and the mark is not looked at; ".." there is
// taken from the current folder's path, so it leads back out of a junction
// to the folder the junction is in.
bool return_to_parent(const directory_mark& mark);

// Lists the folder `name` of the directory `levels_up` steps above the
// current one, and drops what it read, so that a listing of it made later
// is served from memory; it reads the first 64 KiB of entries at most.
// Opens nothing but a directory there. On POSIX it follows no link at
// `name`, and the open refuses anything but a directory before it is
// opened, so a device or FIFO swapped in is never opened; on Windows a link
// there (a junction) is followed, as entering it does, so a folder listed
// as one is not to be passed. The steps up are "..", which on POSIX lead to
// where the current directory is now: so there the folder is listed only if
// they lead to the directory that `above` marks, and a folder moved
// meanwhile, whose ".." is elsewhere, has nothing listed. On Windows ".." is
// taken from the current folder's path, as return_to_parent() takes it, and
// `above` is not looked at. Any failure is passed over.
void bring_listing_into_memory(const char* name, unsigned levels_up, const directory_mark& above);

// Whether the file calls, given the listed name `name`, reach that entry and
// no other. Windows drops trailing dots and spaces from the last part of a
// name, so "album." reaches "album" there, and a name that ends in either is
// refused; no name that ends in ".jpg" ends so. Refused too on Windows is a
// name holding a character that no name there may hold: in the ANSI code
// page such a character arrives converted with its best fit, a fullwidth
// reverse solidus as "\" say, and the name is then a path. On POSIX every
// name reaches exactly its own entry.
bool name_reaches_only_itself(const char* name);

// The longest name that one directory entry may have on this platform, in bytes.
std::size_t longest_entry_name();

// Whether the file calls reach the entry `name` of the current directory at
// all. On Windows a relative name whose full path is MAX_PATH characters or
// more reaches nothing, as the program does not ask for long paths; a folder
// whose own path is short enough to be entered may thus hold a photo whose
// backup name is too long. On POSIX a relative name has no such limit.
bool full_path_fits(const char* name);

// What cFileName holds once FindFirstFileA or FindNextFileA has filled it.
struct listed_name {
    // Whether it is surely the entry's whole name. Nothing may be done by any
    // other: part of a name could be the whole name of a different entry.
    bool whole;
    // How many of its first bytes are surely the name's own, in whole
    // characters: the whole name, or enough of it to name it in a message.
    std::size_t length;
};
// On Windows a name too long for cFileName in the process's code page (more
// than 259 bytes) arrives cut short, and only one of up to 256 bytes is sure to
// be whole. On POSIX an entry whose name does not fit is passed over by
// FindFirstFileA and FindNextFileA themselves, so every name is whole.
listed_name name_listed_in(const WIN32_FIND_DATAA& data);

// Whether standard output is an interactive terminal.
bool output_is_terminal();

// When standard output is a console that would show the names' bytes as other
// characters, has it show them as they are for the rest of the run (on Windows
// with UTF-8 names: the console's output code page becomes UTF-8).
// end_console_output() puts back what was there, and is called before the
// program ends, after a deferred interruption too. POSIX terminals take the
// bytes as they are, so there both do nothing.
void begin_console_output();
void end_console_output();
