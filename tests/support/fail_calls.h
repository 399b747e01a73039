// Test-only fault injection: this test program's own calls to rename, to
// link, to remove, to flush to disk (a file, or its whole file system), to change directory, to change a
// file's owner and to read from an offset can be made to
// fail, by count, with a chosen error, or be preceded by an action of the
// test's own, such as another program's change to the folder would be. And
// files that it does not hold open can be given new inode numbers, as a FUSE
// file system gives them.
//
// It works by defining those system-call wrappers in the test program, which
// the linker prefers to the C library's; each passes through to the real one
// unless a failure is due.
#pragma once

#include <cerrno>
#include <functional>

enum class failing_call {
    rename,             // rename() and renameat2(), counted together
    no_replace_rename,  // renameat2() alone; a planned failure here comes first
    link,               // link()
    remove,             // unlink()
    flush,              // fsync(), and sync_file_range() where it waits for the writes
    flush_all,          // syncfs()
    change_directory,   // fchdir()
    change_owner,       // fchown()
    read_at,            // pread()
};

// Counting from the next call of `which` as 1, calls `first` to `first + count - 1`
// fail with `error`; the others go through. Plans for different calls hold
// side by side.
void fail_calls(failing_call which, int first, int count = 1, int error = EIO);

// Runs `action` just before call `call` of `which`, counting from the next
// one as 1, and lets that call go through (or fail, as planned) afterwards.
void before_call(failing_call which, int call, std::function<void()> action);

// From now on, a regular file that this program does not hold open is looked
// at by name (lstat) under another inode number than it has while open: so
// exfat-fuse numbers a file anew once the kernel has forgotten it, which it
// may do as soon as no one holds the file open.
void renumber_closed_files();

// From now on, every read that is not to wait for the disk (preadv2 with
// RWF_NOWAIT) would, on any thread, as on a cold cache: so the program's
// helpers begin to read ahead at the first file that the walk reads.
void make_reads_wait();

// How many failures were injected since the scope began, so that a test can
// show that its fault really fired.
int failures_injected();

// Starts with no failure planned and nothing renumbered, and ends all injected failures when a test
// is done with them. Only the calls of the thread that began it are counted
// and failed: the walk's own, not those of the helpers that read ahead.
struct fail_calls_scope {
    fail_calls_scope();
    ~fail_calls_scope();
};
